// The selection-string interpreter: prefixes, direct data or a block name,
// the no-message rule and the dispatch to the matcher of the type.

#include "select/select.h"

#include <string>

#include "config/config.h"
#include "config/data_blocks.h"
#include "base/log.h"
#include "base/text.h"
#include "select/matchers.h"

namespace qordep {

namespace {

// The pointer is good only while `s` lives unchanged, which is enough for one log or format call.
const char* P(const std::string& s) { return s.c_str(); }

enum class Direct { No, Yes };

// What each type allows: direct data, and the matcher (null: no matcher,
// the result is 0).
struct SelectRow {
    // Asked only after an '@' prefix: with Direct::No, select() gives a fatal status there, while
    // the same type can still be tested through a block name.
    Direct direct;
    // `block` tells the matcher how to take `data`: true for the name of a block, false for the
    // item written after the type. select() passes !direct for it.
    Result<int> (*match)(const Config& cfg, const TestedMessage& m, const std::string& data,
                         int side, bool block, bool relaxed);
};

using TM = TestedMessage;

// Adapters onto the matchers' own argument lists.
Result<int> m_address(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool r) { return select_address(cfg, m.rec, d, s, b, r); }
Result<int> m_addrname(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool r) { return select_addrname(cfg, m.macros, m.rec, d, s, b, r); }
Result<int> m_attr(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool) { return select_attr(cfg, m.rec, d, b); }
// Takes nothing from the message, which is why needs_no_message() can let this type through when
// none is in memory. m_dow does the same, while m_fage and m_files pass on only the macro source.
Result<int> m_date(const Config& cfg, const TM&, const std::string& d, int, bool b, bool) { return select_date(cfg, d, b); }
Result<int> m_dow(const Config& cfg, const TM&, const std::string& d, int, bool b, bool) { return select_dow(cfg, d, b); }
Result<int> m_fage(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool) { return select_fage(cfg, m.macros, d, b); }
Result<int> m_files(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool) { return select_files(cfg, m.macros, d, b); }
Result<int> m_msgage(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool) { return select_msgage(cfg, m.rec, d, s, b); }
Result<int> m_msglen(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool r) { return select_msglen(cfg, m.rec, m.text, d, s, b, r); }
Result<int> m_name(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool r) { return select_name(cfg, m.macros, m.rec, d, s, b, r); }
// This adapter and m_readdress, m_routing, m_system and m_v9 drop `block`: their rows say
// Direct::No, so select() calls them with a block name only.
Result<int> m_nodelist(const Config& cfg, const TM& m, const std::string& d, int s, bool, bool) { return select_nodelist(cfg, m.rec, d, s); }
Result<int> m_passaddr(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool r) { return select_passaddr(cfg, m.rec, d, s, b, r); }
Result<int> m_passname(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool r) { return select_passname(cfg, m.rec, d, s, b, r); }
Result<int> m_prage(const Config& cfg, const TM& m, const std::string& d, int s, bool b, bool) { return select_prage(cfg, m.rec, d, s, b); }
Result<int> m_readdress(const Config& cfg, const TM& m, const std::string& d, int s, bool, bool r) { return select_readdresslist(cfg, m.rec, d, s, r); }
Result<int> m_routing(const Config& cfg, const TM& m, const std::string& d, int, bool, bool r) { return select_routing(cfg, m.rec, d, r); }
Result<int> m_subject(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool r) { return select_subject(cfg, m.macros, m.rec, d, b, r); }
Result<int> m_system(const Config& cfg, const TM& m, const std::string& d, int s, bool, bool r) { return select_system(cfg, m.rec, d, s, r); }
Result<int> m_textstr(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool r) { return select_textstr(cfg, m.macros, m.text, d, b, r); }
Result<int> m_v9(const Config& cfg, const TM& m, const std::string& d, int s, bool, bool) { return select_v9(cfg, m.rec, d, s); }
Result<int> m_kludge(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool r) { return select_kludge(cfg, m.text, d, b, r); }
Result<int> m_echoname(const Config& cfg, const TM& m, const std::string& d, int, bool b, bool r) { return select_echoname(cfg, m.macros, m.text, d, b, r); }

// `type` indexes the array directly, so a row must stand at the place of its DT_ number, and a new
// type needs its row at the same position. Nothing is checked here: `type` must lie in 0 to
// DT_COUNT - 1, and select() turns negative types away before each call.
const SelectRow& row_of(int type) {
    static const SelectRow rows[DT_COUNT] = {
        /* ADDRESS */ {Direct::Yes, m_address},
        /* ADDRESSATTR */ {Direct::No, nullptr},
        /* ADDRESSNAME */ {Direct::Yes, m_addrname},
        /* ADDRESSPACKER */ {Direct::No, nullptr},
        /* ALIAS */ {Direct::No, nullptr},
        /* ATTRIBUTE */ {Direct::Yes, m_attr},
        /* BINKSEMAPHOR */ {Direct::No, nullptr},
        /* CONDITION */ {Direct::No, nullptr},
        /* DATE */ {Direct::Yes, m_date},
        /* DATEADDRESS */ {Direct::No, nullptr},
        /* DAYOFWEEK */ {Direct::Yes, m_dow},
        /* EVENT */ {Direct::No, nullptr},
        /* FDSEMAPHOR */ {Direct::No, nullptr},
        /* FILEAGE */ {Direct::Yes, m_fage},
        /* FILEAREAS */ {Direct::No, nullptr},
        /* FILES */ {Direct::Yes, m_files},
        /* LENGTHADDRESS */ {Direct::No, nullptr},
        /* PKTLENGTH */ {Direct::No, nullptr},  // refused as undefined before dispatch
        /* MACRO */ {Direct::No, nullptr},
        /* MESSAGEAGE */ {Direct::Yes, m_msgage},
        /* MESSAGELENGTH */ {Direct::Yes, m_msglen},
        /* NAME */ {Direct::Yes, m_name},
        /* NODELIST */ {Direct::No, m_nodelist},
        /* NODELIST4D */ {Direct::No, nullptr},
        /* PASSWORDADDRESS */ {Direct::Yes, m_passaddr},
        /* PASSWORDNAME */ {Direct::Yes, m_passname},
        /* PATH */ {Direct::No, nullptr},
        /* PROCESSAGE */ {Direct::Yes, m_prage},
        /* READDRESSLIST */ {Direct::No, m_readdress},
        /* READDRESSNAME */ {Direct::No, nullptr},
        /* RENAME */ {Direct::No, nullptr},
        /* ROUTING */ {Direct::No, m_routing},
        /* STRINGS */ {Direct::No, nullptr},
        /* SUBJECT */ {Direct::Yes, m_subject},
        /* SUBJECTADDRESS */ {Direct::No, nullptr},
        /* SYSTEM */ {Direct::No, m_system},
        /* TEXTSTRING */ {Direct::Yes, m_textstr},
        /* TIMESLOT */ {Direct::No, nullptr},
        /* VERSION9 */ {Direct::No, m_v9},
        /* KLUDGE */ {Direct::Yes, m_kludge},
        /* ECHONAME */ {Direct::Yes, m_echoname},
    };
    return rows[type];
}

// Walks the registry in its stored order and ignores case, so of two entries with the same tag the
// earlier one decides. The -1 for an unknown name must not reach row_of().
int registered_type(const Config& cfg, const std::string& name) {
    for (const TagEntry& e : cfg.tags)
        if (!e.tag.empty() && iequals(e.tag, name)) return e.type;
    return -1;
}

// Types whose rules do not look at a message.
bool needs_no_message(int type) {
    return type == DT_FILES || type == DT_FILEAGE || type == DT_DATE || type == DT_DAYOFWEEK;
}

}  // namespace

Result<int> select(const Config& cfg, const std::string& text, const char* caller, int side,
                   const TestedMessage& msg) {
    // Kept for the error texts, since `s` loses its prefixes and its type word on the way.
    const std::string kept = text;
    std::string s = text;
    write_log(5, "select: initial string to select:`%s'", P(s));
    // The script function expanded the argument already; a second pass
    // would scan values taken from the message (names, subjects) for macros.
    write_log(5, "select: string to select after expanding:`%s'", P(s));
    trim_blanks(s);
    write_log(4, "select: string to select after stripping blanks:`%s'", P(s));

    bool negative = false, relaxed = false, direct = false;
    // Prefixes may come in any order with blanks between them, but each one once: "! @name x" sets
    // negative and direct and leaves "name x", while "!!x" meets a flag already set and is fatal.
    while (!s.empty() && (s[0] == '!' || s[0] == '~' || s[0] == '@')) {
        const char c = s[0];
        bool& flag = c == '!' ? negative : c == '~' ? relaxed : direct;
        if (flag) return Status::fatal(strprintf("%s syntax: `%s'\n", caller, P(kept)));
        flag = true;
        s.erase(0, 1);
        trim_blanks(s);
        if (c == '!') write_log(4, "select: do negative comparing for string:`%s'", P(s));
        else if (c == '~') write_log(4, "select: do relaxed comparing for string:`%s'", P(s));
        else write_log(4, "select: do direct comparing for string:`%s'", P(s));
    }
    // Prefixes alone, or an argument of blanks, leave nothing to look up.
    if (s.empty()) return Status::fatal(strprintf("%s argument missing: `%s'\n", caller, P(kept)));

    int type;
    std::string data;
    if (direct) {
        std::string token;
        // What get_word leaves in `s` is the item to compare with. The type word is cut to 31
        // characters before the lookup, so the error texts show it cut too.
        get_word(s, token);
        token = cut(token, 31);
        data = s;
        // This comes before unquote(), so it asks whether anything follows the type, not whether
        // the quotes hold anything.
        if (data.empty())
            return Status::fatal(strprintf("%s argument missing: `%s'\n", caller, P(kept)));
        write_log(5, "select: direct comparing with token:`%s' and data:`%s'", P(token), P(data));
        unquote(data);
        write_log(4, "select: string to select after removing quotes:`%s'", P(data));
        type = find_datablock_type(token);
        if (type < 0)
            return Status::fatal(strprintf("%s incorrect data type `%s' in string: `%s'\n",
                                           caller, P(token), P(kept)));
        if (row_of(type).direct != Direct::Yes)
            return Status::fatal(strprintf(
                "%s no direct data select possible with this token:`%s'\n", caller, P(token)));
    } else {
        write_log(4, "select: do block comparing for string:`%s'", P(s));
        // A block name is the whole rest of the string, inner blanks included, and any quotes stay
        // on it.
        data = s;
        type = registered_type(cfg, data);
    }

    // This comes before the test for an undefined block: an unknown name has type -1,
    // needs_no_message(-1) is false, and so without a message the result is 0 and not a fatal
    // status. The return also bypasses the '!' step below, so a negated string gives 0 as well.
    if (!msg.present && !needs_no_message(type)) {
        write_log(3, "select: no active message in memory");
        return 0;
    }
    // DT_PKTLENGTH has a row, but is refused here just like a name that nothing registered.
    if (type < 0 || type == DT_PKTLENGTH)
        return Status::fatal(strprintf("%s block undefined : `%s'\n", caller, P(data)));

    const SelectRow& row = row_of(type);
    // A type without a matcher keeps this 0, which '!' then turns into 1.
    int rc = 0;
    if (row.match) {
        const Result<int> matched = row.match(cfg, msg, data, side, !direct, relaxed);
        // A matcher's failure goes up unchanged; '!' does not turn it into a result.
        if (!matched.ok()) return matched.status();
        rc = matched.value();
    }
    // Any non-zero result counts as a match: 1 becomes 0 and 0 becomes 1.
    if (negative) rc = rc ? 0 : 1;
    write_log(4, "select: rc = %d", rc);
    return rc;
}

}  // namespace qordep
