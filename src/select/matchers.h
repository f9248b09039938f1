// Testing a message against rules: the text comparison and the
// matchers of every data-block type that selection strings can name, with
// the address pattern test they share. Free of the interpreter's headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/address.h"
#include "base/status.h"
#include "base/text.h"
#include "config/addr_pattern.h"
#include "config/macros.h"
#include "message/message.h"

namespace qordep {

struct Config;

class Regex;

// Relaxed: an empty pattern matches, otherwise the text must contain it, case
// ignored (ASCII). Otherwise the text must equal the pattern, with case.
bool match_string(const std::string& text, const std::string& pattern, bool relaxed);

// The block of `list` named `name`; for an unknown one the fatal status
// with `no_such` (a format taking the name).
template <typename List>
auto find_block(List& list, const std::string& name, const char* no_such)
    -> Result<decltype(list.find(name))> {
    auto* b = list.find(name);
    if (!b) return Status::fatal(strprintf(no_such, name.c_str()));
    return b;
}

// A block's pattern with its macros expanded (the in-place engine).
inline std::string expanded(const Config& cfg, MacroSource& macros, const std::string& pattern) {
    std::string s = pattern;
    expand_in_place(cfg, macros, s);
    return s;
}

// Sides of a rule.
inline constexpr int kSideFrom = 0;
inline constexpr int kSideTo = 1;

// The matchers. `data` is a block name when `block` is set, else one item
// written directly (already stripped of surrounding quotes). Each gives 0 or
// 1; malformed direct data and unknown blocks give the fatal status with
// the text that ends the run. `m` is the header
// and `text` the text of the message tested; `macros` expands the patterns
// of blocks.
Result<int> select_address(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                           bool block, bool relaxed);
Result<int> select_readdresslist(const Config& cfg, const MsgRec& m, const std::string& name,
                                 int side, bool relaxed);
Result<int> select_system(const Config& cfg, const MsgRec& m, const std::string& name, int side,
                          bool relaxed);
Result<int> select_routing(const Config& cfg, const MsgRec& m, const std::string& name,
                           bool relaxed);
Result<int> select_addrname(const Config& cfg, MacroSource& macros, const MsgRec& m,
                            const std::string& data, int side, bool block, bool relaxed);
Result<int> select_passaddr(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                            bool block, bool relaxed);
Result<int> select_passname(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                            bool block, bool relaxed);
Result<int> select_msgage(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                          bool block);
Result<int> select_prage(const Config& cfg, const MsgRec& m, const std::string& data, int side,
                         bool block);
// Counts the text once per message: the count is kept in `m.length_cache`.
Result<int> select_msglen(const Config& cfg, MsgRec& m, const TextLines& text,
                          const std::string& data, int side, bool block, bool relaxed);
Result<int> select_nodelist(const Config& cfg, const MsgRec& m, const std::string& name, int side);
Result<int> select_v9(const Config& cfg, const MsgRec& m, const std::string& name, int side);

Result<int> select_name(const Config& cfg, MacroSource& macros, const MsgRec& m,
                        const std::string& data, int side, bool block, bool relaxed);
Result<int> select_subject(const Config& cfg, MacroSource& macros, const MsgRec& m,
                           const std::string& data, bool block, bool relaxed);
Result<int> select_textstr(const Config& cfg, MacroSource& macros, const TextLines& text,
                           const std::string& data, bool block, bool relaxed);
Result<int> select_kludge(const Config& cfg, const TextLines& text, const std::string& data,
                          bool block, bool relaxed);
Result<int> select_echoname(const Config& cfg, MacroSource& macros, const TextLines& text,
                            const std::string& data, bool block, bool relaxed);
Result<int> select_attr(const Config& cfg, const MsgRec& m, const std::string& data, bool block);
Result<int> select_date(const Config& cfg, const std::string& data, bool block);
Result<int> select_dow(const Config& cfg, const std::string& data, bool block);
Result<int> select_files(const Config& cfg, MacroSource& macros, const std::string& data,
                         bool block);
Result<int> select_fage(const Config& cfg, MacroSource& macros, const std::string& data,
                        bool block);

// Helpers of the text, attribute, date and file matchers.
bool search_text_lines(const TextLines& lines, const std::string& text, bool relaxed);
bool match_text_patterns(const TextLines& lines, const Regex& rx);
bool search_kludges(const Config& cfg, const TextLines& lines, const std::string& text,
                    const Regex* rx, bool relaxed);
// An unknown attribute name is logged and gives the abort status.
Result<bool> check_all_attr(const std::string& word, unsigned attr, unsigned attr_and_flags,
                            unsigned status);
bool file_has_match(const std::string& name, const std::string& dir, const Regex& rx);
bool test_file_exists(const std::string& name);
// Today (local time) against a weekday list (1 Sunday to 7 Saturday, 0 after
// the last; an empty list is every day) and a date mask (kDateAny parts).
bool match_weekday(const std::array<std::int32_t, 7>& weekdays);
bool match_date(std::int32_t day, std::int32_t month, std::int32_t year,
                const std::array<std::int32_t, 7>& weekdays);

// First items of named blocks, for the message-argument options that name a
// block. All but block_first_subject give false for a block that does not
// exist; block_first_subject gives the fatal status then ("%s no such
// <Data Subject> ...", with `caller`).
bool block_first_string(const Config& cfg, const std::string& name, std::string& out);
bool block_first_address(const Config& cfg, const std::string& name, Addr& out);
bool block_first_addrname(const Config& cfg, const std::string& name, Addr& out,
                          std::string& name_out);
Status block_first_subject(const Config& cfg, std::string& name_in_out, const char* caller);

// Message time (or Via time) older than `age` seconds before now. Ages are
// 32-bit but the arithmetic is 64-bit: an age reaching back before 1970
// makes nothing older (rather than everything, as an unsigned wrap would).
bool older_than(long long time, long long age, long long now);

}  // namespace qordep
