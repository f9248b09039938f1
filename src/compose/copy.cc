/*
 * Composes the record and text of a copied, remade or bounced message and leaves storing them to
 * the caller. args_from_record or bounce_args fills in the starting arguments, the script's own
 * may then change them, and compose_copy or compose_bounce builds the result.
 */
#include "compose/copy.h"

#include <cstdint>
#include <ctime>

#include "base/datetime.h"
#include "base/names.h"
#include "base/text.h"
#include "base/version.h"
#include "message/compose.h"
#include "message/line_buffers.h"
#include "message/parse.h"

namespace qordep {

void args_from_record(const MsgRec& m, MsgArgs& args) {
    args.orig = m.orig;
    args.dest = m.dest;
    args.from = m.from;
    args.to = m.to;
    args.subject = m.subject;
    args.attr.attr = m.attr;
    args.attr.flags = m.flags;
    args.attr.status = m.status;
}

CopyDraft compose_copy(const MsgRec& cur, const TextLines& cur_text, MsgArgs& args) {
    CopyDraft out;
    out.rec = build_msg_record(cur, args);
    out.flags = args.attr.flags;
    out.route = args.route;
    out.pkthdr = args.pkthdr;
    // Takes the origin from the finished record, not from the arguments, so the record has to be
    // built first.
    out.text = compose_text(copy_lines(cur_text), args, out.rec.orig);
    return out;
}

MsgArgs bounce_args(const MsgRec& cur, bool echo) {
    MsgArgs args;
    args.from = cut(strprintf("%s %s", kProgramName, version_text().c_str()), 35);
    args.to = cur.from;
    args.subject = cur.subject;
    args.attr.attr = static_cast<std::uint16_t>(ATTR_LOCAL | (echo ? 0 : ATTR_PRIVATE));
    return args;
}

BounceReply compose_bounce(const MsgRec& cur, const TextLines& cur_text, MsgArgs& args,
                           const Addr& aka, bool echo) {
    MsgRec base;
    base.dest = cur.orig;
    base.route_to = cur.orig;
    base.orig = aka;
    base.time = std::time(nullptr);
    base.date = now_to_fts_date();

    BounceReply out;
    MsgRec& rec = out.rec;
    rec = build_msg_record(base, args);
    // The reply goes back to the sender, from us, whatever -t and -f said.
    rec.dest = cur.orig;
    // Both addresses must be forced before make_kludges runs, because the kludges are built from
    // this record.
    rec.orig = aka;
    out.route = args.route;

    TextLines kludges = make_kludges(rec, echo);
    TextLines body = copy_bounce_text(cur_text);
    // Hidden before our own Via line is added at the end, so that the new line is not hidden with
    // the old ones.
    hide_via_lines(body);
    insert_lines(kludges, body, -1, false);
    out.text = compose_text(std::move(kludges), args, aka);
    add_via_line(out.text, aka);
    return out;
}

}  // namespace qordep
