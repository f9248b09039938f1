// The JAM area operations behind the area dispatch.
#include "kinds/jam/jam_area.h"

#include "base/process.h"
#include "config/areas.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/text.h"
#include "area/timestamps.h"
#include "kinds/jam/jam_base.h"
#include "kinds/jam/jam_pack.h"
#include "area/area_ops.h"
#include "base/open_bases.h"

namespace qordep {

namespace {

JamHandle* selected_handle() {
    CurMsgState& cur = cur_area();
    if (cur.area_type != AREA_JAM || !cur.jam) return nullptr;
    return &cur.jam->handle;
}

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

int op_read_next(const std::string& caller) {
    JamHandle* h = selected_handle();
    if (!h || !h->is_open()) return 0;
    CurMsgState& cur = cur_area();
    jam_error() = JAM_OK;
    if (read_jam(*h, cur_msg(), ms().text, &cur.maxts)) {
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

// The target bases of the run, kept open between adds.
OpenBases<JamHandle>& targets() {
    static OpenBases<JamHandle> bases(3);
    return bases;
}

JamHandle* open_target(const std::string& base_path) {
    if (JamHandle* h = targets().find(base_path)) return h;
    auto h = std::make_unique<JamHandle>();
    if (!open_jam(base_path, *h)) return nullptr;
    h->check_replaced = true;
    return &targets().insert(base_path, std::move(h));
}

// Fills the handle for a new message: nothing of an earlier message of the
// same handle may reach it.
void prepare_add(JamHandle& h, const std::string& tag, const MsgRec& rec) {
    h.hdr = JamHdr{};
    h.idx = JamIdx{};
    header_from_message(rec, h.hdr);
    if (area_is_echo(AREA_JAM, tag))
        h.hdr.attribute = (h.hdr.attribute & ~JAM_TYPENET) | JAM_TYPEECHO;
    else
        h.hdr.attribute = (h.hdr.attribute & ~JAM_TYPEECHO) | JAM_TYPENET;
}

void note_added(const JamHandle& h) {
    const int fds[3] = {h.hdr_fd(), h.txt_fd(), h.idx_fd()};  // in the order of file_names
    for (int i = 0; i < 3; ++i) note_durable_file(h.file_names[i], fds[i]);
}

// An add into the selected area goes through the area's own handle, whose
// descriptors only the area closes. The records the add fills in are those
// of the message read last, which an update or kill of it still needs: they
// are put back afterwards, also when an exception passes.
class KeepCurrentMessage {
public:
    explicit KeepCurrentMessage(JamHandle& h)
        : h_(h), hdr_(h.hdr), idx_(h.idx), info_(h.info), locked_(h.locked) {}
    KeepCurrentMessage(const KeepCurrentMessage&) = delete;
    KeepCurrentMessage& operator=(const KeepCurrentMessage&) = delete;
    ~KeepCurrentMessage() {
        h_.hdr = hdr_;
        h_.idx = idx_;
        h_.info = info_;
        h_.locked = locked_;
    }

private:
    JamHandle& h_;
    JamHdr hdr_;
    JamIdx idx_;
    JamHdrInfo info_;
    bool locked_;
};

int op_add(const std::string& tag, const MsgRec& rec, const TextLines& text,
           const std::string*) {
    JamHandle* sel = selected_handle();
    std::uint32_t number = 0;
    if (sel && sel->is_open() && iequals(cur_area().area_tag, tag)) {
        KeepCurrentMessage keep(*sel);
        sel->locked = false;
        last_base_path() = cur_area().area_path;
        prepare_add(*sel, tag, rec);
        number = add_jam_msg(*sel, rec, text);
        if (number != 0) note_added(*sel);
    } else {
        const MsgArea* area = jam_areas().find(tag);
        if (!area) {
            note_write_failure();
            return 0;
        }
        // A base replaced since the last add is opened again, once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            JamHandle* h = open_target(area->path);
            if (!h) {
                note_write_failure();
                return 0;
            }
            last_base_path() = area->path;
            prepare_add(*h, tag, rec);
            number = add_jam_msg(*h, rec, text);
            if (number != 0) {
                note_added(*h);
                break;
            }
            // Lock trouble or a failed write: the base is opened anew next time.
            targets().erase(area->path);
            if (jam_error() != JAM_ERR_REPLACED) break;
        }
    }
    if (number == 0) {
        write_log(0, "add_msg error: failed to add mail to JAM area, errno %d\n", jam_error());
        note_write_failure();
    }
    return static_cast<int>(number);
}

int op_kill() {
    JamHandle* h = selected_handle();
    if (!h || !h->is_open() || cur_area().msgnum == 0) return 0;
    // A copy written before (a Move) reaches the disk before the original goes.
    if (!flush_durable()) return 0;
    const std::string lastread = jam_lastread_path(cur_area().area_path);
    if (kill_jam_msg(*h, [&lastread] { update_lastread(lastread, 2); })) return 1;
    note_write_failure();
    return 0;
}

int op_update() {
    JamHandle* h = selected_handle();
    if (!h || !h->is_open()) return 0;
    header_from_message(cur_msg(), h->hdr);
    if (update_jam_msg(*h, cur_msg(), ms().text) == 0) {
        write_log(0, "update_msg: failed to update JAM message\n");
        note_write_failure();
        return 0;
    }
    return 1;
}

void op_close() { cur_area().jam.reset(); }

void close_targets() { targets().clear(); }

void create_base(const std::string& base_path) { create_jam_base(base_path); }

}  // namespace

int jam_pack_area(const std::string& tag) {
    const MsgArea* area = jam_areas().find(tag);
    if (!area) return 0;
    return jam_pack(tag, area->path);
}

void register_jam() {
    AreaKindOps ops;
    ops.open = op_open;
    ops.rewind = op_rewind;
    ops.read_next = op_read_next;
    ops.add = op_add;
    ops.kill = op_kill;
    ops.update = op_update;
    ops.close = op_close;
    ops.close_targets = close_targets;
    register_area_kind(AREA_JAM, ops);
    set_jam_base_creator(create_base);
}

}  // namespace qordep
