// CreateFile, KillFile, WriteString, ExpandMacro, Renumber and rxSearch: file
// and text services for scripts.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "area/area_dispatcher.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/text.h"
#include "message/message.h"
#include "script/frame.h"
#include "compose/script_arrays.h"

namespace qordep::script {

namespace {

// The first word of a file-list argument, when it is a prefix of "@files"
// ("@", "@FILES"), marks the rest as the file names themselves.
bool is_direct_files(const std::string& arg, std::string& rest) {
    std::string line = arg;
    std::string word;
    get_word(line, word);
    if (word.size() > 6 || !istarts_with("@files", word)) return false;
    rest = line;
    return true;
}

// Every blank-separated word, however many.
std::vector<std::string> all_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The file names of a FILES block in block order, "!" names left out, each
// expanded by the in-place engine.
std::vector<std::string> block_files(const Config& cfg, MacroSource& macros,
                                     const Block<FilesSet>& block) {
    std::vector<std::string> names;
    for (const FilesSet& line : block.items)
        for (const FilesEntry& entry : line.entries) {
            if (!entry.name.empty() && entry.name[0] == '!') continue;
            std::string name = entry.name;
            expand_in_place(cfg, macros, name);
            names.push_back(std::move(name));
        }
    return names;
}

// The files a CreateFile or KillFile argument names: after "@files" the
// words themselves (`direct`), else the names of the FILES block. The
// texts are the caller's: its level-4 line for a direct list and its fatal
// text for an unknown block (each with one %s).
std::vector<std::string> file_list_of(const Call& call, const std::string& arg,
                                      const char* direct_log, const char* no_block, bool& direct) {
    Config& cfg = call.session().config();
    std::string rest;
    direct = is_direct_files(arg, rest);
    if (direct) {
        if (rest.empty()) fatal(strprintf("%s syntax: `%s'\n", call.row->msg_name, arg.c_str()));
        write_log(4, direct_log, rest.c_str());
        return all_words(rest);
    }
    const auto* block = cfg.attribute.files.find(arg);
    if (block == nullptr) fatal(strprintf(no_block, arg.c_str()));
    return block_files(cfg, call.session().macros(), *block);
}

bool create_empty(const std::string& name) {
    return static_cast<bool>(open_fd(creation_name(name), O_RDWR | O_CREAT | O_TRUNC, 0666));
}

std::string text_engine(const Config& cfg, MacroSource& macros, std::string s) {
    trim_blanks(s);
    expand_text(cfg, macros, s);
    return s;
}

// The log texts of a function that acts on each file its argument names.
struct EachFileTexts {
    const char* expanded;     // the argument after all expansions
    const char* direct;       // a file spec given directly
    const char* no_such;      // an unknown <Data Files> block
    const char* done;         // one file done
    const char* done_direct;  // one file done, of a spec given directly
    const char* failed;       // one file failed
};

constexpr EachFileTexts kCreateTexts = {
    "CreateFile: blockname or filespecs to create after all expansions: `%s'\n",
    "createfile: got filespec directly: `%s'\n",
    "create_file: no such <Data Files> : `%s'\n",
    "CreateFile: file `%s' created OK\n",
    "CreatelFile: file `%s' created OK\n",
    "CreateFile: error creating  file `%s'\n",
};
constexpr EachFileTexts kKillTexts = {
    "kill_file: blockname or filespecs to kill after all expansions: `%s'\n",
    "kill_file: got filespec directly: `%s'\n",
    "kill_file error:  no such <Data Files> : `%s'\n",
    "kill_file: file `%s' deleted Ok\n",
    "kill_file: file `%s' deleted Ok\n",
    "kill_file: error deleting  file `%s'\n",
};

// Acts on each file the argument names; the result is 1 when every one
// succeeded.
void each_file(Call& call, const EachFileTexts& t, bool (*act)(const std::string& name)) {
    const std::string arg = call.stripped_expanded(0);
    write_log(4, t.expanded, arg.c_str());
    bool direct = false;
    const std::vector<std::string> names = file_list_of(call, arg, t.direct, t.no_such, direct);
    int result = 1;
    for (const std::string& name : names) {
        if (act(name)) {
            write_log(2, direct ? t.done_direct : t.done, name.c_str());
        } else {
            write_log(2, t.failed, name.c_str());
            result = 0;
        }
    }
    call.set_int(result);
}

// A name that only matches case-blind is left alone: deleting is done on
// the exact name only.
bool delete_exact(const std::string& name) { return ::unlink(name.c_str()) == 0; }

}  // namespace

void fn_CreateFile(Call& call) { each_file(call, kCreateTexts, create_empty); }

void fn_KillFile(Call& call) { each_file(call, kKillTexts, delete_exact); }

void fn_WriteString(Call& call) {
    Config& cfg = call.session().config();
    const char* fname = call.row->msg_name;
    const std::string arg = text_engine(cfg, call.session().macros(), call.args[0]);
    std::optional<std::string> text;
    if (call.count() > 1) {
        std::string t = trimmed(call.args[1]);
        unquote(t);
        expand_text(cfg, call.session().macros(), t);
        text = t;
    }

    std::string file;
    std::string rest;
    if (is_direct_files(arg, rest)) {
        if (rest.empty()) fatal(strprintf("%s syntax: `%s'\n", fname, arg.c_str()));
        file = rest;
    } else {
        const auto* block = cfg.attribute.files.find(arg);
        if (block == nullptr || block->items.empty() || block->items.front().entries.empty())
            fatal(strprintf("select, no such <Data Files> : `%s'\n", arg.c_str()));
        file = block->items.front().entries.front().name;
    }

    // The whole piece is built first and written in one go, so that nothing
    // half is appended when the text cannot be made.
    std::string data;
    if (!text) {
        data = "\r\n";
    } else if (text->size() > 1 && text->back() == '.' && text->front() != '.') {
        const TextLines nodes =
            array_text_lines(cfg, call.session().macros(), call.array_lookup, *text);
        for (const std::string& node : nodes) {
            data += node;
            if (!node.empty() && node.back() == '\r') data += '\n';
        }
    } else if (!text->empty() && text->back() == '\\') {
        data = text->substr(0, text->size() - 1);
    } else {
        data = *text + "\r\n";
    }

    const std::string target = creation_name(file);
    UniqueFd fd = open_fd(target, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!fd) {
        std::perror(file.c_str());
        fatal(strprintf("%s can`t open file `%s'\n", fname, file.c_str()));
    }
    const bool ok = write_all(fd.get(), data);
    const bool closed = fd.close() == 0;
    if (!ok || !closed)
        write_log(0, "%s error writing file `%s' (%s)\n", fname, file.c_str(), std::strerror(errno));
    call.set_undef();
}

void fn_ExpandMacro(Call& call) {
    Config& cfg = call.session().config();
    std::string text = text_engine(cfg, call.session().macros(), call.args[0]);
    std::string value;
    if (expand_macro(cfg, call.session().macros(), text, value)) text = value;
    call.set_str(text);
}

void fn_rxSearch(Call& call) {
    Config& cfg = call.session().config();
    const char* fname = call.row->msg_name;
    std::string text = call.stripped_expanded(0);
    unquote(text);
    std::string pattern = call.stripped_expanded(1);
    unquote(pattern);
    bool icase = cfg.settings.rx_ignore_case;
    if (!pattern.empty() && pattern[0] == '~') {
        icase = true;
        pattern.erase(0, 1);
    }
    Regex rx;
    std::string error;
    if (!rx.compile(pattern, icase, &error))
        fatal(strprintf("\a%s regular expression syntax : `%s' (%s)", fname, pattern.c_str(),
                        error.c_str()));
    call.set_int(rx.search(text) ? 1 : 0);
}

namespace {

bool is_selected(const AreaDispatcher& areas, const std::string& tag) {
    const std::string& selected = areas.cur().area_tag;
    return !selected.empty() && iequals(selected, tag);
}

}  // namespace

void fn_Renumber(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const char* fname = call.row->msg_name;
    if (call.count() > 0) {
        const std::string tag = call.stripped_expanded(0);
        const int kind = get_area_type(cfg, tag);
        if (kind < 0) fatal(strprintf("%s unknown area `%s'\n", fname, tag.c_str()));
        if (is_selected(areas, tag)) {
            write_log(1, "%s Can't pack open area `%s'\n", fname, tag.c_str());
            return call.set_undef();
        }
        areas.area_kind(cfg, kind).renumber(cfg, *cfg.areas.list(kind).find(tag), fname, true);
        return call.set_undef();
    }
    const AreaTable& table = cfg.areas;
    for (std::size_t kind = 0; kind < table.rows().size(); ++kind) {
        if (!table.rows()[kind].traits->numbered_base) continue;
        for (const AreaDef& a : table.list(int(kind)))
            if (!is_selected(areas, a.tag))
                areas.area_kind(cfg, int(kind)).renumber(cfg, a, fname, false);
    }
    call.set_undef();
}

}  // namespace qordep::script
