#include "kinds/squish/squish_add.h"

#include "base/invariant.h"

#include <algorithm>
#include <new>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "kinds/squish/squish_chain.h"
#include "kinds/squish/squish_index.h"
#include "kinds/squish/squish_kill.h"
#include "kinds/squish/squish_mend.h"

namespace qordep {

namespace {

// Adding (`sqwrite` and the header and index steps of `add_squish_msg`): the
// frame, its index record at the end of the .sqi, the link from the last
// frame, then the header that counts the message. `entry` gets the record.
SqOutcome append_message(SqChange& c, XMsg& x, const std::string& ctrl, const std::string& body,
                         SqIdx& entry) {
    std::uint32_t need;
    if (!message_need(c.error, ctrl, body, need)) return SqOutcome::failed;
    // The last frame's header as the check read it, unless a rebuild came
    // between.
    SqHdr last;
    bool last_read = chain_end_holds(c, last);
    if (!last_read) {
        write_log(2, "sqwrite: the message chain does not end at last_frame %08lX\n",
                  ul(c.base.last_frame));
        if (!repair_base(c)) return SqOutcome::failed;
    }
    const unsigned rebuilds = c.rebuilds;
    std::uint32_t frame;
    SqHdr hdr;
    if (!claim_frame(c, need, frame, hdr, "sqwrite", true, false)) return SqOutcome::failed;
    last_read = last_read && c.rebuilds == rebuilds;
    write_log(3, "writing new msg at frame off: %08X\n", unsigned(frame));
    const std::uint32_t old_last = c.base.last_frame;
    hdr.id = SQHDR_ID;
    hdr.next_frame = 0;
    hdr.prev_frame = old_last;
    hdr.msg_length = need;
    hdr.clen = static_cast<std::uint32_t>(ctrl.size() + 1);
    hdr.frame_type = FRAME_UPDATE;
    x.umsgid = c.base.uid;
    x.attr |= XMSG_UMSGID_VALID;
    if (!write_new_frame(c.error, c.sqd, frame, hdr, x, ctrl, body, "sqwrite"))
        return SqOutcome::failed;
    if (c.sqd_len >= 0)
        c.sqd_len = std::max<std::int64_t>(c.sqd_len, std::int64_t(frame) + SQHDR_SIZE + need);
    hdr.frame_type = FRAME_MSG;
    if (!write_frame_header(c.error, c.sqd, frame, hdr)) return SqOutcome::failed;

    entry = SqIdx{frame, x.umsgid, squish_hash(field_text(x.to))};
    const std::int64_t sqi_len = c.sqi_length();
    if (sqi_len < 0) {
        write_log(3, "write_SQIDX: lseek error in *.sqi, asked:%08lX, got:%08lX\n", 0ul,
                  static_cast<unsigned long>(-1L));
        c.error = SQE_SQI_SEEK;
        return SqOutcome::failed;
    }
    // A piece of a record that an earlier writer left at the end is not a
    // record: the new one takes its place.
    const std::uint64_t idx_at = std::uint64_t(sqi_len) / SQIDX_SIZE * SQIDX_SIZE;
    auto undo_index = [&] { set_file_size(c.sqi, std::int64_t(idx_at)); };
    if (!write_idx_at(c.error, c.sqi, idx_at, entry)) {
        undo_index();
        return SqOutcome::failed;
    }
    if (c.sqi_len >= 0)
        c.sqi_len = std::max<std::int64_t>(c.sqi_len, std::int64_t(idx_at + SQIDX_SIZE));
    SqStep step(c);
    if (old_last != 0) {
        if (!last_read && !read_frame_header(c.error, c.sqd, old_last, FRAME_MSG, last,
                                             c.sqd_length())) {
            undo_index();
            return SqOutcome::failed;
        }
        if (last.next_frame != 0)
            write_log(2, "sqwrite: last frame %08lX names a next frame %08lX, relinked\n",
                      ul(old_last), ul(last.next_frame));
        SqHdr linked = last;
        linked.next_frame = frame;
        if (!step.links.write(c.error, c.sqd, old_last, last, linked)) {
            if (step.undo()) undo_index();
            return SqOutcome::failed;
        }
    }
    c.base.last_frame = frame;
    if (c.base.begin_frame == 0) c.base.begin_frame = frame;
    ++c.base.uid;
    ++c.base.num_msg;
    ++c.base.high_msg;
    if (!step.write_header()) {
        if (step.undo()) undo_index();
        return SqOutcome::failed;
    }
    return SqOutcome::done;
}

// A base that counts more than max_msg messages after an add loses its
// first message; a failure of that is logged and counts as a failed write.
void purge_above_max(SquishFreeHints& hints, int sqd, int sqi, SquishAreaState* selected,
                     const SqBase& base, int& error) {
    write_log(4, "high_msg(%d) > max_msg(%d), kill the 1st msg at %08lx\n", int(base.high_msg),
              int(base.max_msg), ul(base.begin_frame));
    SqOutcome purged;
    if (selected) {
        std::size_t entry = selected->index.size();
        for (std::size_t i = 0; i < selected->index.size(); ++i) {
            if (selected->index[i].ofs == base.begin_frame) {
                entry = i;
                break;
            }
        }
        QORDEP_ASSERT(entry != selected->index.size(),
                      Broken::logged_only("add_squish_msg error (adjust_max): this shit should "
                                          "never happen\n"));
        purged = kill_frame(error, hints, sqd, sqi, selected, entry, base.begin_frame,
                            prev_live_uid(selected->index, entry));
        // The current message may be the one removed: its write-back must
        // not land in a frame that a later add takes over.
        if (purged != SqOutcome::failed && selected->cur_off == base.begin_frame) selected->cur_off = 0;
    } else {
        purged = kill_frame(error, hints, sqd, sqi, nullptr, 0, base.begin_frame, 0);
    }
    if (purged != SqOutcome::done) {
        write_log(0, "add_squish_msg: error removing the first message above max_msg, errno %d\n",
                  error);
        note_write_failure();
    }
}

}  // namespace

std::uint32_t add_squish_msg(SquishFreeHints& hints, int sqd, int sqi,
                             SquishAreaState* selected, XMsg x, const std::string& ctrl,
                             const std::string& body, int& error,
                             const SquishKeptOpen* kept_open, const std::string& name) {
    QORDEP_ASSERT(sqd >= 0 && sqi >= 0,
                  Broken::logged("add_squish_msg error: squish base(s) not opened\n"));
    SqChange c(hints, error);
    c.sqd = sqd;
    c.sqi = sqi;
    c.sqi_locked = selected && selected->idx_locked;
    c.name = selected ? selected->base_path : name;
    {
        SqdLock lock(error, sqd, 0);
        if (!lock.locked()) return 0;
        // The lengths once under the lock, from the look-ups of the names
        // when the base was kept open; the change keeps them up to date.
        std::int64_t lengths[2];
        if (kept_open) {
            if (!names_lead_to(kept_open->names, kept_open->ids, 2, lengths)) {
                error = SQE_REPLACED;
                return 0;
            }
            c.sqd_id = &kept_open->ids[0];
        } else {
            lengths[0] = file_length(sqd);
            lengths[1] = file_length(sqi);
        }
        c.sqd_len = lengths[0];
        c.sqi_len = lengths[1];
        // A data file shorter than its header beside an empty index holds no
        // mail: a base whose making a killed run left unfinished, or one that
        // a tool made as two empty files. It gets its header here.
        if (c.sqd_len < std::int64_t(SQBASE_SIZE) && c.sqi_len == 0) {
            if (!update_sqbase(error, sqd, SqBase{}, hints, c.sqd_id)) return 0;
            c.forget_lengths();
        }
        if (!c.load()) return 0;
        // An index that does not hold one record per counted message, or
        // whose last record does not name the last frame (a writer that
        // ended halfway, a power loss that kept the writes of one file and
        // not the other's), is mended before it grows further, unless a
        // selection elsewhere holds it (its records of killed messages are
        // still in it then).
        if (!selected &&
            (c.sqi_length() != std::int64_t(c.base.num_msg) * std::int64_t(SQIDX_SIZE) ||
             !last_record_names_last_frame(sqi, c.base)) &&
            lock_region(sqi, 0, 0) == 0) {
            bool ok = rebuild_sqbase(error, sqd, sqi, c.name, nullptr, hints);
            c.forget_lengths();
            unlock_region(sqi, 0, 0);
            if (!ok || !c.load()) return 0;
        }
        SqIdx entry;
        if (append_message(c, x, ctrl, body, entry) != SqOutcome::done) {
            forget_free_hint(hints, sqd, c.sqd_id);
            return 0;
        }
        if (selected) {
            try {
                selected->index.push_back(entry);
            } catch (const std::bad_alloc&) {
                write_log(0, "error adding to idxlist\n");
                error = SQE_MEMORY;
                return 0;
            }
        }
    }
    const SqBase& base = c.base;
    if (base.max_msg == 0 || base.high_msg <= base.max_msg) return base.high_msg;

    purge_above_max(hints, sqd, sqi, selected, base, error);
    return base.high_msg - 1;
}

}  // namespace qordep
