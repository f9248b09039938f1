/*
 * Translates between the names of message attributes, flags, status bits and flavours and the bit
 * values behind them. Four fixed tables pair a name with its value, and two templates walk them:
 * one finds the value for a name, the other spells out the bits that are set. The public functions
 * only choose a table and the value that stands for an unknown name. Parsing a whole flag string
 * goes word by word through the single-name lookup.
 */
#include "base/names.h"

#include "base/text.h"

namespace qordep {

const std::vector<NameRow<std::uint16_t>>& attr_names() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The row order is also the order of the names in attr_to_str.
    static const std::vector<NameRow<std::uint16_t>> rows = {
        {"AUDIT", ATTR_AUDIT},       {"CRASH", ATTR_CRASH},       {"FILE", ATTR_FILE},
        {"HOLD", ATTR_HOLD},         {"INTRANSIT", ATTR_INTRANSIT}, {"ISRR", ATTR_ISRR},
        {"KILLSENT", ATTR_KILLSENT}, {"LOCAL", ATTR_LOCAL},       {"ORPHAN", ATTR_ORPHAN},
        {"PRIVATE", ATTR_PRIVATE},   {"RECEIVED", ATTR_RECEIVED}, {"REQUEST", ATTR_REQUEST},
        {"RES1", ATTR_RES1},         {"RRQ", ATTR_RRQ},           {"SENT", ATTR_SENT},
        {"UPDATE", ATTR_UPDATE},
    };
    return rows;
}

// A name added here must stay within 19 characters and hold no blank, or flags_from_str will not
// find it.
const std::vector<NameRow<std::uint16_t>>& flag_names() {
    static const std::vector<NameRow<std::uint16_t>> rows = {
        {"CFM", FLAG_CFM}, {"DIR", FLAG_DIR}, {"FPU", FLAG_FPU}, {"HUB", FLAG_HUB},
        {"IMM", FLAG_IMM}, {"QD1", FLAG_QD1}, {"QD2", FLAG_QD2}, {"QD3", FLAG_QD3},
        {"K/S", FLAG_KS},  {"KFS", FLAG_KFS}, {"LOK", FLAG_LOK}, {"TFS", FLAG_TFS},
        {"XMA", FLAG_XMA}, {"ZON", FLAG_ZON}, {"NPD", FLAG_NPD},
    };
    return rows;
}

const std::vector<NameRow<std::uint32_t>>& iflag_names() {
    static const std::vector<NameRow<std::uint32_t>> rows = {
        {"Addlf", ST_ADDLF},
        {"Changed", ST_CHANGED},
        {"Checkedpath", ST_CHECKEDPATH},
        {"Dummyattach", ST_DUMMYATTACH},
        {"Echomail", ST_ECHOMAIL},
        {"Flag", ST_FLAG},
        {"From2d", ST_FROM2D},
        {"Ignoreattach", ST_IGNOREATTACH},
        {"Interzone", ST_INTERZONE},
        {"Intl", ST_INTL},
        {"Invalidvias", ST_INVALIDVIAS},
        {"Invkludges", ST_INVKLUDGES},
        {"Lastvia", ST_LASTVIA},
        {"Loop", ST_LOOP},
        {"Loop2", ST_LOOP2},
        {"Loop3", ST_LOOP3},
        {"Normal", ST_NORMAL},
        {"Null", ST_NULL},
        {"Repeatscan", ST_REPEATSCAN},
        {"Routedecho", ST_ROUTEDECHO},
        {"Seen", ST_SEEN},
        {"To2d", ST_TO2D},
        {"User1", ST_USER1},
        {"User2", ST_USER2},
        {"User3", ST_USER3},
        {"ZaLoop", ST_ZALOOP},
    };
    return rows;
}

const std::vector<NameRow<std::uint16_t>>& flavour_table() {
    static const std::vector<NameRow<std::uint16_t>> rows = {
        {"CRASH", FLAV_CRASH}, {"DIR", FLAV_DIR},       {"HOLD", FLAV_HOLD},
        {"IMM", FLAV_IMM},     {"NORMAL", FLAV_NORMAL},
    };
    return rows;
}

namespace {

// The first row whose name matches, ignoring case, wins; `unknown` must therefore be a value that
// callers can tell from a real row.
template <typename T>
T bit_of(const std::vector<NameRow<T>>& rows, const std::string& name, T unknown) {
    for (const auto& row : rows)
        if (iequals(name, row.name)) return row.bit;
    return unknown;
}

template <typename T>
std::string names_of(const std::vector<NameRow<T>>& rows, T bits) {
    std::string out;
    for (const auto& row : rows) {
        // Bits without a row vanish from the text, and 0 gives an empty string.
        if (!(bits & row.bit)) continue;
        if (!out.empty()) out.push_back(' ');
        // Mixed-case table names come out in capitals: "Addlf" is written as ADDLF.
        out += upper(row.name);
    }
    return out;
}

}  // namespace

std::uint16_t attr_from_name(const std::string& name) {
    // Test for 0xffff before combining the result: or-ed into a mask it would set all 16 bits. The
    // template argument is spelled out because the literal is an int and deduction would conflict.
    return bit_of<std::uint16_t>(attr_names(), name, 0xffff);
}

std::uint16_t flag_from_name(const std::string& name) {
    return bit_of<std::uint16_t>(flag_names(), name, 0xffff);
}

std::uint32_t iflag_from_name(const std::string& name) {
    return bit_of<std::uint32_t>(iflag_names(), name, 0xffffffffu);
}

// Unlike the other lookups, an unknown name gives 0 here, not all ones.
std::uint16_t flavour_from_name(const std::string& name) {
    return bit_of<std::uint16_t>(flavour_table(), name, 0);
}

std::string attr_to_str(std::uint16_t attr) { return names_of(attr_names(), attr); }
std::string flags_to_str(std::uint16_t flags) { return names_of(flag_names(), flags); }
std::string iflags_to_str(std::uint32_t status) { return names_of(iflag_names(), status); }

// Uses up `text`, which is empty on return. Unknown words are skipped without a report: "dir foo
// k/s" gives FLAG_DIR | FLAG_KS.
std::uint16_t flags_from_str(std::string& text) {
    std::uint16_t result = 0;
    std::string word;
    trim_blanks(text);  // a leading blank would give an empty word forever
    while (get_word(text, word)) {
        if (word.size() > 19) continue;  // longer than any name of the table
        std::uint16_t bit = flag_from_name(word);
        if (bit != 0xffff) result |= bit;
    }
    text.clear();
    return result;
}

}  // namespace qordep
