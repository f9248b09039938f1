// Editing the text of the current message: DeleteLine, AddLine, AddHeader,
// AddIntl, SetMessageTime, KillKludge, SubstText, ZapText and
// InvalideTearOrig.

#include <ctime>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/path.h"
#include "base/text.h"
#include "config/text_blocks.h"
#include "message/message.h"
#include "script/handlers/create.h"
#include "script/frame.h"
#include "compose/script_arrays.h"

namespace qordep::script {

namespace {

constexpr char kSoh = '\x01';

// The node without its line end, and that line end (none, CR or CR LF).
struct SplitNode {
    std::string body;
    std::string ending;
};
SplitNode split_node(const std::string& node) {
    SplitNode s{node, std::string()};
    while (!s.body.empty() && (s.body.back() == '\r' || s.body.back() == '\n')) {
        s.ending.insert(s.ending.begin(), s.body.back());
        s.body.pop_back();
    }
    return s;
}

// A rewritten node: the new text with the node's own line end, split into
// further nodes when it no longer fits one, so that nothing is cut and no
// line is joined to the next.
TextLines refit_node(std::string body, const std::string& ending) {
    TextLines out;
    while (body.size() + ending.size() > kLineMax) {
        const std::size_t take = body.size() > kLineMax ? kLineMax : kLineMax - ending.size();
        out.push_back(body.substr(0, take));
        body.erase(0, take);
    }
    out.push_back(body + ending);
    return out;
}

// [first, last] of the logical line that starts at node i.
std::size_t logical_line_end(const TextLines& text, std::size_t i) {
    while (i + 1 < text.size() && !ends_logical_line(text[i])) ++i;
    return i;
}

void erase_nodes(TextLines& text, std::size_t first, std::size_t last) {
    text.erase(text.begin() + std::ptrdiff_t(first), text.begin() + std::ptrdiff_t(last + 1));
}

bool starts_kludge(const std::string& node) {
    return (!node.empty() && node[0] == kSoh) || node.compare(0, 7, "SEEN-BY") == 0;
}

void set_changed() { cur_msg().status |= ST_CHANGED; }

int line_number_arg(const Call& call, std::size_t i) {
    const std::string s = call.stripped(i);
    if (!is_number(s))
        fatal(strprintf("\a%s incorrect lineNo: `%s'\n", call.row->msg_name, s.c_str()));
    return parse_int(s);
}

bool match_text(const std::string& line, const std::string& pattern, bool relaxed) {
    if (relaxed) return pattern.empty() || ifind(line, pattern) != std::string::npos;
    return line == pattern;
}

}  // namespace

// ---- DeleteLine ----

void fn_DeleteLine(Call& call) {
    call.set_int(0);
    const char* name = call.row->msg_name;
    if (!has_current_message()) {
        write_log(2, "%s no active message in memory\n", name);
        return;
    }
    const std::string arg = call.stripped_expanded(0);
    TextLines& text = ms().text;

    std::string spec;
    bool by_number = false;
    int number = 0;
    if (arg.compare(0, 2, "-n") == 0) {
        const std::string digits = trimmed(arg.substr(2));
        // A number that does not fit the field is refused rather than cut
        // into another line's number.
        if (!is_number(digits) || digits.size() > 5)
            fatal(strprintf("%s syntax : `%s'\n", name, arg.c_str()));
        by_number = true;
        number = parse_int(digits);
    } else if (arg.compare(0, 2, "-s") == 0) {
        spec = trimmed(arg.substr(2));
        if (spec.empty()) fatal(strprintf("%s syntax : `%s'\n", name, arg.c_str()));
    } else if (is_number(arg) && arg[0] != '-') {
        by_number = true;
        number = parse_int(arg);
    } else {
        spec = arg;
    }

    if (by_number) {
        if (number == 0) number = 1;
        // A negative number names no line.
        const bool removed = number > 0 && delete_line(text, number, false);
        set_changed();
        call.set_int(removed ? 1 : 0);
        return;
    }

    bool relaxed = false, direct = false, all = false;
    std::size_t i = 0;
    for (; i < spec.size(); ++i) {
        const char c = spec[i];
        if (c == '~') relaxed = true;
        else if (c == '@') direct = true;
        else if (c == '+') all = true;
        else if (!is_blank(c)) break;
    }
    std::string target = spec.substr(i);
    unquote(target);
    if (target.empty()) fatal(strprintf("%s string to kill empty: `%s'\n", name, arg.c_str()));

    const Block<TextStringDef>* block = nullptr;
    if (!direct) {
        block = textstring_blocks().find(target);
        if (!block)
            fatal(strprintf("%s no such <Data TextString> : `%s'\n", name, target.c_str()));
    }
    auto matches = [&](const std::string& line) {
        if (direct) return match_text(line, target, relaxed);
        for (const TextStringDef& item : block->items) {
            if (item.rx.valid() ? item.rx.search(line) : match_text(line, item.pattern, relaxed))
                return true;
        }
        return false;
    };

    int result = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t last = logical_line_end(text, at);
        if (!matches(split_node(text[at]).body)) {
            at = last + 1;
            continue;
        }
        erase_nodes(text, at, last);
        set_changed();
        result = 1;
        if (!all) break;
    }
    call.set_int(result);
}

// ---- AddLine and AddHeader ----

void fn_AddLine(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    const std::string& arg = call.args[0];
    const int n = call.count() > 1 ? line_number_arg(call, 1) : 1;
    TextLines lines = (!arg.empty() && arg.back() == '.') ? array_text_lines(call.array_lookup, arg)
                                                          : string_to_lines(arg);
    insert_lines(ms().text, lines, n, false);
    set_changed();
}

void fn_AddHeader(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    std::string name = call.args[0];
    expand_in_place(name);
    if (file_part(name).find('.') == std::string::npos) name += ".tpl";
    int n = call.count() > 1 ? line_number_arg(call, 1) : 1;
    if (n == 0) n = 1;

    const std::string& dir = settings().template_path;
    std::vector<std::string> tries;
    // A full path never gets the home directory in front of it.
    if (!is_full_path(dir)) tries.push_back(app().home + dir + name);
    tries.push_back(dir + name);
    tries.push_back(name);
    for (const std::string& candidate : tries) {
        std::optional<std::string> found = find_name(candidate);
        if (!found || !is_regular_file(*found)) continue;
        TextLines lines = read_template(*found, call.array_lookup);
        insert_lines(ms().text, lines, n, false);
        set_changed();
        return;
    }
    write_log(0, "template file not found: `%s'\n", name.c_str());
}

// ---- AddIntl and SetMessageTime ----

void fn_AddIntl(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    MsgRec& msg = cur_msg();
    if (msg.status & ST_INTL) {
        write_log(3, "%s INTL already present (the attr set)\n", name);
        return;
    }
    TextLines& text = ms().text;
    for (const std::string& line : text) {
        if (!line.empty() && line[0] == kSoh && istarts_with(std::string_view(line).substr(1), "INTL")) {
            write_log(3, "%s error: INTL already present but the attribute NOT set ???\n", name);
            return;
        }
    }
    Addr dest = msg.dest, orig = msg.orig;
    dest.point = 0;
    orig.point = 0;
    text.insert(text.begin(),
                std::string(1, kSoh) + "INTL " + addr_to_str(dest) + " " + addr_to_str(orig) + "\r");
    log_message_line(cur_msg(), cur_area().msgnum);
    write_log(1, "   INTL added");
}

void fn_SetMessageTime(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    MsgRec& msg = cur_msg();
    if (call.count() == 0) msg.time = std::time(nullptr);
    msg.date = unix_to_fts_date(msg.time);
    log_message_line(cur_msg(), cur_area().msgnum);
    write_log(1, "   SetMessageTime: %s\n", msg.date.c_str());
    set_changed();
}

// ---- KillKludge ----

void fn_KillKludge(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    TextLines& text = ms().text;

    // A kludge is its whole logical line: a kludge longer than one node
    // goes with all its nodes.
    auto remove_kludges = [&](auto&& should_remove) {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t last = logical_line_end(text, at);
            if (starts_kludge(text[at]) && should_remove(text[at])) {
                erase_nodes(text, at, last);
                continue;
            }
            at = last + 1;
        }
    };

    if (call.count() == 0) {
        remove_kludges([](const std::string&) { return true; });
        set_changed();
        return;
    }

    const std::string arg = call.stripped_expanded(0);
    bool invert = false, relaxed = false, direct = false;
    std::size_t i = 0;
    for (;;) {
        while (i < arg.size() && is_blank(arg[i])) ++i;
        if (i >= arg.size()) break;
        bool* flag = arg[i] == '!' ? &invert : arg[i] == '~' ? &relaxed : arg[i] == '@' ? &direct
                                                                                       : nullptr;
        if (!flag) break;
        if (*flag) fatal(strprintf("%s syntax: `%s'\n", name, arg.c_str()));
        *flag = true;
        ++i;
    }
    std::string rest = arg.substr(i);
    std::string first;
    get_word(rest, first);

    std::vector<std::string> names;
    std::vector<const Regex*> patterns;
    if (direct) {
        write_log(4, "kill_kludge: direct kludge: `%s'\n", rest.c_str());
        if (rest.empty()) fatal(strprintf("%s syntax: `%s'\n", name, arg.c_str()));
        for (const std::string& w : split_words(rest))
            if (w[0] != '!') names.push_back(std::string(1, kSoh) + w);
    } else {
        const Block<KludgeSet>* block = kludge_blocks().find(first);
        if (!block)
            fatal(strprintf("%s kill_kludge error:  no such <Data Kludge> : `%s'\n", name,
                            first.c_str()));
        const bool as_rx = !block->items.empty() && !block->items.front().patterns.empty() &&
                           block->items.front().patterns.front().rx.valid();
        // Negative patterns name the kludges a selection must not have;
        // they never name kludges to remove.
        for (const KludgeSet& set : block->items)
            for (const KludgePattern& p : set.patterns) {
                if (!p.positive) continue;
                if (as_rx) {
                    if (p.rx.valid()) patterns.push_back(&p.rx);
                } else {
                    names.push_back(p.pattern);
                }
            }
    }

    remove_kludges([&](const std::string& node) {
        std::string word = split_node(node).body;
        word = word.substr(0, word.find(' '));
        bool matched = false;
        if (!patterns.empty()) {
            for (const Regex* rx : patterns)
                if (rx->search(word)) {
                    matched = true;
                    break;
                }
        } else {
            for (const std::string& n : names) {
                if (relaxed ? ifind(word, n) != std::string::npos : word == n) {
                    matched = true;
                    break;
                }
            }
        }
        if (matched == invert) return false;
        write_log(4, "kill_kludge: kill this kludge: `%s'\n", word.c_str());
        set_changed();
        return true;
    });
}

// ---- SubstText ----

namespace {

// Replaces the occurrences in one line; false when nothing matched.
bool subst_in_line(std::string rest, const std::string& pattern, const std::string& repl,
                   bool relaxed, bool all, std::string& out) {
    out.clear();
    bool changed = false;
    bool first = true;
    for (;;) {
        const bool hit = relaxed ? (pattern.empty() || ifind(rest, pattern) != std::string::npos)
                                 : rest == pattern;
        if (!hit || (!first && rest.empty())) break;
        if (first) write_log(4, "SubstText, `%s' found in `%s'\n", pattern.c_str(), rest.c_str());
        first = false;
        const std::size_t pos = relaxed ? ifind(rest, pattern) : 0;
        out += rest.substr(0, pos);
        out += repl;
        rest.erase(0, pos + pattern.size());
        changed = true;
        if (!all) break;
        // An empty occurrence moves on by one character, so that every
        // position is replaced once and the loop ends.
        if (pattern.empty()) {
            if (rest.empty()) break;
            out += rest[0];
            rest.erase(0, 1);
        }
    }
    if (!changed) return false;
    out += rest;
    write_log(4, "SubstText, new string:`%s'\n", out.c_str());
    return true;
}

bool subst_regex_in_line(std::string rest, const Regex& rx, const std::string& repl, bool all,
                         std::string& out) {
    out.clear();
    bool changed = false;
    std::size_t b = 0, e = 0;
    while (rx.find(rest, b, e)) {
        out += rest.substr(0, b);
        out += repl;
        changed = true;
        if (e == b) {
            // An empty match: the character after it is taken over as it is.
            if (e >= rest.size()) {
                rest.clear();
                break;
            }
            out += rest[e];
            ++e;
        }
        rest.erase(0, e);
        if (!all || rest.empty()) break;
    }
    if (!changed) return false;
    out += rest;
    return true;
}

// Applies one replacer to every node in turn; without `all` it stops after
// the first changed node.
template <typename Replacer>
bool subst_text(TextLines& text, bool all, Replacer&& replace) {
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i].empty()) {
            ++i;
            continue;
        }
        const SplitNode node = split_node(text[i]);
        std::string out;
        if (!replace(node.body, out)) {
            ++i;
            continue;
        }
        TextLines nodes = refit_node(std::move(out), node.ending);
        const std::size_t count = nodes.size();
        text.erase(text.begin() + std::ptrdiff_t(i));
        text.insert(text.begin() + std::ptrdiff_t(i), std::make_move_iterator(nodes.begin()),
                    std::make_move_iterator(nodes.end()));
        any = true;
        if (!all) break;
        i += count;
    }
    return any;
}

}  // namespace

void fn_SubstText(Call& call) {
    call.set_int(0);
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    std::string first = call.stripped_expanded(0);
    bool relaxed = false, all = false;
    std::size_t i = 0;
    while (i < first.size() && (first[i] == '~' || first[i] == '+')) {
        (first[i] == '~' ? relaxed : all) = true;
        ++i;
    }
    first.erase(0, i);
    TextLines& text = ms().text;
    bool any = false;

    auto plain = [&](const std::string& pattern, const std::string& repl) {
        return subst_text(text, all, [&](const std::string& body, std::string& out) {
            return subst_in_line(body, pattern, repl, relaxed, all, out);
        });
    };

    if (call.count() == 2) {
        std::string repl = call.args[1];
        expand_in_place(repl);
        trim_blanks(repl);
        unquote(repl);
        trim_blanks(first);
        unquote(first);
        any = plain(first, repl);
    } else {
        const Block<TextStringDef>* block = textstring_blocks().find(first);
        if (!block)
            fatal(strprintf("%s select, no such <Data TextString> : `%s'\n", name, first.c_str()));
        const auto& items = block->items;
        for (std::size_t k = 0; k < items.size(); k += 2) {
            const TextStringDef& pat = items[k];
            const std::string repl = k + 1 < items.size() ? items[k + 1].pattern : std::string();
            bool hit;
            if (pat.rx.valid())
                hit = subst_text(text, all, [&](const std::string& body, std::string& out) {
                    return subst_regex_in_line(body, pat.rx, repl, all, out);
                });
            else
                hit = plain(pat.pattern, repl);
            any = any || hit;
        }
    }
    if (any) set_changed();
    call.set_int(any ? 1 : 0);
}

// ---- ZapText and InvalideTearOrig ----

void fn_ZapText(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    TextLines& text = ms().text;
    TextLines kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t last = logical_line_end(text, at);
        // A kludge keeps all its nodes.
        if (starts_kludge(text[at]))
            for (std::size_t k = at; k <= last; ++k) kept.push_back(std::move(text[k]));
        at = last + 1;
    }
    text = std::move(kept);
    set_changed();
}

void fn_InvalideTearOrig(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    for (std::string& node : ms().text)
        if (is_origin_line(node) || is_tearline(node)) node[1] = '+';
}

}  // namespace qordep::script
