/*
 * Turns the area lines of the configuration into records and answers look-ups by area tag. A line
 * reaches `define_area_of` with its kind number; that row's `define` function makes the record,
 * which is stored in the kind's list in `cfg.areas`. `def_echo` reads the short echo form, writes
 * an ordinary area line from it and sends that down the same road before it keeps the links. The
 * word helpers take what they read off the front of `arg`, so they must be called in the order of
 * the words. Look-ups go through the kinds in look-up order and give back pointers into the table.
 */
#include "config/areas.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/address_blocks.h"
#include "base/end_run.h"
#include "base/process.h"
#include "config/block_list.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace qordep {

namespace {


const char* P(const std::string& s) { return s.c_str(); }

// Handed out by reference for areas without options of the type asked for, so these must live as
// long as the program.
const OutboundOptions kNoOutboundOptions;
const PacketOptions kNoPacketOptions;

}  // namespace

// The cast in `options_as` gives null both for an area without options and for one holding another
// kind's options; either way the caller gets the defaults. Otherwise the reference points into the
// area's shared options and is good only while some record still holds them.
const OutboundOptions& outbound_options(const AreaDef& area) {
    const OutboundOptions* o = area.options_as<OutboundOptions>();
    return o ? *o : kNoOutboundOptions;
}

const PacketOptions& packet_options(const AreaDef& area) {
    const PacketOptions* o = area.options_as<PacketOptions>();
    return o ? *o : kNoPacketOptions;
}

// Eight bytes at a time, each with bit 5 cleared: that turns a lower-case
// letter into its upper case, so tags equal without regard to case hash
// alike (other bytes may meet this way, which costs only a comparison).
std::size_t TagKey::case_blind_hash(std::string_view s) {
    constexpr std::uint64_t kFold = ~0x2020202020202020ull;
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The length starts the hash because folding turns a space into a zero byte: " A" and "A" have
    // the same folded tail, 0x41, and differ only here.
    std::uint64_t h = s.size();
    for (; s.size() >= 8; s.remove_prefix(8)) {
        std::uint64_t word;
        std::memcpy(&word, s.data(), 8);
        h = (h ^ (word & kFold)) * kMul;
    }
    std::uint64_t tail = 0;
    // Fewer than eight bytes are left, so none is shifted out: "ab" becomes 0x6162, folded to
    // 0x4142. The cast stops a byte above 0x7f from being sign-extended over the bytes before it.
    for (char c : s) tail = (tail << 8) | static_cast<unsigned char>(c);
    h = (h ^ (tail & kFold)) * kMul;
    // Multiplying carries upwards only, so the high half is mixed into the low bits as well.
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// `rows_` is declared before `lists_` and so is filled first; `rows_.size()` already counts the
// moved-in rows, which gives one list a row.
AreaTable::AreaTable(std::vector<KindConfigRow> rows)
    : rows_(std::move(rows)), lists_(rows_.size()) {
    for (std::size_t i = 0; i < rows_.size(); ++i) lookup_.push_back(static_cast<int>(i));
    // Sorts row numbers, not rows, since a row's index is its kind. Rows with `lookup` 2, 0, 1
    // give the order 1, 2, 0; equal values keep the table order.
    std::stable_sort(lookup_.begin(), lookup_.end(),
                     [this](int a, int b) { return rows_[a].lookup < rows_[b].lookup; });
}

std::string take_path_word(std::string& arg) {
    std::string word;
    get_word(arg, word);
    if (word == "." || word == "./") return "";
    // "./mail" becomes "mail", so that it joins cleanly behind the home directory.
    if (word.rfind("./", 0) == 0) word.erase(0, 2);
    return word;
}

// A full path never gets the home directory in front of it.
std::string directory_rule(const Config& cfg, const std::string& word, const std::string& position,
                           const char* try_log) {
    std::string candidate;
    if (!is_full_path(word)) {
        // Joined without a separator: the home directory has to bring its own trailing slash. The
        // string returned is the very one `check_dir` was given, so a change made there is kept.
        candidate = cfg.home + word;
        if (try_log) write_log(4, try_log, P(candidate));
        if (check_dir(candidate)) return candidate;
    }
    candidate = word;
    if (try_log) write_log(4, try_log, P(candidate));
    if (check_dir(candidate)) return candidate;
    std::string text = strprintf("%s path not found: `%s'\n", P(position), P(candidate));
    write_log_text(0, text);
    // No return follows: the function relies on `fatal` not coming back.
    fatal("\a" + text + "\n");
}

std::string take_tag(std::string& arg, const std::string& position) {
    std::string tag;
    get_word(arg, tag);
    str_toupper(tag);
    // Tags that agree in their first `kTagMax` characters become one and the same tag here.
    if (tag.size() > kTagMax) tag.resize(kTagMax);
    if (tag.empty())
        config_error(strprintf("%s incorrect area tag : `%s'", P(position), P(tag)));
    return tag;
}

// Unlike `directory_rule`, this looks at no disk, so a base that does not exist yet passes.
std::string base_rule(const Config& cfg, const std::string& word) {
    return is_abs_path(word) ? word : cfg.home + word;
}

// Accepts nothing, a system block, a system block and "echomail", or "echomail" alone. The block
// is looked up first, so a block of that name wins over the keyword.
void msg_options(const Config& cfg, std::string& arg, const std::string& position, AreaDef& area) {
    std::string word;
    if (!get_word(arg, word)) return;
    word = cut(word, kTagMax);
    if (cfg.address.system.find(word)) {
        area.system = word;
        std::string second;
        if (get_word(arg, second)) {
            std::string head = cut(second, 8);
            if (!iequals(head, "echomail"))
                config_error(strprintf("%s unknown argument : `%s'", P(position), P(head)));
            area.echomail = 1;
        }
        return;
    }
    // "echomail" alone must end the line; with more words behind it, it is reported as an
    // undefined system block.
    if (arg.empty() && iequals(word, "echomail")) {
        area.echomail = 1;
        return;
    }
    config_error(strprintf("%s data system block undefined : `%s'", P(position), P(word)));
}

void option_error(const std::string& position, const std::string& word) {
    config_error(strprintf("%s data not found or syntax error: `%s'", P(position), P(word)));
}

// The caller keeps `system` and `password` from word to word, and a filled one is not tried again.
// A name defined as both blocks therefore fills `system` first and, when written a second time,
// `password`.
bool system_or_password(const Config& cfg, const std::string& word, std::string& system,
                        std::string& password) {
    if (system.empty() && cfg.address.system.find(word)) {
        system = word;
        return true;
    }
    if (password.empty() && is_password_tag(cfg, word)) {
        password = word;
        return true;
    }
    return false;
}


bool is_abs_path(const std::string& path) { return is_full_path(path); }

// Test the result for -1 before passing it to `define_area_of`, where `at` would throw.
int area_keyword_row(const Config& cfg, const std::string& name) {
    const std::vector<KindConfigRow>& rows = cfg.areas.rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (iequals(name, rows[i].traits->keyword)) return static_cast<int>(i);
    return -1;
}

void define_area_of(Config& cfg, int kind, std::string& arg, const std::string& position) {
    AreaTable& t = cfg.areas;
    // Defining an area is part of loading the configuration: a base that
    // cannot be made ends the run.
    AreaDef area =
        value_or_end_run(t.rows().at(static_cast<std::size_t>(kind)).define(cfg, arg, position));
    // Must run before `store`: afterwards the tag would be found in its own list and never be
    // recorded. All numbered kinds are searched, so a tag defined as *.MSG and then as Squish is
    // entered once.
    if (t.rows()[static_cast<std::size_t>(kind)].traits->numbered_base) {
        bool known = false;
        for (std::size_t i = 0; i < t.rows().size() && !known; ++i)
            known = t.rows()[i].traits->numbered_base && t.list(static_cast<int>(i)).find(area.tag);
        if (!known) t.msg_tags.push_back(area.tag);
    }
    t.list(kind).store(std::move(area));
}

namespace {

// The row an ECHOAREA flag letter chooses.
int echo_row(const Config& cfg, char flag) {
    // `flag` must not be NUL: `strchr` would find the terminator of the first row's string and
    // choose that row.
    const std::vector<KindConfigRow>& rows = cfg.areas.rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::strchr(rows[i].traits->echo_flags, flag)) return static_cast<int>(i);
    return -1;
}

}  // namespace

bool def_echo(Config& cfg, std::string& arg, bool bad, const std::string& position) {
    Settings& s = cfg.settings;
    // Once a BADAREA line has been seen, further lines of both sorts are refused.
    if (s.bad_area_defined) {
        std::fputs("bad area already defined\n", stderr);
        return false;
    }
    if (bad) {
        write_log(4, "define badarea\n");
        s.bad_area_defined = true;
    }
    EchoArea echo;
    echo.bad = bad ? 1 : 0;
    std::string word;
    if (!get_word(arg, word) || word.empty()) return false;
    // The whole word is kept for the area line built below; the echo record holds the cut form.
    const std::string atag = word;
    echo.tag = cut(atag, kTagMax);
    write_log(4, "def_echo: got atag: `%s'\n", P(atag));
    int kind = 0;
    std::string path;
    if (!get_word(arg, word)) return false;
    // "-0" may stand where the path belongs, since a pass-through area has no base. Another word
    // starting with "-" is refused there.
    if (word.rfind("-0", 0) == 0) {
        kind = ECHO_PASS;
        write_log(4, "type is pass\n");
    } else if (!word.empty() && word[0] == '-') {
        return false;
    } else {
        path = word;
        write_log(4, "def_echo: got apath: `%s'\n", P(path));
    }
    while (get_word(arg, word)) {
        if (!word.empty() && word[0] == '-') {
            // The first known flag decides: "-$ -j" stays Squish. An unknown flag leaves `kind` at
            // 0, so a later one still counts.
            if (kind != 0) continue;
            char c = word.size() > 1 ? word[1] : '\0';
            switch (c) {
            case '$': kind = ECHO_SQUISH; write_log(4, "type is squish\n"); break;
            case 'j': case 'J': kind = ECHO_JAM; write_log(4, "type is jam\n"); break;
            case 'f': case 'F': kind = ECHO_MSG; write_log(4, "type is msg\n"); break;
            case '0': kind = ECHO_PASS; write_log(4, "type is pass\n"); break;
            case '\0':
                // A lone "-" has no flag character; never put a NUL into the log.
                write_log(4, "unknown flag -, ignored\n");
                break;
            default: write_log(4, "unknown flag -%c, ignored\n", c); break;
            }
            continue;
        }
        Addr link;
        if (!str_to_addr(word, link)) {
            std::fprintf(stderr, "incorrect addr: `%s'\n", P(word));
            return false;
        }
        write_log(4, "got link: `%s'\n", P(word));
        echo.links.push_back(link);
    }
    if (echo.links.empty()) return false;
    if (kind == 0) {
        kind = ECHO_MSG;
        write_log(4, "type is msg\n");
    }
    echo.kind = kind;
    if (kind != ECHO_PASS) {
        // Path "jam/x" and tag "TEST" give "jam/x TEST echomail", read as if it stood in the
        // configuration. A failure to make the base ends the run, so the echo record is added only
        // once its area is defined.
        std::string def = path + " " + atag + " echomail";
        const char flag = kind == ECHO_SQUISH ? '$' : kind == ECHO_JAM ? 'j' : 'f';
        define_area_of(cfg, echo_row(cfg, flag), def, position);
    }
    cfg.areas.echo.push_front(std::move(echo));
    return true;
}

// With look-up order 1, 2, 0, a tag defined in kinds 0 and 2 is found in kind 2. An undefined tag
// gives kind -1 and a null `def`.
AreaRef find_area(const Config& cfg, const std::string& tag) {
    const TagKey key(tag);
    for (int kind : cfg.areas.lookup_order())
        if (const AreaDef* a = cfg.areas.list(kind).find(key)) return {kind, a};
    return {};
}

int get_area_type(const Config& cfg, const std::string& tag) { return find_area(cfg, tag).kind; }

// May answer from another record than `find_area`, as kinds without a system are passed over. An
// area that names no system gives a pointer to an empty string, and the search ends there.
const std::string* find_area_system(const Config& cfg, const std::string& tag) {
    const TagKey key(tag);
    for (int kind : cfg.areas.lookup_order()) {
        if (!cfg.areas.rows()[static_cast<std::size_t>(kind)].traits->has_system) continue;
        if (const AreaDef* a = cfg.areas.list(kind).find(key)) return &a->system;
    }
    return nullptr;
}

// `out` is left as it was when false is returned; true may come with an empty name.
bool get_area_system(const Config& cfg, const std::string& tag, std::string& out) {
    const std::string* sys = find_area_system(cfg, tag);
    if (!sys) return false;
    out = *sys;
    return true;
}

const std::string* find_area_path(const Config& cfg, const std::string& tag) {
    // The `AreaRef` is temporary, but `def` points into the table, so the path outlives this call.
    const AreaDef* a = find_area(cfg, tag).def;
    return a ? &a->path : nullptr;
}

bool get_area_path(const Config& cfg, const std::string& tag, std::string& out) {
    const std::string* path = find_area_path(cfg, tag);
    if (!path) return false;
    out = *path;
    return true;
}

bool area_is_echo(const Config& cfg, int kind, const std::string& tag) {
    // Lets callers pass the -1 of `get_area_type`; `list` would throw for it.
    if (kind < 0 || static_cast<std::size_t>(kind) >= cfg.areas.rows().size()) return false;
    const AreaDef* a = cfg.areas.list(kind).find(tag);
    return a && a->echomail == 1;
}

bool is_password_tag(const Config& cfg, const std::string& name) {
    if (!cfg.address.passwordaddress.find(name)) return false;
    write_log(4, "PasswordAddress tag found: `%s'\n", P(name));
    return true;
}

}  // namespace qordep
