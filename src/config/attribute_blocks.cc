/*
 * Reads the lines of the attribute, age, length, date, weekday, file and path data blocks and adds
 * one checked item a line to the matching list in `cfg.attribute`. The `def_data_` functions run
 * alike: `begin_data_line` first, then the words are parsed into a local item, and `add` comes
 * last, so a line with an error leaves no item behind. Errors go to `config_error`, which does not
 * return. The parsers for ages, date masks and weekdays touch no configuration and report failure
 * through their result.
 */
#include "config/attribute_blocks.h"

#include <climits>

#include "config/address_blocks.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/path.h"

namespace qordep {

namespace {


const char* P(const std::string& s) { return s.c_str(); }

// The age ("days:mins") at the start of `rest`; any other word is an error.
std::int32_t take_age(std::string& rest, const std::string& position) {
    std::string word;
    get_word(rest, word);
    word = cut(word, 9);
    const std::int32_t age = parse_age(word);
    if (age == -1)
        config_error(strprintf("%s syntax in age : `%s' -- should be days:mins", P(position),
                               P(word)));
    return age;
}

void age_line(Config& cfg, int type, BlockList<MessageAgeDef>& list, std::string& tag,
              const std::string& line, const std::string& position) {
    // The last argument, false, goes with the separate `define_tag` below: that call waits until
    // the age has been accepted. `def_data_fileage` works the same way.
    begin_data_line(cfg, type, tag, true, position, false);
    MessageAgeDef item;
    std::string rest = line, word;
    item.age = take_age(rest, position);
    define_tag(cfg, type, tag, position);
    // Set before the optional address is read, so a line with an age alone applies to any address.
    item.pattern = any_address();
    if (get_word(rest, word)) {
        word = cut(word, 127);
        if (!str_to_addr_mask(word, item.pattern))
            config_error(strprintf("%s incorrect address : `%s'\n", P(position), P(word)));
    }
    list.add(tag, std::move(item));
}

// A leading "#dir" word (FILES, FILEAGE): true when one was taken off `rest`;
// "#" alone is the flag directory.
bool take_directory(const Config& cfg, std::string& rest, std::string& dir,
                    const std::string& position, const char* suffix) {
    // Without a leading "#" nothing is taken off `rest`, and its first word stays a file name.
    if (rest.empty() || rest[0] != '#') return false;
    std::string word;
    get_word(rest, word);
    if (word == "#") {
        dir = cfg.settings.flag_dir;
        return true;
    }
    dir = word.substr(1);
    // The callers put file words straight behind `dir`, so it needs its trailing slash by the time
    // this returns.
    if (!check_dir(dir))
        config_error(strprintf("%s path doesn't exist : `%s'%s", P(position), P(dir), suffix));
    return true;
}

}  // namespace



Addr any_address() {
    Addr a;
    a.zone = a.net = a.node = a.point = kAddrAny;
    return a;
}

// The part after the colon is minutes, not hours: "2:30" is 2 * 86400 + 30 * 60 = 174600 seconds
// and ":90" is 5400. An empty part beside a colon counts as 0.
std::int32_t parse_age(const std::string& text) {
    long long days = 0, mins = 0;
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        if (!is_number(text)) return -1;
        days = parse_number_wide(text);
    } else {
        std::string d = text.substr(0, colon), m = text.substr(colon + 1);
        if (!d.empty()) {
            if (!is_number(d)) return -1;
            days = parse_number_wide(d);
        }
        if (!m.empty()) {
            if (!is_number(m)) return -1;
            mins = parse_number_wide(m);
        }
    }
    // An age past 32 bits would wrap into a much shorter one.
    long long v = days * 86400 + mins * 60;
    // The largest whole number of days that fits is 24855, or 2147472000 seconds; 24856 is
    // refused.
    if (v > INT32_MAX || v < INT32_MIN) return -1;
    return static_cast<std::int32_t>(v);
}

// "24.12.98" gives day 24, month 11, year 98. When false is returned, `day` and `month` may
// already have been written, so the caller must not use them.
bool parse_date_mask(const std::string& text, std::int32_t& day, std::int32_t& month,
                     std::int32_t& year) {
    std::size_t d1 = text.find('.');
    if (d1 == std::string::npos) return false;
    std::size_t d2 = text.find('.', d1 + 1);
    if (d2 == std::string::npos) return false;
    std::string ds = text.substr(0, d1), ms = text.substr(d1 + 1, d2 - d1 - 1),
                ys = text.substr(d2 + 1);
    // "*" for any day or month, else a number in range (months count from 0).
    auto field = [](const std::string& f, long long hi, long long offset, std::int32_t& out) {
        if (f == "*") {
            out = kDateAny;
            return true;
        }
        if (!is_number(f)) return false;
        long long v = parse_number_wide(f);
        // The range is tested on the number as written, before the offset: month "12" passes the
        // limit 12 and is stored as 11. `kDateAny` lies outside both ranges and cannot be taken
        // for a real day or month.
        if (v < 1 || v > hi) return false;
        out = static_cast<std::int32_t>(v - offset);
        return true;
    };
    if (!field(ds, 31, 0, day) || !field(ms, 12, 1, month)) return false;
    if (ys == "*") {
        year = kDateAny;
    } else {
        if (!is_number(ys)) return false;
        long long v = parse_number_wide(ys);
        // Years count from 1900: 2024 becomes 124, 98 stays 98, and 24 is read as 2024 and also
        // becomes 124. The `else` matters: 1969 becomes 69 and must not have another 100 added.
        if (v > 1900) v -= 1900;
        else if (v >= 0 && v <= 69) v += 100;
        if (v > INT32_MAX || v < INT32_MIN) return false;
        year = static_cast<std::int32_t>(v);
    }
    return true;
}

// "Fri Mon" gives 6, 2 and five zeros, and returns 2. The order and repeated names are kept. On a
// wrong word the result is 0 although `days` may hold the names before it.
int parse_weekdays(const std::string& text, std::array<std::int32_t, 7>& days) {
    days.fill(0);
    std::string rest = text, word;
    int n = 0;
    // The count is tested before `get_word`, so an eighth word is never read and the array cannot
    // overrun.
    while (n < 7 && get_word(rest, word)) {
        int found = 0;
        for (int i = 0; i < 7; ++i)
            if (iequals(word, weekday_name(i))) found = i + 1;
        if (!found) return 0;
        days[n++] = found;
    }
    return n;
}

bool is_attribute_name(const std::string& word) {
    std::string name = (!word.empty() && word[0] == '!') ? word.substr(1) : word;
    // Each table has its own mark for an unknown name; the status table's is 32 bits wide, unlike
    // the 0xffff of the other two.
    return attr_from_name(name) != 0xffff || flag_from_name(name) != 0xffff ||
           iflag_from_name(name) != 0xffffffffu;
}

void def_data_attribute(Config& cfg, std::string& tag, const std::string& line,
                        const std::string& position) {
    begin_data_line(cfg, DT_ATTRIBUTE, tag, true, position);
    AttributeSet item;
    std::string rest = line, word;
    while (get_word(rest, word)) {
        // The cut counts a leading "!", and the name is checked in its cut form, so what is
        // checked is exactly what is stored. The words are kept as text, not as attribute values.
        word = cut(upper(word), kTagMax);
        if (!is_attribute_name(word))
            config_error(strprintf("%s incorrect attribute : `%s'\n", P(position), P(word)));
        item.words.push_back(word);
    }
    cfg.attribute.attribute.add(tag, std::move(item));
}

void def_data_messageage(Config& cfg, std::string& tag, const std::string& line,
                         const std::string& position) {
    // MESSAGEAGE and PROCESSAGE differ only in type number and list; a change to `age_line` alters
    // both.
    age_line(cfg, DT_MESSAGEAGE, cfg.attribute.messageage, tag, line, position);
}

void def_data_processage(Config& cfg, std::string& tag, const std::string& line,
                         const std::string& position) {
    age_line(cfg, DT_PROCESSAGE, cfg.attribute.processage, tag, line, position);
}

void def_data_fileage(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position) {
    begin_data_line(cfg, DT_FILEAGE, tag, true, position, false);
    FileAgeSet item;
    std::string rest = line, word;
    item.age = take_age(rest, position);
    std::string dir;
    // The result is not needed: without a "#" word `dir` stays empty and adds nothing in front of
    // the names. With "/in/" the word "a.pkt" is stored as "/in/a.pkt".
    take_directory(cfg, rest, dir, position, "");
    // Tested after the age and the directory are taken off, since only file words may be left now,
    // and at least one is required.
    if (rest.empty()) config_error(strprintf("%s no filename defined", P(position)));
    define_tag(cfg, DT_FILEAGE, tag, position);
    while (get_word(rest, word)) item.paths.push_back(dir + word);
    cfg.attribute.fileage.add(tag, std::move(item));
}

void def_data_messagelength(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position) {
    begin_data_line(cfg, DT_MESSAGELENGTH, tag, false, position);
    MessageLengthDef item;
    std::string rest = line, word;
    get_word(rest, word);
    if (!parse_size(word, item.length))
        config_error(strprintf("%s incorrect length (%s) for tagname %s", P(position), P(word),
                               P(tag)));
    item.pattern = any_address();
    // All of the remaining line is the address here, not just its next word as in `age_line`, so
    // extra words are judged as part of it.
    if (!rest.empty() && !str_to_addr_mask(rest, item.pattern))
        config_error(strprintf("%s incorrect address `%s' for tagname: `%s'\n", P(position),
                               P(rest), P(tag)));
    cfg.attribute.messagelength.add(tag, std::move(item));
}

void def_data_date(Config& cfg, std::string& tag, const std::string& line,
                   const std::string& position) {
    begin_data_line(cfg, DT_DATE, tag, false, position);
    DateDef item;
    std::string rest = line, word;
    get_word(rest, word);
    // Eight characters hold "24.12.98"; a four-digit year fits only beside a short day and month,
    // as in "1.1.2024".
    if (word.size() > 8 || !parse_date_mask(word, item.day, item.month, item.year))
        config_error(strprintf("%s incorrect date: `%s'", P(position), P(word)));
    // Weekdays are optional after a date; without them the array stays all zeros. Text that is
    // there must be valid.
    if (!rest.empty() && parse_weekdays(rest, item.weekdays) == 0)
        config_error(strprintf("%s incorrect day of week: `%s'", P(position), P(rest)));
    cfg.attribute.date.add(tag, std::move(item));
}

void def_data_dayofweek(Config& cfg, std::string& tag, const std::string& line,
                        const std::string& position) {
    begin_data_line(cfg, DT_DAYOFWEEK, tag, false, position);
    DayOfWeekDef item;
    // Here at least one weekday is required: an empty line also gives 0 and is an error.
    if (parse_weekdays(line, item.weekdays) == 0)
        config_error(strprintf("%s incorrect day of week: `%s'", P(position), P(line)));
    cfg.attribute.dayofweek.add(tag, std::move(item));
}

void def_data_files(Config& cfg, std::string& tag, const std::string& line,
                    const std::string& position) {
    begin_data_line(cfg, DT_FILES, tag, true, position);
    FilesSet item;
    std::string rest = line, word, dir;
    bool has_dir = take_directory(cfg, rest, dir, position, "\n");
    if (rest.empty()) config_error(strprintf("%s no filename defined\n", P(position)));
    while (get_word(rest, word)) {
        FilesEntry e;
        bool neg = !word.empty() && word[0] == '!';
        // Without a directory the word is stored as written, "!" included, and no expression is
        // compiled for it.
        if (!has_dir) {
            e.name = word;
        } else {
            // The "!" is moved in front of the directory so that it stays the first character:
            // "!a.pkt" with "/in/" becomes "!/in/a.pkt". The expression is made from the file word
            // alone, without "!" and directory, which is why the directory is kept separately.
            e.name = neg ? "!" + dir + word.substr(1) : dir + word;
            if (compile_data_regex(cfg, e.rx, neg ? word.substr(1) : word, word, position, "\n"))
                e.directory = dir;
        }
        // Only a plain name can be looked up on disk, so expressions and "!" words are left out. A
        // missing file is merely logged and the entry is still added.
        if (!e.rx.valid() && !neg && !find_name(e.name))
            write_log(4, "warning! DATA FILES: file `%s' doesn't exist\n", P(e.name));
        item.entries.push_back(std::move(e));
    }
    cfg.attribute.files.add(tag, std::move(item));
}

void def_data_path(Config& cfg, std::string& tag, const std::string& line,
                   const std::string& position) {
    begin_data_line(cfg, DT_PATH, tag, false, position);
    std::string path = line;
    unquote(path);
    // `check_dir` may rewrite its argument, so it gets a copy; `path` keeps the text as written
    // for the warning and the fallback.
    std::string tested = path;
    if (check_dir(tested)) {
        path = tested;
    } else {
        // A missing directory is no error here, unlike one given as a "#" word. "./new" is then
        // stored as "new/".
        write_log(0, "%s Warning! path doesn't exist : `%s'", P(position), P(path));
        // Stored in the normalised form all the same, so that a directory
        // created later is joined with its file names correctly.
        if (path.rfind("./", 0) == 0) path.erase(0, 2);
        if (!path.empty() && path.back() != '/') path += '/';
    }
    cfg.attribute.path.add(tag, PathDef{path});
}

}  // namespace qordep
