// ChangeFrom and ChangeTo: readdressing the current message, and the text
// rewriters shared with the functions that copy and remake messages.

#include "script/handlers/readdress.h"

#include <string>
#include <vector>

#include "config/config.h"
#include "config/address_blocks.h"
#include "config/aka.h"
#include "base/process.h"
#include "config/areas.h"
#include "area/area_dispatcher.h"
#include "base/log.h"
#include "base/text.h"
#include "message/compose.h"
#include "message/message.h"
#include "message/parse.h"
#include "script/frame.h"
#include "select/matchers.h"
#include "compose/kludge_filters.h"

namespace qordep::script {

namespace {

constexpr char kSoh = '\x01';

// "~" keeps the message's point: the replacement's point counts as a
// wildcard. The block item itself is never changed.
Addr replacement(const Addr& a, bool keep_point) {
    Addr r = a;
    if (keep_point) r.point = kAddrAny;
    return r;
}

// The first address of a Via line, "@domain" left out; false when the line
// names none.
bool via_address(const std::string& line, Addr& out) {
    // The line must already be known as a Via line: substr would throw if it were shorter than
    // these four characters.
    std::size_t i = 4;  // past ^A and "Via"
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end]) && line[end] != '\r' && line[end] != '\n')
        ++end;
    std::string word = line.substr(i, end - i);
    // "2:5020/1@domain" is cut to "2:5020/1" before parsing.
    if (std::size_t at = word.find('@'); at != std::string::npos) word.resize(at);
    return !word.empty() && str_to_addr(word, out);
}

// Whether `a` is one of our own addresses for the selected area.
bool is_our_address(const Config& cfg, const Addr& a, const Addr& aka, const std::string& system) {
    // The matched aka counts even when the area has no system, which is why it is tested before
    // the empty name.
    if (addr_equal(a, aka)) return true;
    if (system.empty()) return false;
    if (const Block<SystemDef>* b = cfg.address.system.find(system))
        for (const SystemDef& line : b->items)
            if (addr_equal(a, line.address)) return true;
    return false;
}

}  // namespace

// Works in two stages: the prefix signs are collected, then the rest is read either as an inline
// rule (with "@") or as a block name. Address parts that the replacement leaves as wildcards keep
// their value in addr.
void change_addr(const Config& cfg, const std::string& spec, Addr& addr, const char* msg_name) {
    bool invert = false, keep_point = false, direct = false;
    std::size_t i = 0;
    // The signs may come in any order with blanks between them, but each only once: "~ !NAME" is
    // accepted and "!!NAME" is fatal.
    for (;;) {
        while (i < spec.size() && is_blank(spec[i])) ++i;
        if (i >= spec.size()) break;
        bool* flag = nullptr;
        switch (spec[i]) {
            case '!': flag = &invert; break;
            case '~': flag = &keep_point; break;
            case '@': flag = &direct; break;
            default: break;
        }
        // The first character that is no sign starts the data.
        if (!flag) break;
        if (*flag) fatal(strprintf("%s syntax: `%s'\n", msg_name, spec.c_str()));
        *flag = true;
        ++i;
    }
    std::string data = spec.substr(i);
    if (data.empty()) fatal(strprintf("%s empty data argument: `%s'\n", msg_name, spec.c_str()));

    if (direct) {
        std::string word;
        get_word(data, word);
        if (iequals(word, "ADDRESS")) {
            std::string pat_word;
            get_word(data, pat_word);
            Addr pattern;
            if (!str_to_addr_mask(pat_word, pattern))
                fatal(strprintf("%s incorrect address: `%s' in `%s'\n", msg_name, pat_word.c_str(),
                                spec.c_str()));
            // There is nothing to match in this form, so "!" has no effect. With "~", 2:5020/10.5
            // and the pattern 2:5030/7.1 give 2:5030/7.5.
            merge_address(replacement(pattern, keep_point), addr);
            return;
        }
        if (iequals(word, "READDRESSLIST")) {
            std::string pat_word, repl_word;
            get_word(data, pat_word);
            get_word(data, repl_word);
            Addr pattern, repl;
            if (!str_to_addr_mask(pat_word, pattern) || !str_to_addr_mask(repl_word, repl))
                fatal(strprintf("%s readdress syntax error: `%s'\n", msg_name, word.c_str()));
            // Comparing with invert swaps the condition: without "!" the address must match the
            // pattern, with it the address must not.
            if (matches_addr_pattern(cfg, addr, pattern) != invert)
                merge_address(replacement(repl, keep_point), addr);
            return;
        }
        fatal(strprintf("%s incorrect data type: `%s' in `%s'\n", msg_name, word.c_str(),
                        spec.c_str()));
    }

    // ADDRESS blocks are searched first, so one hides a READDRESSLIST block of the same name.
    const std::string name = trimmed(cut(data, kTagMax));
    if (const Block<AddressDef>* b = cfg.address.address.find(name)) {
        // Only the block's first item serves as the replacement; an empty block leaves the address
        // alone.
        if (!b->items.empty()) merge_address(replacement(b->items.front().pattern, keep_point), addr);
        return;
    }
    if (const Block<ReaddressListDef>* b = cfg.address.readdresslist.find(name)) {
        for (const ReaddressListDef& line : b->items) {
            // Skips lines whose condition does not hold: a mismatch normally, a match under "!".
            if (matches_addr_pattern(cfg, addr, line.from) == invert) continue;
            merge_address(replacement(line.to, keep_point), addr);
            // Only the first fitting line applies. Going on would test later lines against the
            // address just changed.
            break;
        }
        return;
    }
    fatal(strprintf("%s data block not defined: `%s' \n", msg_name, name.c_str()));
}

// One pass rewrites lines in place and marks the stale ones, a second closes the gaps, and the
// point lines that found no old line to replace are inserted last. The record must already hold
// the new addresses, since every line is built from them.
void rewrite_netmail_kludges(const Config& cfg, AreaDispatcher& areas, MsgRec& rec,
                             TextLines& text) {
    std::string system;
    if (const std::string* s = find_area_system(cfg, areas.cur().area_tag)) system = *s;
    Addr aka;
    match_aka(cfg, system, rec.dest, aka);

    std::string topt, fmpt;
    // An empty string means that a zero point needs no such line, so old ones are dropped without
    // a replacement.
    if (rec.dest.point != 0) topt = strprintf("%cTOPT %u\r", kSoh, unsigned(rec.dest.point));
    if (rec.orig.point != 0) fmpt = strprintf("%cFMPT %u\r", kSoh, unsigned(rec.orig.point));

    // One more than the number of domain and INTL lines seen. It counts lines and does not record
    // their positions.
    std::size_t insert_at = 1;
    // Every stale FMPT and TOPT line goes, however many there are.
    std::vector<bool> drop(text.size(), false);
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string& node = text[i];
        // The first such line becomes the fresh one, if there is one; any
        // other goes.
        auto fresh_or_drop = [&](std::string& fresh) {
            if (!fresh.empty()) {
                node = fresh;
                // Emptying the string marks it as used: later lines of that kind are dropped, and
                // the insertion at the end skips it.
                fresh.clear();
            } else {
                drop[i] = true;
            }
        };
        const int id = kludge_line_id(node);
        switch (id) {
            case KL_DOMAIN:
                ++insert_at;
                break;
            case KL_INTL: {
                const std::string value =
                    strprintf("%u:%u/%u %u:%u/%u", unsigned(rec.dest.zone), unsigned(rec.dest.net),
                              unsigned(rec.dest.node), unsigned(rec.orig.zone),
                              unsigned(rec.orig.net), unsigned(rec.orig.node));
                // Destination comes first and points are left out, as they travel in TOPT and
                // FMPT. From 2:5020/10.5 to 2:5030/7 the value is "2:5030/7 2:5020/10". Only an
                // existing INTL line is remade; none is added.
                node = std::string(1, kSoh) + "INTL " + value + "\r";
                // As parsing stores it: the value without its line end.
                rec.intl = value;
                ++insert_at;
                break;
            }
            case KL_FMPT:
                fresh_or_drop(fmpt);
                break;
            case KL_TOPT:
                fresh_or_drop(topt);
                break;
            case KL_VIA: {
                // Only our own last Via line is made anew; another system's
                // trace line is never replaced.
                Addr via;
                if (i + 1 == text.size() && via_address(node, via) &&
                    is_our_address(cfg, via, aka, system))
                    node = make_via_line(aka);
                break;
            }
            default:
                // The kludge test comes first so that a control line is never taken for an Origin
                // line.
                if (!is_kludge_line(node) && is_origin_line(node)) replace_origin(node, rec.orig);
                break;
        }
    }
    // Dropping waits until the pass is over because the loop and the drop marks both go by index.
    // The remaining lines keep their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (drop[i]) continue;
        // A line already in its place is not moved onto itself.
        if (kept != i) text[kept] = std::move(text[i]);
        ++kept;
    }
    text.resize(kept);

    // With one INTL line insert_at is 2, so new lines go in at index 1. The limit matters when the
    // text is shorter than that, for instance when it is empty.
    const std::size_t pos = std::min(insert_at - 1, text.size());
    if (!fmpt.empty()) text.insert(text.begin() + std::ptrdiff_t(pos), fmpt);
    // Inserted at the same place as FMPT but later, so TOPT ends up in front of it.
    if (!topt.empty()) text.insert(text.begin() + std::ptrdiff_t(pos), topt);
}

void fn_ChangeFrom(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const std::string spec = call.stripped_expanded(0);
    MsgRec& msg = areas.msg();
    // The record is changed before the text, since both rewriters take the new origin from it.
    // Echo areas get their message id line renewed, other areas the netmail lines.
    change_addr(cfg, spec, msg.orig, call.row->msg_name);
    if (areas.selected_area_is_echo(cfg))
        renew_msgid_origin(msg, areas.state().text);
    else
        rewrite_netmail_kludges(cfg, areas, msg, areas.state().text);
    msg.status |= ST_CHANGED;
    call.set_undef();
}

// In an echo area only the record's destination changes and the text stays as it is.
void fn_ChangeTo(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const std::string spec = call.stripped_expanded(0);
    MsgRec& msg = areas.msg();
    change_addr(cfg, spec, msg.dest, call.row->msg_name);
    if (!areas.selected_area_is_echo(cfg))
        rewrite_netmail_kludges(cfg, areas, msg, areas.state().text);
    // Set even when the rule did not match and the address is unchanged.
    msg.status |= ST_CHANGED;
    call.set_undef();
}

}  // namespace qordep::script
