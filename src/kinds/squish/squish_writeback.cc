#include "kinds/squish/squish_writeback.h"

#include <cstdint>

#include "base/log.h"
#include "base/process.h"
#include "kinds/squish/squish_chain.h"
#include "kinds/squish/squish_index.h"

namespace qordep {

bool update_squish_msg(SquishAreaState& area, const std::string& ctrl, const std::string& body) {
    if (area.cur_off == 0) {
        write_log(2, "squish_update error: no active msg, cur_off = 0L\n");
        return false;
    }
    if (!area.sqd) {
        const char* text = "update_squish_msg error: squish base(s) not opened\n";
        write_log(0, "%s", text);
        fatal(std::string("\a") + text + "\n");
    }
    int& error = area.error;
    SqdLock lock(error, area.sqd.get(), 3);
    if (!lock.locked()) return false;
    write_log(3, "sq_update: try to update msg in the same frame\n");
    std::uint32_t need;
    if (!message_need(error, ctrl, body, need)) return false;
    const int sqd = area.sqd.get();
    const std::uint32_t old = area.cur_off;
    SqHdr hdr;
    if (!read_frame_header(error, sqd, old, FRAME_MSG, hdr)) {
        write_log(3, "sq_update: rewrite_frame failed (error) \n");
        return false;
    }
    // The current message's record: in memory at read position - 1, and in
    // the .sqi where this selection found it.
    SqIdx* entry = nullptr;
    if (area.position > 0 && static_cast<std::size_t>(area.position) <= area.index.size() &&
        area.index[static_cast<std::size_t>(area.position - 1)].ofs == old)
        entry = &area.index[static_cast<std::size_t>(area.position - 1)];
    const std::uint64_t record_at = std::uint64_t(area.position > 0 ? area.position - 1 : 0) * SQIDX_SIZE;
    const SqIdx before = entry ? *entry : SqIdx{old, area.xmsg.umsgid, 0};
    const std::uint32_t hash = squish_hash(field_text(area.xmsg.to));

    std::uint32_t now_at = old;
    bool ok = true;
    if (hdr.frame_length >= need) {
        hdr.frame_type = FRAME_UPDATE;
        bool written = write_frame_header(error, sqd, old, hdr) &&
                       write_message(error, sqd, old, area.xmsg, ctrl, body, "rewrite_frame");
        if (written) {
            hdr.frame_type = FRAME_MSG;
            hdr.msg_length = need;
            hdr.clen = static_cast<std::uint32_t>(ctrl.size() + 1);
            written = write_frame_header(error, sqd, old, hdr);
        }
        if (!written) {
            // Whatever part of the new message landed, the frame must not
            // stay marked as being written.
            SqHdr left;
            if (peek_SQHDR(sqd, old, left) && left.frame_type == FRAME_UPDATE)
                close_left_frame(error, sqd, old, left);
            write_log(3, "sq_update: rewrite_frame failed (error) \n");
            return false;
        }
        write_log(3, "sq_update: msg updated in the same frame ok\n");
        if (entry && hash != before.hash) {
            SqIdx now = before;
            now.hash = hash;
            ok = rewrite_idx_record(error, area.sqi.get(), record_at, before, now);
        }
    } else {
        write_log(3, "sq_update: msg doesn`t fit in the same frame, create new frame\n");
        SqChange c(*area.hints, error);
        c.sqd = sqd;
        c.sqi = area.sqi.get();
        c.sqi_locked = area.idx_locked;
        c.name = area.base_path;
        FrameMove m;
        m.need = need;
        m.header = hdr;
        m.header.msg_length = need;
        m.header.clen = static_cast<std::uint32_t>(ctrl.size() + 1);
        m.write_used = [&](std::uint32_t frame) {
            return write_message(error, sqd, frame, area.xmsg, ctrl, body, "update_to_new_frame");
        };
        m.switch_index = [&](std::uint32_t from, std::uint32_t to) {
            SqIdx moved = before;
            moved.hash = hash;
            if (from == old) {
                moved.ofs = to;
                return rewrite_idx_record(error, area.sqi.get(), record_at, before, moved);
            }
            moved.ofs = from;
            return rewrite_idx_record(error, area.sqi.get(), record_at, moved, before);
        };
        SqOutcome out = c.load() ? move_frame(c, old, m, now_at) : SqOutcome::failed;
        if (out == SqOutcome::failed) {
            forget_free_hint(*area.hints, sqd);
            write_log(3, "sq_update: update_to_new_frame failed (error)\n");
            return false;
        }
        ok = out == SqOutcome::done;
    }
    lock.release();
    area.cur_off = now_at;
    if (entry && (ok || now_at != old)) {
        entry->ofs = now_at;
        entry->hash = hash;
    }
    return ok;
}

}  // namespace qordep
