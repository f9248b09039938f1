#include "kinds/squish/squish_writeback.h"

#include "base/invariant.h"

#include <cstdint>

#include "base/log.h"
#include "base/process.h"
#include "kinds/squish/squish_chain.h"
#include "kinds/squish/squish_index.h"

namespace qordep {

namespace {

// One write-back of the current message under the writers' lock.
struct WriteBack {
    WriteBack(SquishAreaState& a, const std::string& c, const std::string& b)
        : area(a), ctrl(c), body(b) {}
    SquishAreaState& area;
    const std::string& ctrl;
    const std::string& body;
    std::uint32_t need = 0;  // the room the message needs
    std::uint32_t old = 0;   // its frame
    SqHdr hdr;               // that frame's header
    // The current message's record: in memory at read position - 1, and in
    // the .sqi where this selection found it.
    SqIdx* entry = nullptr;
    std::uint64_t record_at = 0;
    SqIdx before;
    std::uint32_t hash = 0;  // of the to name written
};

// The message in the frame it has: marked as being written, the message,
// then the header with its new lengths; the index record takes the new
// hash of the to name.
bool rewrite_in_frame(WriteBack& w) {
    SquishAreaState& area = w.area;
    int& error = area.error;
    const int sqd = area.sqd.get();
    SqHdr& hdr = w.hdr;
    hdr.frame_type = FRAME_UPDATE;
    bool written = write_frame_header(error, sqd, w.old, hdr) &&
                   write_message(error, sqd, w.old, area.xmsg, w.ctrl, w.body, "rewrite_frame");
    if (written) {
        hdr.frame_type = FRAME_MSG;
        hdr.msg_length = w.need;
        hdr.clen = static_cast<std::uint32_t>(w.ctrl.size() + 1);
        written = write_frame_header(error, sqd, w.old, hdr);
    }
    if (!written) {
        // Whatever part of the new message landed, the frame must not
        // stay marked as being written.
        SqHdr left;
        if (peek_SQHDR(sqd, w.old, left) && left.frame_type == FRAME_UPDATE)
            close_left_frame(error, sqd, w.old, left);
        write_log(3, "sq_update: rewrite_frame failed (error) \n");
        return false;
    }
    write_log(3, "sq_update: msg updated in the same frame ok\n");
    if (w.entry && w.hash != w.before.hash) {
        SqIdx now = w.before;
        now.hash = w.hash;
        return rewrite_idx_record(error, area.sqi.get(), w.record_at, w.before, now);
    }
    return true;
}

// The message in a new frame (move_frame); `now_at` gets the frame that
// holds it once the move counts. Failed when nothing counts.
SqOutcome move_to_new_frame(WriteBack& w, std::uint32_t& now_at) {
    SquishAreaState& area = w.area;
    int& error = area.error;
    const int sqd = area.sqd.get();
    SqChange c(*area.hints, error);
    c.sqd = sqd;
    c.sqi = area.sqi.get();
    c.sqi_locked = area.idx_locked;
    c.name = area.base_path;
    FrameMove m;
    m.need = w.need;
    m.header = w.hdr;
    m.header.msg_length = w.need;
    m.header.clen = static_cast<std::uint32_t>(w.ctrl.size() + 1);
    m.write_used = [&](std::uint32_t frame) {
        return write_message(error, sqd, frame, area.xmsg, w.ctrl, w.body, "update_to_new_frame");
    };
    m.switch_index = [&](std::uint32_t from, std::uint32_t to) {
        SqIdx moved = w.before;
        moved.hash = w.hash;
        if (from == w.old) {
            moved.ofs = to;
            return rewrite_idx_record(error, area.sqi.get(), w.record_at, w.before, moved);
        }
        moved.ofs = from;
        return rewrite_idx_record(error, area.sqi.get(), w.record_at, moved, w.before);
    };
    SqOutcome out = c.load() ? move_frame(c, w.old, m, now_at) : SqOutcome::failed;
    if (out == SqOutcome::failed) {
        forget_free_hint(*area.hints, sqd);
        write_log(3, "sq_update: update_to_new_frame failed (error)\n");
    }
    return out;
}

}  // namespace

bool update_squish_msg(SquishAreaState& area, const std::string& ctrl, const std::string& body) {
    if (area.cur_off == 0) {
        write_log(2, "squish_update error: no active msg, cur_off = 0L\n");
        return false;
    }
    QORDEP_ASSERT(area.sqd,
                  Broken::logged("update_squish_msg error: squish base(s) not opened\n"));
    int& error = area.error;
    SqdLock lock(error, area.sqd.get(), 3);
    if (!lock.locked()) return false;
    write_log(3, "sq_update: try to update msg in the same frame\n");
    WriteBack w(area, ctrl, body);
    if (!message_need(error, ctrl, body, w.need)) return false;
    w.old = area.cur_off;
    if (!read_frame_header(error, area.sqd.get(), w.old, FRAME_MSG, w.hdr)) {
        write_log(3, "sq_update: rewrite_frame failed (error) \n");
        return false;
    }
    if (area.position > 0 && static_cast<std::size_t>(area.position) <= area.index.size() &&
        area.index[static_cast<std::size_t>(area.position - 1)].ofs == w.old)
        w.entry = &area.index[static_cast<std::size_t>(area.position - 1)];
    w.record_at = std::uint64_t(area.position > 0 ? area.position - 1 : 0) * SQIDX_SIZE;
    w.before = w.entry ? *w.entry : SqIdx{w.old, area.xmsg.umsgid, 0};
    w.hash = squish_hash(field_text(area.xmsg.to));

    std::uint32_t now_at = w.old;
    bool ok = true;
    if (w.hdr.frame_length >= w.need) {
        ok = rewrite_in_frame(w);
    } else {
        write_log(3, "sq_update: msg doesn`t fit in the same frame, create new frame\n");
        const SqOutcome out = move_to_new_frame(w, now_at);
        if (out == SqOutcome::failed) return false;
        ok = out == SqOutcome::done;
    }
    lock.release();
    area.cur_off = now_at;
    if (w.entry && (ok || now_at != w.old)) {
        w.entry->ofs = now_at;
        w.entry->hash = w.hash;
    }
    return ok;
}

}  // namespace qordep
