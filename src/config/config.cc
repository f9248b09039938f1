/*
 * Reads the configuration file and its includes into a Config, and runs single keyword lines for
 * callers of def_keyword. Text is cut into pieces by read_file; handle_line removes comments,
 * expands macros and sends the result to an include, to the open data block or to the keyword
 * code, which tries the area keywords before parse_keyword. The reader's state passes through
 * includes, so a data block can span files. Lines take effect as they are met, so a setting such
 * as USEREGEXP governs the lines after it, not those before. Mistakes in a line mostly end the run
 * through fatal, which does not return.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/end_run.h"
#include "base/process.h"
#include "config/archivers.h"
#include "config/areas.h"
#include "config/data_blocks.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/path.h"
#include "base/recode.h"
#include "base/text.h"

namespace qordep {

namespace {

// Indexed by KeywordIndex: keyword_index returns the position of a name here as its KW_ value, so
// both lists must keep the same order. A name inserted in one of them alone would shift the
// meaning of the keywords after it.
const char* const kKeywords[KW_COUNT] = {
    "MAINADDRESS", "DATA", "#END#", "LOGFILE", "TEMPLATEPATH", "TIMEZONE", "SHARING", "DEBUG",
    "CHAT", "IGNOREBSY",
    "FLAGDIR", "TOUCHECHOMAIL", "USEREGEXP", "COMPRESSFILE", "LOGINCLUDE", "LOGEXCLUDE",
    "RXIGNORECASE", "TIMESTAMPPATH", "DUPEBASEPATH", "DUPESMAXOPEN", "DUPESMAXMSG", "ECHOAREA",
    "BADAREA", "LOCKFILE", "INTAB", "OUTTAB"};

// One outermost read and the reads of its includes share this state; the
// lines are handled into the Config being built.
struct ReaderState {
    ReaderState(Config& into, MacroSource& source) : cfg(into), macros(source) {}
    Config& cfg;
    MacroSource& macros;  // what the lines expand with
    // Set by open_block, cleared by #END#, and left alone at the end of an included file.
    bool in_block = false;
    // Tells a block that got at least one line from an empty one, which is fatal at its #END#.
    bool block_has_data = false;
    // The type as written after DATA, cut to 63 characters. It is looked up when a data line
    // arrives, so an unknown type is reported there and not at the DATA line.
    std::string block_type;
    std::string block_tag;
    // Files now being read, one inside the other: 1 in the outermost file, back to 0 when that
    // ends.
    int depth = 0;
    // Files started since the outermost read began, missing ones included. It does not go down
    // when an include ends, so it limits the total and not the nesting.
    int file_count = 0;
    // The current line after comment removal, macro expansion and trimming, kept for error
    // messages.
    std::string whole_line;
    std::string position;
};

// Declared ahead because handle_line calls read_file for an include, and read_file calls
// handle_line for its lines.
void read_file(ReaderState& rd, const std::string& home, const std::string& name);

[[noreturn]] void syntax_error(const std::string& position, const std::string& text) {
    fatal(strprintf("\a%s syntax: `%s'\n", position.c_str(), text.c_str()));
}

// ON/OFF or YES/NO, the whole argument compared without regard to case.
bool switch_value(const std::string& arg, const char* on, const char* off, bool& value) {
    if (iequals(arg, on)) {
        value = true;
        return true;
    }
    if (iequals(arg, off)) {
        value = false;
        return true;
    }
    // `value` is untouched here, which matters because callers pass the setting itself.
    return false;
}

// Home first (for a relative argument), then as written; the normalised
// directory, or nullopt with the candidate that was tried last.
bool directory_rule(const std::string& home, const std::string& arg, std::string& out) {
    if (!is_full_path(arg) && !home.empty()) {
        // Plain joining, which is why home must end in "/": "/q/" and "tpl" give "/q/tpl".
        std::string cand = home + arg;
        if (check_dir(cand) && !cand.empty()) {
            out = cand;
            return true;
        }
    }
    std::string cand = arg;
    bool ok = check_dir(cand);
    // Set on failure too, so that the caller's message can name the directory tried last.
    out = cand;
    return ok;
}

// Existence test home first, then as written: the name found, or nullopt
// after printing the system's text for the name tried last.
std::optional<std::string> find_config_file(const std::string& home, const std::string& name) {
    if (!is_full_path(name) && !home.empty() && is_regular_file(home + name)) return home + name;
    if (is_regular_file(name)) return name;
    // With errno at 0, perror would print the text for success; ENOENT makes it report a missing
    // file.
    if (errno == 0) errno = ENOENT;
    std::perror(name.c_str());
    return std::nullopt;
}

void handle_data_line(ReaderState& rd, const std::string& line) {
    Config& cfg = rd.cfg;
    write_log(5, "parse config, got data in datablock: `%s'\n", line.c_str());
    // Set before the type is looked up, so a line that is dropped for want of a handler still
    // counts. A block made up of such lines passes the empty-block test at #END#.
    rd.block_has_data = true;
    int type = find_datablock_type(rd.block_type);
    if (type < 0) {
        std::string msg = strprintf("%s unknown data type: `%s'\n", rd.position.c_str(),
                                    rd.block_type.c_str());
        write_log_text(0, msg);
        fatal("\a" + msg + "\n");
    }
    // A negative type has ended the run above, so the cast cannot wrap. The id serves directly as
    // the row number, which holds while the table's rows stand in id order.
    const DataType& dt = data_types()[std::size_t(type)];
    if (!dt.handler) {
        write_log(0, "config error: DATA %s not yet implemented, ignored\n", dt.name);
        return;
    }
    dt.handler(cfg, rd.block_tag, line, rd.position);
}

void open_block(ReaderState& rd, const std::string& arg) {
    const Config& cfg = rd.cfg;
    std::vector<std::string> words = split_words(arg);
    // Type and tag are both required; words after the second are ignored.
    if (words.size() < 2) syntax_error(rd.position, rd.whole_line);
    std::string type = cut(words[0], 63);
    std::string tag = cut(words[1], 19);
    // Tested after the cut to 19 characters, so two tags that differ only from the 20th on count
    // as the same. The test covers tags of every type: a tag already registered cannot be opened
    // again with DATA, even for its own type.
    if (!tag_is_free(cfg, tag))
        fatal(strprintf("\a%s %s, tag already defined: `%s'\n", rd.position.c_str(),
                        rd.whole_line.c_str(), tag.c_str()));
    rd.in_block = true;
    rd.block_has_data = false;
    rd.block_type = type;
    rd.block_tag = tag;
    write_log(5, "parse config, data type:`%s' tag:`%s'\n", type.c_str(), tag.c_str());
}

void handle_keyword_line(ReaderState& rd, const std::string& line) {
    Config& cfg = rd.cfg;
    std::string rest = line;
    std::string keyword;
    get_word(rest, keyword);
    write_log(5, "parse config, 1st arg:`%s' tail:`%s'\n", keyword.c_str(), rest.c_str());
    // Comes before the keyword is looked at, so every keyword needs an argument. A bare #END#
    // outside a block therefore gives this syntax error, and one with text behind it gets the "not
    // expected" message below.
    if (rest.empty()) syntax_error(rd.position, rd.whole_line);
    // The area keywords are the kinds' own, in the rows of the kind table.
    if (int kind = area_keyword_row(cfg, keyword); kind >= 0) {
        define_area_of(cfg, kind, rest, rd.position);
        return;
    }
    // An unknown name gives -1, which matches no case in parse_keyword. It comes back as false, as
    // TIMEZONE does, and both end in the "unknown keyword" error.
    int index = keyword_index(keyword);
    if (index == KW_DATA) {
        open_block(rd, rest);
        return;
    }
    if (index == KW_END)
        fatal(strprintf("\a%s not expected : `%s'\n", rd.position.c_str(), keyword.c_str()));
    if (!parse_keyword(cfg, index, rest, rd.position))
        fatal(strprintf("\a%s unknown keyword: `%s'\n", rd.position.c_str(), rd.whole_line.c_str()));
}

void handle_line(ReaderState& rd, std::string line, const std::string& home) {
    const Config& cfg = rd.cfg;
    // A ";" not preceded by a backslash starts a comment.
    for (std::size_t i = 0; i < line.size(); ++i) {
        // "a;b" becomes "a", while "a\;b" stays whole with its backslash. Just the one character
        // before the ";" is looked at.
        if (line[i] == ';' && (i == 0 || line[i - 1] != '\\')) {
            line.resize(i);
            break;
        }
    }
    if (line.empty()) return;
    // Expanded after the comment is cut, so a ";" inside a macro's value does not start a comment.
    // Expanded before the tests below, so an include name, a keyword or an #END# may come from a
    // macro.
    expand_in_place(cfg, rd.macros, line);
    trim_blanks(line);
    rd.whole_line = line;
    if (line.empty()) return;
    // Tested before in_block, so an include inside a data block supplies lines to that block
    // instead of being stored as data.
    if (line.size() >= 8 && iequals(line.substr(0, 8), "$include")) {
        std::string rest = line, word;
        get_word(rest, word);
        write_log(5, "including cfg file `%s'\n", rest.c_str());
        // The same home goes down to the included file: relative names are looked up from there,
        // not from the directory of the file that includes them.
        read_file(rd, home, rest);
        return;
    }
    if (rd.in_block) {
        // Inside a block just $include and #END# have a meaning of their own; a line that starts
        // with a keyword is data like the rest. `rest` is a scratch copy, so the handler gets the
        // line with its first word.
        std::string rest = line, word;
        get_word(rest, word);
        if (iequals(word, "#END#")) {
            if (!rd.block_has_data)
                fatal(strprintf("\a%s empty Data Block: `%s'\n", rd.position.c_str(),
                                rd.whole_line.c_str()));
            write_log(5, "parse config, got #End# for Data block\n");
            rd.in_block = false;
            return;
        }
        handle_data_line(rd, line);
        return;
    }
    handle_keyword_line(rd, line);
}

void end_of_file(ReaderState& rd) {
    --rd.depth;
    // Only the end of the outermost file demands a closed block. An include may open a block that
    // its includer closes, or close one that was opened before it.
    if (rd.in_block && rd.depth == 0)
        fatal(strprintf("\a%s expected `#END#', got: `%s'\n", rd.position.c_str(),
                        rd.whole_line.c_str()));
    if (!rd.in_block && rd.depth == 0) {
        rd.block_has_data = false;
        rd.file_count = 0;
    }
}

void read_file(ReaderState& rd, const std::string& home, const std::string& name) {
    ++rd.depth;
    ++rd.file_count;
    // The 300th file ends the run, so 299 can be read. This is what stops a file that includes
    // itself.
    if (rd.file_count >= 300) {
        write_log(0, "Stack overflow\n");
        std::printf("\n\a%s", "Stack overflow\n");
        fatal_silent();
    }
    // Without a match below home the name is used as written, relative to the working directory.
    std::string path = (!is_full_path(name) && is_regular_file(home + name)) ? home + name : name;
    std::optional<std::string> content;
    if (is_regular_file(path)) content = read_text_file(path);
    if (!content) {
        // Nothing is logged while the configuration is read at start-up:
        // standard error, where configuration errors go, is the only place
        // a mistyped -c name or $include can be seen.
        std::fprintf(stderr, "config file `%s' not found, rely on defaults\n", name.c_str());
        std::fflush(stderr);
        write_log(1, "config file `%s' not found, rely on defaults\n", name.c_str());
        // A missing file must also go through end_of_file, because depth was raised on entry.
        // Without it the outermost file would end at depth 1 and an unclosed block would go
        // unnoticed.
        end_of_file(rd);
        return;
    }
    if (rd.cfg.settings.chat) std::printf("reading configuration file `%s'\n", name.c_str());
    int line_no = 0;
    std::size_t pos = 0;
    const std::string& text = *content;
    while (pos < text.size()) {
        // Pieces of at most 254 characters, up to and including a line end.
        std::size_t end = text.find('\n', pos);
        std::size_t len = (end == std::string::npos ? text.size() : end + 1) - pos;
        // A line of 300 characters plus its line end makes pieces of 254 and 47. Each is handled
        // as a line of its own and raises line_no, so later positions in that file are one higher
        // than an editor shows.
        if (len > 254) len = 254;
        std::string piece = text.substr(pos, len);
        pos += len;
        ++line_no;
        // The size includes the line end, so a line with a single character before its "\n" is
        // skipped as well.
        if (piece.size() <= 2) continue;
        strip_eol(piece);
        if (piece.empty()) continue;
        // Must be set before handle_line, since the errors raised below it take their place from
        // rd.position.
        rd.position = position_text(path, line_no);
        handle_line(rd, piece, home);
    }
    end_of_file(rd);
}

}  // namespace


std::string position_text(const std::string& path, int line) {
    return strprintf("%s -- line #%d,", path.c_str(), line);
}

std::unique_ptr<Config> load_config(MacroSource& macros, const std::string& home,
                                    const std::string& name, std::vector<KindConfigRow> kinds,
                                    bool sharing) {
    auto c = std::make_unique<Config>();
    // Must come before the read: the area keywords are looked up in these rows, and without them
    // such lines would not be recognised.
    c->areas = AreaTable(std::move(kinds));
    // Puts the log back to the new Config's default level, so that a level left by an earlier
    // Config does not last until a DEBUG line.
    log_state().level = c->settings.debug_level;
    // Set before the read, so a SHARING line in the file overrides the value carried over.
    c->settings.sharing = sharing;
    read_config(macros, *c, home, name);
    return c;
}

void read_config(MacroSource& macros, Config& into, const std::string& home,
                 const std::string& name) {
    // The keyword code takes home from the Config, while read_file gets it as an argument; both
    // must be the same.
    into.home = home;
    ReaderState rd(into, macros);
    read_file(rd, home, name);
}

void release_config_data(Config& c) {
    // Whatever is to survive is moved into this fresh Config, which is then swapped in; the old
    // contents die with `rest` on return. A new member of Config is dropped here unless a line is
    // added to move it.
    Config rest;
    rest.settings = std::move(c.settings);
    rest.settings.dupebase_path.reset();
    rest.settings.timestamp_path.reset();
    rest.recode = std::move(c.recode);
    rest.home = std::move(c.home);
    rest.lock_file = std::move(c.lock_file);
    // A new table from the same rows: the kinds stay known and the areas defined so far go.
    rest.areas = AreaTable(c.areas.rows());
    std::swap(c, rest);
}

int keyword_index(const std::string& name) {
    for (int i = 0; i < KW_COUNT; ++i)
        if (iequals(name, kKeywords[i])) return i;
    return -1;
}

bool def_keyword(Config& cfg, const std::string& name, std::string arg,
                 const std::string& position) {
    const int kind = area_keyword_row(cfg, name);
    int index = keyword_index(name);
    // False before anything has changed, so the caller can treat the name as no keyword.
    if (kind < 0 && index < 0) return false;
    // A script's value is cut like a configuration line.
    if (arg.size() > 254) arg.resize(254);
    // Area keywords first, as in handle_keyword_line. Unlike there, no comment is cut, no macro
    // expanded and no empty argument refused, so parse_keyword can receive an empty `arg` by this
    // way.
    if (kind >= 0) {
        define_area_of(cfg, kind, arg, position);
        return true;
    }
    return parse_keyword(cfg, index, arg, position);
}

namespace {

// MainAddress: the address and, as a second word or after its "@", the
// domain, which is required.
void set_main_address(Settings& s, const std::string& arg, const std::string& position) {
    std::string rest = arg, first, second;
    get_word(rest, first);
    get_word(rest, second);
    std::string text = cut(first, 63);
    // "1:2/3 net" becomes "1:2/3@net", the same text as when the domain is written directly behind
    // the address.
    if (!second.empty()) text += "@" + cut(second, 62);
    Addr a;
    if (!str_to_addr(text, a)) syntax_error(position, arg);
    if (a.domain.empty()) fatal("\ayou MUST specify domain for MainAddress\n");
    // Assigned last, from a local, so a refused address does not reach the settings.
    s.main_address = a;
    write_log(4, "parse config, got MainAddress: `%s'\n", text.c_str());
}

// The keywords that switch a setting on or off; false for any other.
bool parse_switch_keyword(Settings& s, int index, const std::string& arg,
                          const std::string& position) {
    // The accepted words differ: SHARING, TOUCHECHOMAIL and USEREGEXP take YES or NO, the other
    // three ON or OFF. "CHAT YES" is therefore fatal.
    switch (index) {
    case KW_SHARING:
        if (!switch_value(arg, "YES", "NO", s.sharing)) syntax_error(position, arg);
        write_log(5, "parse config, got sharing: `%s'\n", arg.c_str());
        return true;
    case KW_CHAT:
        if (!switch_value(arg, "ON", "OFF", s.chat)) syntax_error(position, arg);
        write_log(5, "parse config, got chat: `%s'\n", arg.c_str());
        return true;
    case KW_IGNOREBSY:
        if (!switch_value(arg, "ON", "OFF", s.ignore_bsy))
            fatal(strprintf("\a%s syntax: `%s' (On/Off required)\n", position.c_str(), arg.c_str()));
        write_log(5, "parse config, got ignoreBSY: `%s'\n", arg.c_str());
        return true;
    case KW_TOUCHECHOMAIL:
        if (!switch_value(arg, "YES", "NO", s.touch_echomail))
            fatal(strprintf("\a%s syntax: `%s' (Yes/No required)\n", position.c_str(), arg.c_str()));
        write_log(5, "parse config, got TouchEchomail: `%s'\n", arg.c_str());
        return true;
    case KW_USEREGEXP:
        if (!switch_value(arg, "YES", "NO", s.use_regexp))
            fatal(strprintf("\a%s syntax: `%s' (Yes/No required)\n", position.c_str(), arg.c_str()));
        write_log(5, "parse config, got UseRegExp: `%s'\n", arg.c_str());
        return true;
    case KW_RXIGNORECASE:
        if (!switch_value(arg, "ON", "OFF", s.rx_ignore_case))
            fatal(strprintf("\a%s syntax: `%s' (On/Off required)\n", position.c_str(), arg.c_str()));
        write_log(5, "parse config, got rxIgnoreCase: `%s'\n", arg.c_str());
        return true;
    default:
        return false;
    }
}

// The keywords that name a directory, found below the home first; one that
// is not found is fatal. False for any other keyword.
bool parse_directory_keyword(Settings& s, const std::string& home, int index,
                             const std::string& arg, const std::string& position) {
    // `err` is a format with two %s, the position and then the directory tried last, and has to
    // keep that order.
    auto dir_keyword = [&](const char* err, std::string& out) {
        std::string value;
        if (!directory_rule(home, arg, value))
            fatal(strprintf(err, position.c_str(), value.c_str()));
        out = value;
    };
    switch (index) {
    case KW_TEMPLATEPATH:
        dir_keyword("\a%s template path not found : `%s'\n", s.template_path);
        write_log(5, "parse config, got template path: `%s'\n", s.template_path.c_str());
        return true;
    case KW_FLAGDIR:
        dir_keyword("\a%s flag directory not found : `%s'\n", s.flag_dir);
        write_log(5, "parse config, got flag dir: `%s'\n", s.flag_dir.c_str());
        return true;
    case KW_TIMESTAMPPATH: {
        // The setting is an optional, which dir_keyword cannot fill, so the path goes through a
        // local and an unset path stays distinct from a set one.
        std::string value;
        dir_keyword("\a%s timestamp path not found : `%s'\n", value);
        s.timestamp_path = value;
        return true;
    }
    case KW_DUPEBASEPATH: {
        std::string value;
        dir_keyword("\a%s path not found : `%s'\n", value);
        s.dupebase_path = value;
        return true;
    }
    default:
        return false;
    }
}

// The keywords that name a file to read (archivers, recoding tables), found
// below the home first; one that is not found or cannot be read is fatal.
// False for any other keyword.
bool parse_file_keyword(Config& c, int index, const std::string& arg,
                        const std::string& position) {
    const std::string& home = c.home;
    switch (index) {
    case KW_COMPRESSFILE: {
        std::optional<std::string> found = find_config_file(home, arg);
        if (!found)
            fatal(strprintf("\a%s can't find compress file : `%s'\n", position.c_str(), arg.c_str()));
        c.settings.compress_file = *found;
        if (!read_compress_cfg(c.archivers, *found))
            fatal(strprintf("\a%s error processing compress file : `%s'\n", position.c_str(),
                            found->c_str()));
        return true;
    }
    case KW_INTAB:
    case KW_OUTTAB: {
        std::optional<std::string> found = find_config_file(home, arg);
        if (!found)
            fatal(strprintf(index == KW_INTAB ? "\a%s can't find intab file : `%s'\n"
                                              : "\a%s can't find outtab file : `%s'\n",
                            position.c_str(), arg.c_str()));
        RecodeState& r = c.recode;
        (index == KW_INTAB ? r.intab_name : r.outtab_name) = *found;
        // Tables are loaded at start-up; a keyword run later loads at once.
        std::optional<RecodeTable>& t = index == KW_INTAB ? r.intab : r.outtab;
        // Empty while the start-up read runs, so then just the name is stored.
        if (t) {
            // Starts again from the identity, so that nothing of the previous table shows through
            // where the new file gives no entry.
            t = identity_table();
            load_recode_table(*t, *found);
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

bool parse_keyword(Config& cfg, int index, std::string arg, const std::string& position) {
    Config& c = cfg;
    Settings& s = c.settings;
    const std::string& home = c.home;
    // The three helpers and the switch below handle separate sets of indexes, and each helper
    // returns false for an index that is not its own. True means the keyword was handled; a bad
    // argument does not come back as false.
    if (parse_switch_keyword(s, index, arg, position)) return true;
    if (parse_directory_keyword(s, home, index, arg, position)) return true;
    if (parse_file_keyword(c, index, arg, position)) return true;
    switch (index) {
    case KW_MAINADDRESS:
        set_main_address(s, arg, position);
        return true;
    // Unlike the directory and table keywords, this does not look for the file: a relative name is
    // simply placed below home.
    case KW_LOGFILE: {
        // Nothing is logged while the configuration is read (the lock is not
        // held yet); DefKeyWord closes the log in use with its run-time line.
        log_state().logfile_name = is_full_path(arg) ? arg : home + arg;
        return true;
    }
    case KW_DEBUG:
        s.debug_level = parse_int(arg);
        // The log keeps its own copy of the level, so both must change together. The new level
        // already applies to the message on the next line.
        log_state().level = s.debug_level;
        write_log(5, "parse config, got debuglevel: `%s'\n", arg.c_str());
        return true;
    case KW_LOGINCLUDE:
        // Receives the regular-expression switches as they stand now, so USEREGEXP and
        // RXIGNORECASE must come earlier in the file to affect this pattern.
        ok_or_end_run(add_log_include(arg, position, s.use_regexp, s.rx_ignore_case));
        return true;
    case KW_LOGEXCLUDE:
        ok_or_end_run(add_log_exclude(arg, position, s.use_regexp));
        return true;
    case KW_DUPESMAXOPEN:
        // A value of 0 leaves the setting as it was, for example at its default of 15; DUPESMAXMSG
        // below does the same with its 100.
        if (int v = parse_int(arg)) s.dupes_max_open = v;
        return true;
    case KW_DUPESMAXMSG:
        if (int v = parse_int(arg)) s.dupes_max_msg = v;
        return true;
    case KW_ECHOAREA:
    case KW_BADAREA:
        if (!def_echo(cfg, arg, index == KW_BADAREA, position))
            fatal(strprintf("\a%s error defining echoarea\n", position.c_str()));
        return true;
    case KW_LOCKFILE:
        // The lock already taken stays the one removed at the end of the run.
        c.lock_file = cut(arg, 255);
        return true;
    default:
        return false;  // DATA, #END#, TIMEZONE and unknown indexes
    }
}

}  // namespace qordep
