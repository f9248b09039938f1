// Kill, Move, CopyArea, Bounce and SetAttribute: disposing of the current
// message, copying it into other areas, turning it into a reply, and
// changing its attribute bits.

#include "script/handlers/move.h"

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/aka.h"
#include "base/end_run.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/names.h"
#include "base/text.h"
#include "area/area_dispatcher.h"
#include "message/compose.h"
#include "message/line_buffers.h"
#include "message/message.h"
#include "message/message_args.h"
#include "message/parse.h"
#include "script/handlers/readdress.h"
#include "script/frame.h"
#include "compose/copy.h"
#include "compose/kludge_filters.h"
#include "compose/message_args_parser.h"
#include "compose/routing.h"

namespace qordep::script {

namespace {

// Script arguments become a MsgArgs, from which a new record and text are composed, given a route
// and matching kludges, and then either added to another area (Move, CopyArea) or put in place of
// the current message (Bounce). Move kills the original only after the add succeeded. SetAttribute
// edits the current record itself and marks it with ST_CHANGED when something really differs. Kill
// and Move let go of the current message whatever the outcome, while CopyArea and Bounce leave one
// in place for the handlers that follow.
constexpr std::size_t kMaxCallArgs = 10;

}  // namespace

// ---- shared steps ----

void apply_route(const Config& cfg, AreaDispatcher& areas, const std::string& route, MsgRec& rec,
                 const char* log_format) {
    Addr a;
    if (str_to_addr(route, a)) {
        rec.route_to = a;
        return;
    }
    write_log(4, log_format, route.c_str());
    route_by_block(cfg, areas, route, rec);
}

bool route_kept_in_file(const Config& cfg, AreaDispatcher& areas) {
    return areas.kind_traits(cfg, areas.cur().area_type).packet_file;
}

void route_by_block(const Config& cfg, AreaDispatcher& areas, const std::string& block,
                    MsgRec& rec) {
    // The record is compared by address, not by content: only the area's own current record can
    // need the mark. A freshly composed copy passed in by write_copy or Bounce is a different
    // object, so the flag is false for it.
    const bool current = &rec == &areas.msg();
    ok_or_end_run(qordep::route_by_block(cfg, block, rec, areas.state().vias,
                                         areas.selected_area_system(cfg),
                                         current && route_kept_in_file(cfg, areas)));
}

void apply_msg_args(const Call& call, std::size_t first, MsgArgs& args,
                    const std::vector<std::string>& leading) {
    Config& cfg = call.session().config();
    std::vector<std::string> strings = leading;
    // The limit counts from argument 0 of the call, not from `first`. With twelve arguments and
    // `first` at 1, arguments 1 to 9 are read, nine strings in all, and the rest are ignored.
    const std::size_t end = std::min(call.count(), kMaxCallArgs);
    for (std::size_t i = first; i < end; ++i) {
        std::string s = call.stripped(i);
        // Quotes come off before the expansion, so quotes that a macro brings in are not removed
        // here.
        unquote(s);
        expand_text(cfg, call.session().macros(), s);
        strings.push_back(std::move(s));
    }
    ok_or_end_run(parse_message_args(cfg, call.session().macros(), strings, call.row->msg_name,
                                     args, call.array_lookup));
}

// ---- Kill ----

void fn_Kill(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    // The result is set before the first early return, so that each path out of the handler leaves
    // one.
    call.set_undef();
    if (!need_message(call)) return;
    log_message_line(areas.msg(), areas.cur().msgnum);
    if (areas.kill_msg()) {
        write_log(1, "   Killed");
    } else {
        write_log(0, "error: Kill failed");
        areas.read_current_again();
    }
    areas.forget_current();
}

// ---- Move and CopyArea ----

namespace {

// The log texts in which Move and CopyArea differ; write_copy does the rest alike for both. Three
// of them are used as formats and must keep their arguments: `route_log` and `done` take one %s,
// `created` takes a %d and then a %s.
struct CopyTexts {
    const char* echo_kludges;
    const char* route_log;
    const char* net_kludges;
    const char* adjust_flags;  // nullptr: not logged
    const char* inv_vias;
    const char* inv_kludges;
    const char* created;
    const char* done;
};

const CopyTexts kMoveTexts = {
    "move: changing echomail kludges\n",
    "set_route: `%s' is not valid ADDR, try block route",
    "move: changing netmail kludges",
    nullptr,
    "move: invalidate vias\n",
    "move: invalidate kludges\n",
    "   %d created in %s\n",
    "   Moved to area %s\n",
};
const CopyTexts kCopyTexts = {
    "copyarea: changing echomail kludges",
    "set_route: `%s' is not valid ADDR, try block route\n",
    "copyarea: changing netmail kludges",
    "copyarea: adjust FLAGS kludge",
    "copyarea: invalidate vias",
    "copyarea: invalidate kludges",
    "   %d created in %s",
    "   Copied to area %s",
};

// The copy written into the target area `target` of `tag`; the add's
// result (0 on failure).
AddResult write_copy(Call& call, const CopyTexts& t, const std::string& tag,
                     const AreaRef& target) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const int kind = target.kind;
    const bool echo = target.def->echomail == 1;
    const MsgRec& cur = areas.msg();
    MsgArgs args;
    args_from_record(cur, args);
    // Attributes and flags of the original do not follow it into an echo area. They are cleared
    // before the script's arguments are applied; clearing them afterwards would also wipe out what
    // the script asked for.
    if (echo) {
        args.attr.attr = 0;
        args.attr.flags = 0;
    }
    // Argument 0 is the area tag, so the message arguments start at 1.
    apply_msg_args(call, 1, args);
    log_message_line(areas.msg(), areas.cur().msgnum);

    auto [rec, text, new_flags, route, pkthdr] = compose_copy(cur, areas.state().text, args);

    // An echo copy loses its netmail kludges and ignores any route; its message id is renewed only
    // when the origin address changed. A netmail copy is routed first, and its address kludges are
    // rewritten only when origin or destination differs from the original.
    if (echo) {
        strip_netmail_kludges(text);
        if (!addr_equal(rec.orig, cur.orig)) {
            write_log(4, "%s", t.echo_kludges);
            renew_msgid_origin(rec, text);
        }
    } else {
        if (!route.empty()) apply_route(cfg, areas, route, rec, t.route_log);
        if (!addr_equal(rec.dest, cur.dest) || !addr_equal(rec.orig, cur.orig)) {
            write_log(4, "%s", t.net_kludges);
            rewrite_netmail_kludges(cfg, areas, rec, text);
        }
    }
    // Echo copies get this step every time, because their flags were started from zero and the
    // text may still hold the original's. A netmail copy with the same flags as the original keeps
    // its text as it is.
    if (echo || new_flags != cur.flags) {
        if (t.adjust_flags) write_log(4, "%s", t.adjust_flags);
        set_flags_kludge(text, flags_to_str(new_flags));
    }
    apply_invalidations(rec, text, 2, t.inv_vias, t.inv_kludges,
                        areas.kind_traits(cfg, kind).plain_text);

    AddResult added = areas.add_msg(cfg, kind, tag, rec, text, pkthdr ? &*pkthdr : nullptr);
    // A bad status is dealt with here; an add that merely did not succeed goes back to the caller,
    // which must look at added.ok() before it relies on the copy.
    ok_or_end_run(added.status);
    if (added.ok()) {
        if (areas.kind_traits(cfg, kind).numbered_base && log_wanted(1))
            write_log(1, t.created, static_cast<int>(added.number), upper(tag).c_str());
        write_log(1, t.done, tag.c_str());
        ++call.session().counters().msgs_written;
    }
    drop_lines(text);
    return added;
}

// The current message of a packet or outbound file stays in it unchanged;
// when even that fails (no memory, logged), the run cannot go on without
// losing it.
void keep_in_its_file(const Config& cfg, AreaDispatcher& areas, RunCounters& counters) {
    areas.msg().status &= ~ST_CHANGED;
    if (value_or_end_run(areas.write_back_current(cfg, counters)) == 0) fatal_silent();
}

std::string target_tag(const Call& call) {
    Config& cfg = call.session().config();
    std::string tag = call.stripped(0);
    unquote(tag);
    expand_in_place(cfg, call.session().macros(), tag);
    return tag;
}

// A tag that matches no area is fatal, so callers get a reference with a valid `def`; write_copy
// reads it without a test of its own.
AreaRef target_area(const Call& call, const std::string& tag) {
    const AreaRef target = find_area(call.session().config(), tag);
    if (!target.def)
        fatal(strprintf("%s unknown area `%s'\n", call.row->msg_name, upper(tag).c_str()));
    return target;
}

}  // namespace

void fn_Move(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    const std::string tag = target_tag(call);
    const AreaRef target = target_area(call, tag);

    const AddResult added = write_copy(call, kMoveTexts, tag, target);
    // The original goes only once its copy is safely written.
    const bool ok = added.ok() && areas.kill_msg() != 0;
    // Two cases meet here. If the add failed, the kill was not tried and the original is
    // untouched; if the kill failed, added.ok() is still true, so the step that keeps the message
    // in its packet file is skipped.
    if (!ok) {
        write_log_text(0, strprintf("%s move failed\n", call.row->msg_name));
        note_write_failure();
        areas.read_current_again();
        // A message of a packet or outbound file that was not written
        // elsewhere stays in its file as it was read (it would be lost when
        // the file is rewritten without it).
        if (!added.ok() && areas.kind_traits(cfg, areas.cur().area_type).packet_file)
            keep_in_its_file(cfg, areas, call.session().counters());
    }
    areas.forget_current();
    // A failed move hands back no path: the script can tell that the
    // message did not move (when the kill failed, the copy exists and is
    // named in the log).
    call.set_str(ok ? added.path : std::string());
}

void fn_CopyArea(Call& call) {
    call.set_undef();
    if (!need_message(call)) return;
    const std::string tag = target_tag(call);
    const AreaRef target = target_area(call, tag);
    const AddResult added = write_copy(call, kCopyTexts, tag, target);
    if (!added.ok()) {
        write_log(0, "error: CopyArea failed");
        // Unlike Move, this does not forget the message: it is read afresh and stays current for
        // the rest of the script. The empty string set next tells the script that no copy was
        // made.
        call.session().areas().read_current_again();
        call.set_str(std::string());
        return;
    }
    call.set_str(added.path);
}

// ---- Bounce ----

void fn_Bounce(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    const std::string none = strprintf("%s no active message in memory", call.row->msg_name);
    if (!need_message(call, none.c_str())) return;
    const bool echo = areas.selected_area_is_echo(cfg);
    const MsgRec cur = areas.msg();

    // The reply's defaults come first and the script's arguments are applied on top, from argument
    // 0 on, since Bounce takes no area tag.
    MsgArgs args = bounce_args(cur, echo);
    apply_msg_args(call, 0, args);
    log_message_line(areas.msg(), areas.cur().msgnum);

    Addr aka;
    // Our address is matched against the sender of the original, within the SYSTEM block of the
    // selected area, because the reply goes back to that sender.
    match_aka(cfg, areas.selected_area_system(cfg), cur.orig, aka);
    auto [rec, text, route] = compose_bounce(cur, areas.state().text, args, aka, echo);

    if (echo)
        strip_netmail_kludges(text);
    else if (!route.empty())
        apply_route(cfg, areas, route, rec, "set_route: `%s' is not valid ADDR, try block route\n");
    apply_invalidations(rec, text, 2, "Bounce: invalidate vias", "Bounce: invalidate kludges",
                        false);
    // Everything before this works on local values, with the original still current. From here on
    // `rec` and `text` are moved from and must not be read again.
    areas.replace_current(std::move(rec), std::move(text));
    write_log(1, "   Bounced");
    ++call.session().counters().msgs_written;
}

// ---- SetAttribute ----

void fn_SetAttribute(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    const std::string arg = call.stripped_expanded(0);
    write_log(4, "SetAttribute: attrs string after all expansions: `%s'\n", arg.c_str());

    MsgRec& msg = areas.msg();
    // The words act on a working copy, so that the net effect can be compared with the record
    // afterwards. Setting a bit that is already set leaves both equal and does not count as a
    // change.
    AttrSet work{msg.attr, msg.flags, msg.status};
    bool drop = false;

    std::string rest = arg;
    std::string first;
    get_word(rest, first);
    // The keyword may be shortened: "@attr Pvt" applies the word "Pvt" directly. With any other
    // first word the whole argument, not just that word, is taken as a block name.
    if (!first.empty() && first.size() <= 10 && istarts_with("@attribute", first)) {
        write_log(4, "SetAttribute: set attribute directly: `%s'\n", rest.c_str());
        if (rest.empty()) fatal(strprintf("%s syntax: `%s'\n", name, arg.c_str()));
        for (const std::string& w : split_words(rest)) {
            if (iequals(w, "!Changed")) drop = true;
            ok_or_end_run(parse_attr_word(w, work));
        }
    } else {
        std::string block = arg;
        const bool inverted = !block.empty() && block[0] == '!';
        if (inverted) {
            block.erase(0, 1);
            write_log(4, "SetAttribute: set inversed block `%s'\n", block.c_str());
        }
        const Block<AttributeSet>* b = cfg.attribute.attribute.find(block);
        if (!b) fatal(strprintf("\a%s `block undefined : %s'\n", name, block.c_str()));
        for (const AttributeSet& line : b->items) {
            for (const std::string& w : line.words) {
                std::string word = w;
                // Inversion flips each word on its own: "Pvt" becomes "!Pvt" and "!Pvt" becomes
                // "Pvt". In an inverted block both "Changed" and "!Changed" ask for the drop.
                if (inverted) word = (word[0] == '!') ? word.substr(1) : "!" + word;
                if (iequals(word, "!Changed") || (inverted && iequals(word, "Changed")))
                    drop = true;
                ok_or_end_run(parse_attr_word(word, work));
            }
        }
    }

    // This must come before the record takes over the new flags, since the test compares against
    // the old ones.
    if (work.flags != msg.flags) set_flags_kludge(areas.state().text, flags_to_str(work.flags));
    const bool changed =
        work.attr != msg.attr || work.flags != msg.flags || work.status != msg.status;
    if (changed) {
        msg.attr = work.attr;
        msg.flags = work.flags;
        // A real difference sets the mark even if one of the words cleared it in the working copy,
        // so the drop below is still reached.
        msg.status = work.status | ST_CHANGED;
    }
    // The mark may also stem from an earlier change to this message. With no mark from either
    // source there is nothing to drop or to log.
    if (!(msg.status & ST_CHANGED)) return;
    if (drop) {
        msg.status &= ~ST_CHANGED;
        // In a packet or outbound file a message leaves the file unless the
        // write-back keeps it: there the message stays as it was read.
        if (!areas.kind_traits(cfg, areas.cur().area_type).packet_file)
            areas.forget_current();
        return;
    }
    // The message was marked earlier but this call altered nothing, so no second change is logged.
    if (!changed) return;
    log_message_line(areas.msg(), areas.cur().msgnum);
    // The names are taken before the invalidation step gets the record, so the log line shows the
    // attributes as this call set them.
    const std::string names = attr_to_str(msg.attr) + " " + flags_to_str(msg.flags) + " " +
                              iflags_to_str(msg.status);
    apply_invalidations(msg, areas.state().text, 4, "SetAttribute: invalidate vias",
                        "SetAttribute: invalidate kludges", false);
    write_log(1, "   Changed Attributes : %s", names.c_str());
}

}  // namespace qordep::script
