// Editing the text of the current message: DeleteLine, AddLine, AddHeader,
// AddIntl, SetMessageTime, KillKludge, SubstText, ZapText and
// InvalideTearOrig.

#include <ctime>
#include <string>
#include <vector>

#include "base/end_run.h"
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
#include "compose/templates.h"
#include "script/frame.h"
#include "compose/script_arrays.h"
#include "compose/text_edit.h"

namespace qordep::script {

namespace {

void set_changed(AreaDispatcher& areas) { areas.msg().status |= ST_CHANGED; }

// Reads argument i as a line number. Blanks are stripped but macros are not expanded, and anything
// that is not a number ends the run.
int line_number_arg(const Call& call, std::size_t i) {
    const std::string s = call.stripped(i);
    if (!is_number(s))
        fatal(strprintf("\a%s incorrect lineNo: `%s'\n", call.row->msg_name, s.c_str()));
    return parse_int(s);
}

}  // namespace

// ---- DeleteLine ----

void fn_DeleteLine(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_int(0);
    const char* name = call.row->msg_name;
    if (!areas.has_current_message()) {
        write_log(2, "%s no active message in memory\n", name);
        return;
    }
    const std::string arg = call.stripped_expanded(0);
    TextLines& text = areas.state().text;

    std::string spec;
    bool by_number = false;
    int number = 0;
    // Three forms are accepted: "-n 12" is a line number, "-s 12" is a search even though it looks
    // like a number, and without an option the argument is a number if it can be one. A bare "-5"
    // is therefore taken as a search.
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
        // Line numbers start at 1, and 0 is taken as the first line.
        if (number == 0) number = 1;
        // A negative number names no line.
        const bool removed = number > 0 && delete_line(text, number, false);
        set_changed(areas);
        call.set_int(removed ? 1 : 0);
        return;
    }

    bool relaxed = false, direct = false, all = false;
    std::size_t i = 0;
    // The flags may come in any order with blanks between them, and repeating one does no harm. "~
    // +@foo" sets all three and leaves "foo" as the target.
    for (; i < spec.size(); ++i) {
        const char c = spec[i];
        if (c == '~') relaxed = true;
        else if (c == '@') direct = true;
        else if (c == '+') all = true;
        else if (!is_blank(c)) break;
    }
    std::string target = spec.substr(i);
    // Quotes come off only after the flags are read, so a quoted target can begin with a flag
    // character: @"+x" searches for "+x". The empty test follows, so that a pair of quotes with
    // nothing inside is refused too.
    unquote(target);
    if (target.empty()) fatal(strprintf("%s string to kill empty: `%s'\n", name, arg.c_str()));

    // Without "@" the target is the name of a TextString block, which must exist. With "@" block
    // stays null and the target itself is the text to look for.
    const Block<TextStringDef>* block = nullptr;
    if (!direct) {
        block = cfg.text.textstring.find(target);
        if (!block)
            fatal(strprintf("%s no such <Data TextString> : `%s'\n", name, target.c_str()));
    }
    const bool removed = delete_matching_lines(
        text,
        [&](const std::string& line) { return text_string_matches(line, target, relaxed, block); },
        all);
    // The lines are edited in place, so the message is marked only when the search really removed
    // something.
    if (removed) set_changed(areas);
    call.set_int(removed ? 1 : 0);
}

// ---- AddLine and AddHeader ----

void fn_AddLine(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    const std::string& arg = call.args[0];
    const int n = call.count() > 1 ? line_number_arg(call, 1) : 1;
    // A trailing dot marks the name of a script array, whose elements become the lines: "Notes."
    // inserts the array Notes, while "Notes" inserts that word. The argument is used unstripped,
    // so a blank after the dot makes it plain text.
    TextLines lines = (!arg.empty() && arg.back() == '.')
                          ? array_text_lines(cfg, call.session().macros(), call.array_lookup, arg)
                          : string_to_lines(arg);
    insert_lines(areas.state().text, lines, n, false);
    set_changed(areas);
}

void fn_AddHeader(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    std::string name = call.args[0];
    expand_in_place(cfg, call.session().macros(), name);
    // Only the file part is searched for a dot, so one in a directory name does not count:
    // "my.dir/head" becomes "my.dir/head.tpl". Macros are expanded first and may supply the
    // extension.
    if (file_part(name).find('.') == std::string::npos) name += ".tpl";
    int n = call.count() > 1 ? line_number_arg(call, 1) : 1;
    if (n == 0) n = 1;

    // The parts are joined without a separator, so home and the template path must each bring
    // their own.
    const std::string& dir = cfg.settings.template_path;
    std::vector<std::string> tries;
    // A full path never gets the home directory in front of it.
    if (!is_full_path(dir)) tries.push_back(cfg.home + dir + name);
    tries.push_back(dir + name);
    tries.push_back(name);
    // The first candidate that is a regular file wins, and the name as given comes last. Once a
    // file is chosen, an error in reading it ends the run instead of moving on to the next
    // candidate.
    for (const std::string& candidate : tries) {
        std::optional<std::string> found = find_name(candidate);
        if (!found || !is_regular_file(*found)) continue;
        TextLines lines = value_or_end_run(
            read_template(cfg, call.session().macros(), *found, call.array_lookup));
        insert_lines(areas.state().text, lines, n, false);
        set_changed(areas);
        return;
    }
    // A missing template does not stop the script; the message stays as it was.
    write_log(0, "template file not found: `%s'\n", name.c_str());
}

// ---- AddIntl and SetMessageTime ----

void fn_AddIntl(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    MsgRec& msg = areas.msg();
    // The status bit and the text are both checked, since the text can hold an INTL line without
    // the bit being set. Either one prevents a second line.
    if (msg.status & ST_INTL) {
        write_log(3, "%s INTL already present (the attr set)\n", name);
        return;
    }
    TextLines& text = areas.state().text;
    if (has_intl_line(text)) {
        write_log(3, "%s error: INTL already present but the attribute NOT set ???\n", name);
        return;
    }
    // The destination goes before the origin, the order in which an INTL line names them.
    add_intl_line(text, msg.dest, msg.orig);
    log_message_line(areas.msg(), areas.cur().msgnum);
    write_log(1, "   INTL added");
}

void fn_SetMessageTime(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    MsgRec& msg = areas.msg();
    // Only a call without arguments takes the current time. With an argument msg.time is kept, and
    // just the date text is built from it again.
    if (call.count() == 0) msg.time = std::time(nullptr);
    msg.date = unix_to_fts_date(msg.time);
    log_message_line(areas.msg(), areas.cur().msgnum);
    write_log(1, "   SetMessageTime: %s\n", msg.date.c_str());
    set_changed(areas);
}

// ---- KillKludge ----

void fn_KillKludge(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    TextLines& text = areas.state().text;

    if (call.count() == 0) {
        kill_all_kludges(text);
        set_changed(areas);
        return;
    }

    const std::string arg = call.stripped_expanded(0);
    bool invert = false, relaxed = false, direct = false;
    std::size_t i = 0;
    for (;;) {
        while (i < arg.size() && is_blank(arg[i])) ++i;
        if (i >= arg.size()) break;
        // Each flag character leads to its own variable; the first other character ends the flags.
        // Unlike in DeleteLine, a repeated flag is a syntax error, so "!~" is accepted and "~~"
        // ends the run.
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

    // The rule gathers the flags and the kludges to match, and the text is not touched until
    // kill_kludges applies it. A wrong argument therefore ends the run before any line is removed.
    KludgeKill rule;
    rule.relaxed = relaxed;
    rule.invert = invert;
    if (direct) {
        write_log(4, "kill_kludge: direct kludge: `%s'\n", rest.c_str());
        if (rest.empty()) fatal(strprintf("%s syntax: `%s'\n", name, arg.c_str()));
        add_direct_kludges(rest, rule);
    } else {
        // The first word alone names the block.
        const Block<KludgeSet>* block = cfg.text.kludge.find(first);
        if (!block)
            fatal(strprintf("%s kill_kludge error:  no such <Data Kludge> : `%s'\n", name,
                            first.c_str()));
        add_block_kludges(*block, rule);
    }
    if (kill_kludges(text, rule)) set_changed(areas);
}

// ---- SubstText ----

void fn_SubstText(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_int(0);
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    std::string first = call.stripped_expanded(0);
    bool relaxed = false, all = false;
    std::size_t i = 0;
    // Flags must stand at the very start without blanks between them: "~+foo" sets both and leaves
    // "foo", whereas in "~ +foo" the blank ends the flags and only relaxed is set.
    while (i < first.size() && (first[i] == '~' || first[i] == '+')) {
        (first[i] == '~' ? relaxed : all) = true;
        ++i;
    }
    first.erase(0, i);
    TextLines& text = areas.state().text;
    bool any = false;

    // Two arguments are a search text and its replacement; a single one names a TextString block.
    if (call.count() == 2) {
        std::string repl = call.args[1];
        expand_in_place(cfg, call.session().macros(), repl);
        // Blanks are trimmed before the quotes come off, so quotes keep the blanks inside them: "
        // a " in quotes stays three characters long. Trimming after the macros also removes outer
        // blanks that they bring in.
        trim_blanks(repl);
        unquote(repl);
        trim_blanks(first);
        unquote(first);
        any = subst_plain(text, first, repl, relaxed, all);
    } else {
        const Block<TextStringDef>* block = cfg.text.textstring.find(first);
        if (!block)
            fatal(strprintf("%s select, no such <Data TextString> : `%s'\n", name, first.c_str()));
        any = subst_by_block(text, *block, relaxed, all);
    }
    // Both the mark and the result depend on a real replacement, so a search without a match
    // leaves the message unmarked and returns 0.
    if (any) set_changed(areas);
    call.set_int(any ? 1 : 0);
}

// ---- ZapText and InvalideTearOrig ----

void fn_ZapText(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    // The result is set before the check, so the script gets undef whether or not there is a
    // message to work on.
    call.set_undef();
    if (!need_message(call)) return;
    zap_text(areas.state().text);
    set_changed(areas);
}

void fn_InvalideTearOrig(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    invalidate_tear_origin(areas.state().text);
}

}  // namespace qordep::script
