// The JAM area operations behind the area dispatch.
#include "jam/register.h"

#include "core/app.h"
#include "core/area.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "jam/jam_base.h"
#include "jam/jam_pack.h"
#include "msgbase/area_ops.h"

namespace qordep {

namespace {

// Connects the JAM base functions to the general area dispatch through a table of callbacks that
// register_jam fills in. The callbacks share the current area state: op_open puts a JamHandle
// there, reading moves it forward, and kill and update act on the message it read last. op_add can
// also write to an area that is not selected, by opening that base for the one call.
JamHandle* selected_handle() {
    CurMsgState& cur = cur_area();
    if (cur.area_type != AREA_JAM || !cur.jam) return nullptr;
    return &cur.jam->handle;
}

// Expects area_path of the current area to be set already. On failure the state is dropped again,
// so selected_handle gives null afterwards.
bool op_open(const std::string& tag) {
    CurMsgState& cur = cur_area();
    cur.jam = std::make_shared<JamAreaState>();
    JamHandle& h = cur.jam->handle;
    jam_error() = JAM_OK;
    if (!open_jam_base(cur.area_path, h)) {
        write_log(0, "JAMselect error: init failed with errno: %d\n", jam_error());
        cur.jam.reset();
        return false;
    }
    last_base_path() = cur.area_path;
    // Without an open timestamp file, since is 0 and use_since is off. maxts starts from the same
    // value and is handed to read_jam on each read.
    h.use_since = tsfile_is_open();
    h.since = h.use_since ? get_ts(tag) : 0;
    cur.maxts = h.since;
    return true;
}

void op_rewind() {
    if (JamHandle* h = selected_handle()) {
        h->read_count = 0;
        h->current = 0;
    }
}

// Returns 1 with the message in the shared state, or 0 at the end or without an open base. Any
// other read error goes to fatal_silent, which must not return, as no return value follows it.
int op_read_next(const std::string& caller) {
    JamHandle* h = selected_handle();
    if (!h || !h->is_open()) return 0;
    CurMsgState& cur = cur_area();
    jam_error() = JAM_OK;
    if (read_jam(*h, ms().text, &cur.maxts)) {
        jam_to_msg(*h, cur_msg());
        cur.msgnum = h->read_count;
        cur.base_number = static_cast<std::int32_t>(h->current);
        return 1;
    }
    ms().text.clear();
    if (jam_error() == JAM_ERR_END) {
        write_log(3, "%s end of JAM area found\n", caller.c_str());
        return 0;
    }
    write_log(0, "read_msg error: JAM area read failed with errno: %d\n", jam_error());
    fatal_silent();
}

int op_add(const std::string& tag, const MsgRec& rec, const TextLines& text,
           const std::string*) {
    // A separate handle keeps the new message's header out of the selected handle, which op_update
    // and op_kill still use for the current message. When the target is the selected area, just
    // the descriptors are lent.
    JamHandle tmp;
    JamHandle* sel = selected_handle();
    const bool borrowed = sel && sel->is_open() && iequals(cur_area().area_tag, tag);
    if (borrowed) {
        tmp.hdr_fd = sel->hdr_fd;
        tmp.txt_fd = sel->txt_fd;
        tmp.idx_fd = sel->idx_fd;
        last_base_path() = cur_area().area_path;
    } else {
        const MsgArea* area = jam_areas().find(tag);
        if (!area || !open_jam(area->path, tmp)) {
            note_write_failure();
            return 0;
        }
        last_base_path() = area->path;
    }
    msg_to_jam(rec, tmp);
    // Clears one type bit and sets the other, so the stored message is either echo or net,
    // whatever msg_to_jam left there.
    if (area_is_echo(AREA_JAM, tag))
        tmp.hdr.attribute = (tmp.hdr.attribute & ~JAM_TYPENET) | JAM_TYPEECHO;
    else
        tmp.hdr.attribute = (tmp.hdr.attribute & ~JAM_TYPEECHO) | JAM_TYPENET;
    std::uint32_t number = add_jam_msg(tmp, text);
    if (borrowed) tmp.hdr_fd = tmp.txt_fd = tmp.idx_fd = -1;  // the selected area keeps them
    if (number == 0) {
        write_log(0, "add_msg error: failed to add mail to JAM area, errno %d\n", jam_error());
        note_write_failure();
    }
    return static_cast<int>(number);
}

// A msgnum of 0 means no message has been read since the area was selected, so there is nothing to
// kill. The callback holds lastread by reference and is valid only during this call.
int op_kill() {
    JamHandle* h = selected_handle();
    if (!h || !h->is_open() || cur_area().msgnum == 0) return 0;
    const std::string lastread = jam_lastread_path(cur_area().area_path);
    if (kill_jam_msg(*h, [&lastread] { update_lastread(lastread, 2); })) return 1;
    note_write_failure();
    return 0;
}

int op_update() {
    JamHandle* h = selected_handle();
    if (!h || !h->is_open()) return 0;
    msg_to_jam(cur_msg(), *h);
    if (update_jam_msg(*h, ms().text) == 0) {
        write_log(0, "update_msg: failed to update JAM message\n");
        note_write_failure();
        return 0;
    }
    return 1;
}

void op_close() { cur_area().jam.reset(); }

void create_base(const std::string& base_path) { create_jam_base(base_path); }

}  // namespace

// Returns 0 both for an unknown tag and for a failed pack.
int jam_pack_area(const std::string& tag) {
    const MsgArea* area = jam_areas().find(tag);
    if (!area) return 0;
    return jam_pack(tag, area->path);
}

void register_jam() {
    AreaKindOps ops;
    ops.kind_name = "JAM";
    ops.open = op_open;
    ops.rewind = op_rewind;
    ops.read_next = op_read_next;
    ops.add = op_add;
    ops.kill = op_kill;
    ops.update = op_update;
    ops.close = op_close;
    register_area_kind(AREA_JAM, ops);
    set_jam_base_creator(create_base);
}

}  // namespace qordep
