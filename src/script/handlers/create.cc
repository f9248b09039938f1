// CreateMail and ChangeMail.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/aka.h"
#include "base/end_run.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/path.h"
#include "base/text.h"
#include "area/area_dispatcher.h"
#include "message/compose.h"
#include "message/message.h"
#include "message/message_args.h"
#include "message/parse.h"
#include "script/handlers/move.h"
#include "script/handlers/readdress.h"
#include "script/frame.h"
#include "compose/message_args_parser.h"
#include "compose/copy.h"
#include "compose/kludge_filters.h"
#include "compose/new_mail.h"

namespace qordep::script {

// ---- CreateMail ----

void fn_CreateMail(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const char* name = call.row->msg_name;
    std::string tag = call.stripped(0);
    unquote(tag);
    expand_in_place(cfg, call.session().macros(), tag);
    // An empty tag, also one that became empty by unquoting or expansion, means the area of the
    // current message.
    if (tag.empty()) tag = areas.cur().area_tag;
    const int kind = get_area_type(cfg, tag);
    if (kind < 0) fatal(strprintf("%s unknown area `%s'\n", name, upper(tag).c_str()));

    MsgArgs args = new_mail_args();
    // The second script argument is the address alone. Written as an option, so that "2:5020/1"
    // becomes "-t 2:5020/1", it goes through the same parser as the options that start at argument
    // 2.
    const std::string to_arg = "-t " + call.args[1];
    apply_msg_args(call, 2, args, {to_arg});

    std::string system;
    if (const std::string* s = find_area_system(cfg, tag)) system = *s;
    Addr aka;
    // The AKA depends on the destination, so this must come after apply_msg_args has filled
    // args.dest.
    match_aka(cfg, system, args.dest, aka);
    if (args.dest.zone == kAddrAny)
        fatal(strprintf("%s To addr not defined: `%s'\n", name, to_arg.c_str()));
    auto [rec, text, echo, route, pkthdr] =
        compose_new_mail(args, aka, area_is_echo(cfg, kind, tag));

    // The new message is the current one while it is logged and its macros
    // expand; the old one comes back however the call ends.
    AreaDispatcher::StandIn stand_in(areas, rec);
    log_message_line(areas.msg(), areas.cur().msgnum);

    // Only mail outside echo areas is routed and gets a via line. The route works on rec, the via
    // line on text, and both must be done before add_msg stores them.
    if (!echo) {
        if (!route.empty())
            apply_route(cfg, areas, route, rec,
                        "set_route: `%s' is not valid ADDR, try block route\n");
        add_via_line(text, aka);
    }
    apply_invalidations(rec, text, 2, echo ? nullptr : "CreateMail: invalidate vias",
                        "CreateMail: invalidate kludges", areas.kind_traits(cfg, kind).plain_text);

    // The packet header is optional; add_msg gets a null pointer when the arguments gave none.
    const AddResult added =
        areas.add_msg(cfg, kind, tag, rec, text, pkthdr ? &*pkthdr : nullptr);
    ok_or_end_run(added.status);
    const int n = static_cast<int>(added.number);
    // A write can report no error and still give no message. Number 0 counts as failure too and
    // ends the run, so a script never receives the path of a mail that was not made.
    if (n == 0) {
        write_log(0, "error: CreateMail failed");
        fatal_silent();
    }
    if (areas.kind_traits(cfg, kind).numbered_base)
        write_log(1, "   %d created in %s\n", n, upper(tag).c_str());
    write_log(1, "   Mail created in area %s\n", tag.c_str());
    ++call.session().counters().msgs_written;
    call.set_str(added.path);
}

// ---- ChangeMail ----

void fn_ChangeMail(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    const std::string none = strprintf("%s no active message in memory", call.row->msg_name);
    if (!need_message(call, none.c_str())) return;
    const MsgRec& cur = areas.msg();
    MsgArgs args;
    // The arguments start out with the values of the current message, so whatever the script does
    // not pass stays as it was.
    args_from_record(cur, args);
    apply_msg_args(call, 0, args);

    // The changes are made on a new record and text. cur still refers to the old record, and the
    // comparisons below need its old addresses and flags, so nothing may be written back before
    // replace_current.
    auto [rec, text, new_flags, route, pkthdr] = compose_copy(cur, areas.state().text, args);

    const CurMsgState& area = areas.cur();
    const bool echo = area_is_echo(cfg, area.area_type, area.area_tag);
    if (echo) {
        strip_netmail_kludges(text);
        if (!addr_equal(rec.orig, cur.orig)) renew_msgid_origin(rec, text);
    } else {
        if (!route.empty())
            apply_route(cfg, areas, route, rec,
                        "set_route: `%s' is not valid ADDR, try block route\n");
        // This test follows apply_route, so a change the route makes to the addresses in rec also
        // leads to rewritten kludges.
        if (!addr_equal(rec.dest, cur.dest) || !addr_equal(rec.orig, cur.orig))
            rewrite_netmail_kludges(cfg, areas, rec, text);
    }
    // An echo message gets its flags kludge set each time, other mail only when the flags differ
    // from the old ones.
    if (echo || new_flags != cur.flags) set_flags_kludge(text, flags_to_str(new_flags));
    apply_invalidations(rec, text, 2, "ChangeMail: invalidate vias",
                        "ChangeMail: invalidate kludges", false);
    // From here on cur must not be used for the old values: the record it refers to has been
    // replaced, and rec and text have been moved from.
    areas.replace_current(std::move(rec), std::move(text));
    write_log(1, "   Message Changed");
    ++call.session().counters().msgs_written;
}

}  // namespace qordep::script
