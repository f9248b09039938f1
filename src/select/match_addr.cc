// Matchers whose rules are built on addresses, passwords, ages and lengths:
// ADDRESS, READDRESSLIST, SYSTEM, ROUTING, ADDRESSNAME, PASSWORDADDRESS,
// PASSWORDNAME, MESSAGEAGE, PROCESSAGE, MESSAGELENGTH, NODELIST, VERSION9.

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "config/address_blocks.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "base/log.h"
#include "config/macros.h"
#include "config/nodelist_blocks.h"
#include "base/text.h"
#include "message/message.h"
#include "select/matchers.h"

namespace qordep {

namespace {

const char* P(const std::string& s) { return s.c_str(); }

// The side's address and name; false (after the matcher's level-3 line) for
// a side that is neither FROM nor TO.
bool side_of(const MsgRec& m, int side, const char* side_error, const Addr** addr,
             const std::string** name) {
    if (side == kSideFrom) {
        *addr = &m.orig;
        if (name) *name = &m.from;
        return true;
    }
    if (side == kSideTo) {
        *addr = &m.dest;
        if (name) *name = &m.to;
        return true;
    }
    write_log_text(3, side_error);
    return false;
}

Addr relaxed_point(Addr a, bool relaxed) {
    if (relaxed) a.point = kAddrAny;
    return a;
}

// 1 when the address matches the address (`field`) of one of the block's
// items, each compared as `compare` logs it.
template <typename Item>
int match_block_addrs(const Config& cfg, const Addr& addr, const std::deque<Item>& items,
                      Addr Item::*field, bool relaxed, const char* compare) {
    const std::string msg_text = addr_to_str(addr);
    for (const Item& item : items) {
        const Addr pattern = relaxed_point(item.*field, relaxed);
        write_log(4, compare, P(msg_text), P(addr_to_str(pattern)));
        if (matches_addr_pattern(cfg, addr, pattern)) return 1;
    }
    return 0;
}

// An age word of direct data: longer words than a block line reads are
// refused rather than cut, since a cut changes the value.
std::int32_t direct_age(const std::string& word) {
    if (word.size() > 9) return -1;
    return parse_age(word);
}

// MESSAGEAGE and PROCESSAGE: the time compared and the texts of each.
struct AgeTexts {
    const char* bad_age;
    const char* bad_addr;
    const char* no_such;
    const char* side_error;
};

Result<int> age_rule(const Config& cfg, const MsgRec& m, const BlockList<MessageAgeDef>& list,
                     const AgeTexts& t, long long msg_time, const std::string& data, int side,
                     bool block) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, t.side_error, &addr, nullptr)) return 0;
    const long long now = static_cast<long long>(std::time(nullptr));
    if (!block) {
        std::string rest = data, word;
        get_word(rest, word);
        const std::int32_t age = direct_age(word);
        if (age == -1) return Status::fatal(strprintf(t.bad_age, P(word)));
        Addr pattern = any_address();
        if (!rest.empty() && !str_to_addr_mask(rest, pattern))
            return Status::fatal(strprintf(t.bad_addr, P(rest)));
        return older_than(msg_time, age, now) && matches_addr_pattern(cfg, *addr, pattern);
    }
    const auto found = find_block(list, data, t.no_such);
    if (!found.ok()) return found.status();
    for (const MessageAgeDef& item : found.value()->items)
        if (older_than(msg_time, item.age, now) && matches_addr_pattern(cfg, *addr, item.pattern))
            return 1;
    return 0;
}

bool password_ok(const MsgRec& m, const std::string& password, bool relaxed) {
    return relaxed || iequals(password, m.subject);
}

}  // namespace

Result<int> select_address(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                           bool block, bool relaxed) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_address error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    if (!block) {
        Addr pattern;
        if (!str_to_addr_mask(data, pattern))
            return Status::fatal(strprintf("incorrect address in `SelectAddr': `%s'\n", P(data)));
        return matches_addr_pattern(cfg, *addr, relaxed_point(pattern, relaxed));
    }
    const auto found =
        find_block(cfg.address.address, data, "select_address: no such <Data Address> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    return match_block_addrs(cfg, *addr, b.items, &AddressDef::pattern, relaxed,
                             "select address: compare `%s' in msg and `%s' in block");
}

Result<int> select_readdresslist(const Config& cfg, const MsgRec& m, const std::string& name,
                                 int side, bool relaxed) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_address error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    const auto found = find_block(cfg.address.readdresslist, name,
                                  "select_readdresslist: no such <Data ReAddress> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    return match_block_addrs(cfg, *addr, b.items, &ReaddressListDef::from, relaxed,
                             "select_readdresslist: compare `%s' in msg and `%s' in block ");
}

Result<int> select_system(const Config& cfg, const MsgRec& m, const std::string& name, int side,
                          bool relaxed) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_system error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    const auto found =
        find_block(cfg.address.system, name, "select_system: no such <Data System> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    return match_block_addrs(cfg, *addr, b.items, &SystemDef::address, relaxed,
                             "select_system: compare `%s' in msg and `%s' in block ");
}

Result<int> select_routing(const Config& cfg, const MsgRec& m, const std::string& name,
                           bool relaxed) {
    const auto found =
        find_block(cfg.address.routing, name, "select_routing: no such <Data Routing> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    const Addr& d = m.dest;
    auto part = [](std::uint16_t have, std::uint16_t want) { return want == kAddrAny || have == want; };
    for (const RouteRule& rule : b.items) {
        for (const Addr& target : rule.targets) {
            const Addr t = relaxed_point(target, relaxed);
            if (part(d.zone, t.zone) && part(d.net, t.net) && part(d.node, t.node) &&
                part(d.point, t.point))
                return 1;
        }
    }
    return 0;
}

Result<int> select_addrname(const Config& cfg, MacroSource& macros, const MsgRec& m,
                            const std::string& data, int side, bool block, bool relaxed) {
    const Addr* addr = nullptr;
    const std::string* name = nullptr;
    if (!side_of(m, side, "select_addrname error: fromTo is not FROM or TO", &addr, &name)) return 0;
    if (!block) {
        std::string rest = data, word;
        get_word(rest, word);
        Addr a;
        if (!str_to_addr(word, a))
            return Status::fatal(strprintf(
                "select_addrname error: incorrect address in Data AddressName : `%s' (%s)\n",
                P(word), P(rest)));
        if (rest.empty())
            return Status::fatal(strprintf(
                "select_addrname error: incorrect name in Data AddressName : `%s'\n", P(data)));
        return match_string(*name, cut(rest, 35), relaxed) &&
               matches_addr_pattern(cfg, *addr, relaxed_point(a, relaxed));
    }
    const auto found = find_block(cfg.address.addressname, data,
                                  "select_addrname: no such <Data AddressName> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const AddressNameDef& item : b.items) {
        if (!matches_addr_pattern(cfg, *addr, relaxed_point(item.pattern, relaxed))) continue;
        // The whole expansion takes part, however long it grew.
        const bool ok = item.rx.valid() ? item.rx.search(*name)
                                        : match_string(*name, expanded(cfg, macros, item.name),
                                                       relaxed);
        if (ok) return 1;
    }
    return 0;
}

Result<int> select_passaddr(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                            bool block, bool relaxed) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_passaddr error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    if (!block) {
        std::string rest = data, password, word;
        get_word(rest, password);
        unquote(password);
        get_word(rest, word);
        Addr pattern;
        if (!str_to_addr_mask(word, pattern))
            return Status::fatal(strprintf(
                "select_passaddr error: incorrect address in `SelectPasswordAddr': `%s'", P(word)));
        return password_ok(m, password, relaxed) && matches_addr_pattern(cfg, *addr, pattern);
    }
    const auto found = find_block(cfg.address.passwordaddress, data,
                                  "select_passaddr error: no such <Data PasswordAddress> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const PasswordAddressDef& item : b.items)
        if (password_ok(m, item.password, relaxed) &&
            matches_addr_pattern(cfg, *addr, item.address))
            return 1;
    return 0;
}

Result<int> select_passname(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                            bool block, bool relaxed) {
    const Addr* addr = nullptr;
    const std::string* name = nullptr;
    if (!side_of(m, side, "select_passname error: fromTo is not FROM or TO", &addr, &name)) return 0;
    if (!block) {
        std::string rest = data, password;
        get_word(rest, password);
        unquote(password);
        return password_ok(m, password, relaxed) && iequals(rest, *name);
    }
    const auto found = find_block(cfg.address.passwordname, data,
                                  "select_passname error: no such <Data PasswordName> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const PasswordNameDef& item : b.items)
        if (password_ok(m, item.password, relaxed) && iequals(item.name, *name)) return 1;
    return 0;
}

Result<int> select_msgage(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                          bool block) {
    static const AgeTexts texts = {
        "select_msgage error: (direct data), incorrect age : `%s'",
        "select_msgage error: (direct data) incorrect address : `%s'\n",
        "select_msgage error: no such <Data MsgAge> : `%s'\n",
        "select_msgage error: fromTo is not FROM or TO",
    };
    return age_rule(cfg, m, cfg.attribute.messageage, texts, static_cast<long long>(m.time), data,
                    side, block);
}

Result<int> select_prage(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                         bool block) {
    if (!(m.status & ST_LASTVIA) || m.last_via_time == 0) return 0;
    static const AgeTexts texts = {
        "select_prage error: (direct data), incorrect age : `%s'",
        "select_prage error: (direct data) incorrect address : `%s'\n",
        "select_prage error: no such <Data ProcessAge> : `%s'\n",
        "select_prage error: fromTo is not FROM or TO",
    };
    return age_rule(cfg, m, cfg.attribute.processage, texts,
                    static_cast<long long>(m.last_via_time), data, side, block);
}

Result<int> select_msglen(const Config& cfg, MsgRec& m, const TextLines& text,
                          const std::string& data, int side, bool block, bool relaxed) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_msglen error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    if (m.length_cache == 0) m.length_cache = static_cast<std::int32_t>(text_length(text));
    const std::uint32_t length = static_cast<std::uint32_t>(m.length_cache);
    auto holds = [&](std::int32_t limit, const Addr& pattern) {
        return (relaxed || length > static_cast<std::uint32_t>(limit)) &&
               matches_addr_pattern(cfg, *addr, pattern);
    };
    if (!block) {
        std::string rest = data, word;
        get_word(rest, word);
        const long long value = parse_number_wide(word);
        // A length that does not fit the item's 32 bits is no length.
        if (!is_number(word) || value > INT32_MAX || value < INT32_MIN)
            return Status::fatal(strprintf("select_msglen error: incorrect length: %s", P(word)));
        Addr pattern = any_address();
        if (!rest.empty() && !str_to_addr_mask(rest, pattern))
            return Status::fatal(
                strprintf("select_msglen error: incorrect address: `%s'\n", P(rest)));
        return holds(static_cast<std::int32_t>(value), pattern);
    }
    const auto found = find_block(cfg.attribute.messagelength, data,
                                  "select_msglen error: no such <Data MessageLenth> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const MessageLengthDef& item : b.items)
        if (holds(item.length, item.pattern)) return 1;
    return 0;
}

Result<int> select_nodelist(const Config& cfg, const MsgRec& m, const std::string& name, int side) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_nodelist error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    const NodelistBlock* b = find_nodelist_block(cfg.nodelists.nodelist, name);
    if (!b)
        return Status::fatal(
            strprintf("select_nodelist: no such <Data Nodelist> : `%s'\n", P(name)));
    std::uint16_t uplink = 0, region = 0;
    const Result<bool> listed =
        is_listed(*b, cfg.settings.main_address.zone, *addr, uplink, region);
    if (!listed.ok()) return listed.status();
    return listed.value();
}

Result<int> select_v9(const Config& cfg, const MsgRec& m, const std::string& name, int side) {
    const Addr* addr = nullptr;
    if (!side_of(m, side, "select_v9 error: fromTo is not FROM or TO", &addr, nullptr)) return 0;
    const NodelistBlock* b = find_nodelist_block(cfg.nodelists.version9, name);
    if (!b) return Status::fatal(strprintf("select_v9: no such <Data Version9> : `%s'\n", P(name)));
    return is_v9_listed(*b, *addr, nullptr, nullptr, nullptr);
}

bool block_first_address(const Config& cfg, const std::string& name, Addr& out) {
    const auto* b = cfg.address.address.find(name);
    if (!b || b->items.empty()) return false;
    out = b->items.front().pattern;
    return true;
}

bool block_first_addrname(const Config& cfg, const std::string& name, Addr& out,
                          std::string& name_out) {
    const auto* b = cfg.address.addressname.find(name);
    if (!b || b->items.empty()) return false;
    out = b->items.front().pattern;
    name_out = b->items.front().name;
    return true;
}

}  // namespace qordep
