/*
 * Takes one message out of a base in one of two ways. With a selected area, kill_frame changes the
 * frame chain, marks the entry in the area's index and then moves the lastread pointers; without
 * one, it removes the record from the .sqi directly. The lock on the .sqd covers loading the
 * header, the checks and the chain change. SqOutcome separates a kill that never took place from
 * one whose later step failed.
 */
#include "kinds/squish/squish_kill.h"

#include "base/invariant.h"

#include <fcntl.h>
#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "kinds/squish/squish_index.h"

namespace qordep {

namespace {

// Readers keep the unique number of the last message read in the lastread
// file; a pointer at a killed message moves to the message before it.
void update_squish_lastread(const std::string& base_path, std::uint32_t killed,
                            std::uint32_t previous) {
    auto path = find_name(base_path + ".sql");
    if (!path || !is_regular_file(*path)) return;
    const UniqueFd file(open_fd(*path, O_RDWR));
    if (!file) return;
    const int fd = file.get();
    std::int64_t len = file_length(fd);
    if (len >= 4) {
        std::string data(static_cast<std::size_t>(len), '\0');
        if (pread_full(fd, data.data(), data.size(), 0) == len) {
            bool changed = false;
            auto* p = reinterpret_cast<unsigned char*>(data.data());
            // The file is an array of 4-byte little-endian numbers, and several readers may stand
            // on the same message. Killing 120 with 117 before it turns each 120 into 117 and
            // leaves the other values alone.
            for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
                if (get_le32(p + i) == killed) {
                    put_le32(p + i, previous);
                    changed = true;
                }
            }
            if (changed) pwrite_all(fd, data.data(), data.size(), 0);
        }
    }
}

}  // namespace

SqOutcome kill_frame(int& error, SquishFreeHints& hints, int sqd, int sqi, SquishAreaState* area,
                     std::size_t entry, std::uint32_t frame, std::uint32_t prev_uid) {
    QORDEP_ASSERT(sqd >= 0 && sqi >= 0,
                  Broken::logged("kill_squish_msg panic: squish base(s) not opened\n"));
    // Another writer changes the same chains under this lock.
    SqdLock lock(error, sqd, 0);
    if (!lock.locked()) return SqOutcome::failed;
    SqChange c(hints, error);
    c.sqd = sqd;
    c.sqi = sqi;
    c.sqi_locked = area && area->idx_locked;
    if (area) c.name = area->base_path;
    if (!c.load()) return SqOutcome::failed;
    if (c.base.num_msg == 0 || c.base.high_msg == 0) {
        write_log(3, "trying to do delete in empty sqbase\n");
        return SqOutcome::failed;
    }
    std::string sqi_data;
    std::size_t sqi_at = 0;
    // Both lookups come before the chain is touched, so a frame the index does not name ends the
    // kill with its message still in place.
    if (!area && !find_idx_record(error, sqi, frame, sqi_data, sqi_at)) return SqOutcome::failed;
    if (area && (entry >= area->index.size() || area->index[entry].ofs != frame)) {
        write_log(2, "kill_squish_msg: index entry %lu does not name frame %08lX\n",
                  static_cast<unsigned long>(entry + 1), ul(frame));
        error = SQE_BAD_OFS;
        return SqOutcome::failed;
    }
    SqOutcome out = kill_in_chain(c, frame);
    if (out == SqOutcome::failed) return out;
    // The chain has already changed here, so a failure can no longer be reported as `failed`. The
    // record is looked up afresh because the earlier copy of the .sqi would write old records
    // back.
    if (!area) {
        // A rebuild while killing may have moved the record.
        if (!find_idx_record(error, sqi, frame, sqi_data, sqi_at) ||
            !drop_idx_record(error, sqi, sqi_data, sqi_at))
            out = SqOutcome::done_with_error;
        return out;
    }
    SqIdx& e = area->index[entry];
    // The copy for `killed` and the number must be taken before the entry is overwritten. The
    // entry itself stays in the vector, so the positions of the other messages do not shift.
    area->killed.push_back(e);
    const std::uint32_t killed_uid = e.umsgid;
    e.ofs = SQIDX_DELETED;
    e.umsgid = SQIDX_DELETED;
    // The lastread file is no part of the frame chain, so other writers need not wait while it is
    // updated.
    lock.release();
    update_squish_lastread(area->base_path, killed_uid, prev_uid);
    return out;
}

// Steps over entries already killed: with numbers 10, a deleted entry and 12, asking for entry 2
// gives 10. `entry` may be at most index.size().
std::uint32_t prev_live_uid(const std::vector<SqIdx>& index, std::size_t entry) {
    while (entry > 0) {
        --entry;
        if (!index[entry].deleted()) return index[entry].umsgid;
    }
    return 0;
}

bool kill_squish_msg(SquishAreaState& area) {
    SqOutcome out;
    // Positions count from 1, so position 5 is entry 4, and position 0 has no entry. Without an
    // area, kill_frame uses neither the entry nor the previous number, hence the zeros.
    if (area.position == 0 || !area.selected) {
        out = kill_frame(area.error, *area.hints, area.sqd.get(), area.sqi.get(), nullptr, 0,
                         area.cur_off, 0);
    } else {
        std::size_t entry = static_cast<std::size_t>(area.position - 1);
        out = kill_frame(area.error, *area.hints, area.sqd.get(), area.sqi.get(), &area, entry,
                         area.cur_off, area.prev_live);
    }
    // A kill that counts leaves no message to write back, even when a
    // later step of it failed.
    if (out != SqOutcome::failed) area.cur_off = 0;
    // False also covers done_with_error, where the message is gone; a cur_off of 0 tells that case
    // from a kill that failed.
    return out == SqOutcome::done;
}

}  // namespace qordep
