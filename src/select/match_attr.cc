// Matchers for attributes, dates, weekdays, files and file ages.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "message/message.h"
#include "select/matchers.h"

namespace qordep {

namespace {

// Answers yes-or-no rules about a message's attribute bits, today's date, and files on disk. Each
// select_ function either parses data as a rule written directly, or looks it up with find_block
// and tries the block's entries in order, giving 1 at the first that matches and 0 when none does.
// Malformed rules and unknown blocks come back as a status, so callers can tell them from a plain
// mismatch. Within one entry, attribute words and file names must all hold, while a file age entry
// needs just one file that is old enough.
const char* P(const std::string& s) { return s.c_str(); }

std::tm today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// Logical AND over the words, stopping at the first that is false or in error; both leave through
// the same return, so callers must test ok() before value(). An empty list gives true.
Result<bool> all_attrs_hold(const MsgRec& m, const std::vector<std::string>& words) {
    // Attribute bits fill the low 16 bits and flags the high 16, the layout check_all_attr
    // expects: a flag bit 0x0004 is tested there as 0x00040000.
    const unsigned combined = unsigned(m.attr) | (unsigned(m.flags) << 16);
    for (const std::string& w : words) {
        const Result<bool> holds = check_all_attr(w, m.attr, combined, m.status);
        if (!holds.ok() || !holds.value()) return holds;
    }
    return true;
}

// FILEAGE: some file that `name` (a name or a wildcard mask) finds is older
// than the age.
bool some_file_older(const std::string& name, std::int32_t age, long long now) {
    const std::string dir = dir_part(name);
    for (const DirEntry& e : find_files(name)) {
        // Directory entries carry DOS date and time, so they are converted to Unix seconds before
        // being compared with now.
        const long long stamp = static_cast<long long>(fdate_to_unix(e.dos_time, e.dos_date));
        if (older_than(stamp, age, now)) {
            const std::string shown = dir + e.name;
            write_log(4, "select_fage: `%s' is older than %lu days", P(shown),
                      static_cast<unsigned long>(age / 86400));
            return true;
        }
    }
    return false;
}

}  // namespace

// Looks the name up as an attribute, then a flag, then a status bit; the first table that knows it
// decides. A leading ! inverts the result but is not part of the name looked up.
Result<bool> check_all_attr(const std::string& word, unsigned attr, unsigned attr_and_flags,
                            unsigned status) {
    const bool want_clear = !word.empty() && word[0] == '!';
    const std::string name = want_clear ? word.substr(1) : word;
    bool set;
    // The not-found marks differ in width: 0xffff for the two 16-bit tables, 0xffffffff for the
    // 32-bit status table.
    if (const std::uint16_t bit = attr_from_name(name); bit != 0xffff) {
        set = (attr & bit) != 0;
    } else if (const std::uint16_t fbit = flag_from_name(name); fbit != 0xffff) {
        set = (attr_and_flags & (unsigned(fbit) << 16)) != 0;
    } else if (const std::uint32_t sbit = iflag_from_name(name); sbit != 0xffffffffu) {
        set = (status & sbit) != 0;
    } else {
        write_log(0, "check_all_attr error: incorrect attribute : `%s'\n", P(word));
        return Status::abort();
    }
    return want_clear ? !set : set;
}

Result<int> select_attr(const Config& cfg, const MsgRec& m, const std::string& data, bool block) {
    if (!block) {
        const std::vector<std::string> words = split_words(data);
        // Needed because all_attrs_hold gives true for an empty list; without it, blank direct
        // data would match every message.
        if (words.empty()) return 0;
        const Result<bool> holds = all_attrs_hold(m, words);
        if (!holds.ok()) return holds.status();
        return holds.value();
    }
    const auto found =
        find_block(cfg.attribute.attribute, data, "select_attr: no such <Data Attribute> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    // Sets are alternatives, and the words inside a set must all hold. An unknown word ends the
    // whole test with its status, even if a later set would have matched.
    for (const AttributeSet& set : b.items) {
        const Result<bool> holds = all_attrs_hold(m, set.words);
        if (!holds.ok()) return holds.status();
        if (holds.value()) return 1;
    }
    return 0;
}

bool match_weekday(const std::array<std::int32_t, 7>& weekdays) {
    // tm_wday runs from 0 for Sunday, so adding 1 keeps 0 free as the end mark of the list:
    // Wednesday is 3 in tm and 4 here.
    const int wday = today().tm_wday + 1;
    if (weekdays[0] == 0) return true;
    // A list of 2, 4, 0 stops at the third slot. A list of all seven days has no end mark and is
    // bounded by the array itself.
    for (std::int32_t d : weekdays) {
        if (d == 0) break;
        if (d == wday) return true;
    }
    return false;
}

// The parts are compared with raw tm fields, so month must count from 0 and year from 1900: 15
// March 2024 is 15, 2, 124. Date and weekday must both match.
bool match_date(std::int32_t day, std::int32_t month, std::int32_t year,
                const std::array<std::int32_t, 7>& weekdays) {
    const std::tm tm = today();
    if (day != kDateAny && day != tm.tm_mday) return false;
    if (month != kDateAny && month != tm.tm_mon) return false;
    if (year != kDateAny && year != tm.tm_year) return false;
    return match_weekday(weekdays);
}

Result<int> select_date(const Config& cfg, const std::string& data, bool block) {
    if (!block) {
        std::string rest = data, word;
        get_word(rest, word);
        DateDef d;
        // The length test comes first, so a word of more than 8 characters is refused before it
        // reaches the parser.
        if (word.size() > 8 || !parse_date_mask(word, d.day, d.month, d.year))
            return Status::fatal(strprintf("select_date error: incorrect date: `%s'", P(word)));
        // Weekdays are optional after the date, but when something is there, a parse count of 0 is
        // an error and not an empty list.
        if (!rest.empty() && parse_weekdays(rest, d.weekdays) == 0)
            return Status::fatal(
                strprintf("select_date error: incorrect day of week: `%s'", P(rest)));
        return match_date(d.day, d.month, d.year, d.weekdays);
    }
    const auto found =
        find_block(cfg.attribute.date, data, "select_date error: no such <Data Date> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const DateDef& d : b.items)
        if (match_date(d.day, d.month, d.year, d.weekdays)) return 1;
    return 0;
}

Result<int> select_dow(const Config& cfg, const std::string& data, bool block) {
    if (!block) {
        std::array<std::int32_t, 7> days{};
        // Refusing a count of 0 matters: match_weekday would take the zeroed array as every day.
        if (parse_weekdays(data, days) == 0)
            return Status::fatal(
                strprintf("select_dow error: incorrect day of week: `%s'", P(data)));
        return match_weekday(days);
    }
    const auto found = find_block(cfg.attribute.dayofweek, data,
                                  "select_dow error: no such <Data DayOfWeek> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const DayOfWeekDef& d : b.items)
        if (match_weekday(d.weekdays)) return 1;
    return 0;
}

bool test_file_exists(const std::string& name) {
    const bool negated = !name.empty() && name[0] == '!';
    const bool exists = find_name(negated ? name.substr(1) : name).has_value();
    return negated ? !exists : exists;
}

// Only a leading ! is read from name; the expression decides which entries count. dir is joined
// directly to the mask, so it must end with its separator. With !, the result is true when no
// entry matches, also for an empty directory.
bool file_has_match(const std::string& name, const std::string& dir, const Regex& rx) {
    const bool negated = !name.empty() && name[0] == '!';
    bool found = false;
    for (const DirEntry& e : find_files(dir + "*")) {
        if (rx.search(e.name)) {
            found = true;
            break;
        }
    }
    return negated ? !found : found;
}

Result<int> select_files(const Config& cfg, MacroSource& macros, const std::string& data,
                         bool block) {
    if (!block) {
        std::string rest = data, word, dir;
        // A first word starting with # picks the directory for all names after it: # alone means
        // the flag directory, #path that path. A path that fails check_dir is logged and counts as
        // no match, not as a fatal error.
        if (!rest.empty() && rest[0] == '#') {
            get_word(rest, word);
            if (word == "#") {
                dir = cfg.settings.flag_dir;
            } else {
                dir = word.substr(1);
                if (!check_dir(dir)) {
                    write_log(0, "select_files error: path doesn't exist : `%s'\n", P(dir));
                    return 0;
                }
            }
        }
        if (rest.empty()) return Status::fatal("select_files error: no filename defined\n");
        while (get_word(rest, word)) {
            std::string name;
            if (dir.empty()) name = word;
            else if (word[0] == '!') name = "!" + dir + word.substr(1);
            else name = dir + word;
            if (!test_file_exists(name)) return 0;
        }
        return 1;
    }
    const auto found =
        find_block(cfg.attribute.files, data, "select_files error: no such <Data Files> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const FilesSet& set : b.items) {
        // Starts true, so a set without entries matches. The first failing entry ends the set, and
        // the next set is tried.
        bool all = true;
        for (const FilesEntry& e : set.entries) {
            const std::string name = expanded(cfg, macros, e.name);
            const bool rc = e.rx.valid() ? file_has_match(name, e.directory, e.rx) : test_file_exists(name);
            std::printf("fsearch rc=%d\n", rc ? 1 : 0);
            std::fflush(stdout);
            if (!rc) {
                all = false;
                break;
            }
        }
        if (all) return 1;
    }
    return 0;
}

Result<int> select_fage(const Config& cfg, MacroSource& macros, const std::string& data,
                        bool block) {
    // Read once, so all files of one call are measured against the same moment.
    const long long now = static_cast<long long>(std::time(nullptr));
    if (!block) {
        std::string rest = data, word;
        get_word(rest, word);
        // Longer age words than a block line reads are refused, not cut.
        const std::int32_t age = word.size() > 9 ? -1 : parse_age(word);
        if (age == -1)
            return Status::fatal(
                strprintf("select_fage error: (direct data), incorrect age : `%s'", P(word)));
        bool in_flag_dir = false;
        while (get_word(rest, word)) {
            // Unlike in select_files, # covers only the next name: in "# a.flg b.flg", a.flg is
            // sought in the flag directory and b.flg as written.
            if (word == "#") {
                in_flag_dir = true;
                continue;
            }
            const std::string name = in_flag_dir ? cfg.settings.flag_dir + word : word;
            in_flag_dir = false;
            if (some_file_older(name, age, now)) return 1;
        }
        return 0;
    }
    const auto found = find_block(cfg.attribute.fileage, data,
                                  "select_fage error: no such <Data FileAge> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    // One old file under one path is enough, and each set applies its own age to its paths.
    for (const FileAgeSet& set : b.items)
        for (const std::string& path : set.paths)
            if (some_file_older(expanded(cfg, macros, path), set.age, now)) return 1;
    return 0;
}

}  // namespace qordep
