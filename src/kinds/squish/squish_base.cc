/*
 * Opens a Squish base, hands out its messages one by one and closes it again, with one
 * SquishAreaState carrying files, index, position and last error between the calls.
 * open_squish_area loads the index and has the base mended when header, data and index disagree;
 * read_sq then walks that index in memory and fetches frames from the .sqd. A loaded .sqi stays
 * locked until flush_killed_index has dealt with the kills, and the rebuild and the flush also
 * take the writers' lock on the first byte of the .sqd. Kills reach the .sqi only through that
 * flush, so the close must come before the state is dropped.
 */
#include "kinds/squish/squish_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <unordered_set>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "kinds/squish/squish_index.h"
#include "kinds/squish/squish_mend.h"
#include "kinds/squish/squish_text.h"

namespace qordep {

namespace {

std::string ts_text(LocalTime t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);  // a local time value holds the wall clock already
    return format_time("%d %b %y  %X", tm);
}

// The message's arrival time, or its writing time when it has none; the
// fallback is logged (`log`) where a time-stamp file is in use.
LocalTime message_time(const XMsg& x, bool log) {
    // A zero date gives way to the next choice, and 0 comes back when neither is set. With
    // use_since on, read_sq skips such a message, as no stored time is below 0 in its unsigned
    // comparison.
    if (const std::time_t arrived = sqdate_to_unix(x.date_arrived)) return to_local_value(arrived);
    if (log) write_log(6, "arrived time was zero, try written\n");
    const std::time_t written = sqdate_to_unix(x.date_written);
    return written ? to_local_value(written) : 0;
}

}  // namespace

bool open_squish_files(const std::string& tag, const std::string& base_path, UniqueFd& sqd,
                       UniqueFd& sqi, std::string* names_out) {
    (void)tag;
    sqd.reset();
    sqi.reset();
    std::string names[2] = {base_path + ".sqd", base_path + ".sqi"};
    UniqueFd fds[2];
    for (int i = 0; i < 2; ++i) {
        std::string name = names[i];
        fds[i] = open_fd(name, O_RDWR);
        // Only a missing name starts the search for a case variant; a refused permission, say, is
        // reported as it came. With no variant found the same name is tried again, which sets
        // errno for the message below.
        if (!fds[i] && errno == ENOENT) {
            name = find_name(names[i]).value_or(names[i]);
            fds[i] = open_fd(name, O_RDWR);
        }
        if (names_out) names_out[i] = name;
        if (!fds[i]) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
            fds[0].reset();
            write_log(0, i == 0 ? "open_sqbases: error opening *.sqd file"
                                : "open_sqbases: error opening *.sqi file");
            return false;
        }
    }
    // The caller's descriptors are filled only once both files are open, so it gets a pair or two
    // empty ones.
    sqd = std::move(fds[0]);
    sqi = std::move(fds[1]);
    return true;
}

bool open_squish_area(const std::string& tag, const std::string& base_path,
                      SquishAreaState& area, SquishFreeHints& hints) {
    // Everything from an earlier use is dropped, use_since and since included, so a time limit has
    // to be set after the open.
    area = SquishAreaState{};
    area.hints = &hints;
    area.tag = tag;
    area.base_path = base_path;
    if (!open_squish_files(tag, base_path, area.sqd, area.sqi, area.file_names)) return false;
    const int sqd = area.sqd.get(), sqi = area.sqi.get();
    // The failing step sets area.error before this runs. With the .sqi closed here, a later
    // close_squish_area has no index to flush.
    auto fail = [&]() {
        area.sqi.reset();  // also ends the lock on the .sqi
        area.sqd.reset();
        area.index.clear();
        area.count = 0;
        area.idx_locked = false;
        return false;
    };
    std::uint32_t count = 0;
    const std::int64_t sqd_len = file_length(sqd);
    const std::int64_t sqi_len = file_length(sqi);
    // A data file shorter than its header beside an empty index is a base
    // that was never given its header: empty (the first add writes it).
    const bool has_header = sqd_len > 0 && !(sqd_len < std::int64_t(SQBASE_SIZE) && sqi_len == 0);
    SqBase base;
    if (has_header) {
        if (!read_sqbase(area.error, sqd, base, hints)) {
            area.error = SQE_SQD_READ;
            return fail();
        }
        count = base.num_msg;
    }
    area.position = 0;
    area.cur_off = 0;
    area.selected = true;
    // An empty base returns here with no index loaded and no lock on the .sqi. A header that
    // counts 0 messages beside an .sqi holding records does not, and goes on to the mending below.
    if (count == 0 && (sqi_len == 0 || !has_header) &&
        !(has_header && header_past_end(base, std::uint64_t(sqd_len))))
        return true;
    if (!load_squish_index(area.error, sqi, area.index)) return fail();
    area.idx_locked = true;
    // The length in bytes is compared too, so a torn record at the end shows up: with a count of 3
    // the .sqi must be exactly 3 * SQIDX_SIZE bytes long.
    const bool counts_differ =
        area.index.size() != count || sqi_len != std::int64_t(count) * std::int64_t(SQIDX_SIZE);
    if (counts_differ || base_needs_mending(sqd, base, area.index)) {
        // A writer ended between its index and its header, or halfway
        // through moving a message, or a power loss kept the writes of one
        // file and not the other's: the base is brought back together under
        // the writers' lock before anything is read or added, instead of
        // being refused for good.
        if (counts_differ)
            write_log(0, "select_squish_area error: msg number, expected %d got %d\n",
                      int(count), int(area.index.size()));
        if (!wait_sqd_lock(area.error, sqd)) return fail();
        bool ok = rebuild_sqbase(area.error, sqd, sqi, base_path, &area.index, hints);
        unlock_region(sqd, 0, 1);
        if (!ok) return fail();
        area.error = SQE_OK;
    }
    // Taken from the index, which the rebuild was handed as well, because the header read above
    // may be out of date by now.
    area.count = static_cast<std::int32_t>(area.index.size());
    return true;
}

bool read_sq(SquishAreaState& area, TextLines& text, LocalTime* maxts) {
    int& error = area.error;
    error = SQE_OK;
    for (;;) {
        if (area.position >= area.count ||
            static_cast<std::size_t>(area.position) >= area.index.size()) {
            error = SQE_END;
            return false;
        }
        const std::size_t at = static_cast<std::size_t>(area.position);
        // Follows the walk one entry behind. With umsgids 10, 11 (deleted) and 12, the read that
        // returns 12 leaves prev_live at 10.
        if (at > 0 && !area.index[at - 1].deleted()) area.prev_live = area.index[at - 1].umsgid;
        const SqIdx entry = area.index[at];
        // Moved on before the frame is read, so the next call passes over a message that failed
        // instead of meeting it again.
        ++area.position;
        if (entry.deleted()) continue;
        SqHdr hdr;
        if (!read_frame_header(error, area.sqd.get(), entry.ofs, FRAME_MSG, hdr) &&
            !reopen_left_frame(error, area.sqd.get(), entry.ofs, hdr))
            return false;
        // Header, control information and text in one read.
        std::string data;
        // The length comes from the disk and may be too large to allocate; that ends this read
        // with an error code, not the program.
        try {
            data.assign(hdr.msg_length, '\0');
        } catch (const std::bad_alloc&) {
            error = SQE_MEMORY;
            return false;
        }
        long long n = pread_full(area.sqd.get(), data.data(), data.size(),
                                  std::uint64_t(entry.ofs) + SQHDR_SIZE);
        // Also catches a failed read and a msg_length too small for the message header. The other
        // length checks wait until after the time test, so a message that is too old is skipped
        // even when its text is cut short.
        if (n < static_cast<long long>(XMSG_SIZE)) {
            error = SQE_XMSG_READ;
            return false;
        }
        area.xmsg = load_xmsg(reinterpret_cast<const unsigned char*>(data.data()));
        area.msg_time = message_time(area.xmsg, area.use_since);
        if (area.use_since) {
            const LocalTime t = area.msg_time;
            write_log(6, "read_sq: cur msg ts=%d, area ts=%d\n", int(t), int(area.since));
            write_log(6, "read_sq: cur msg ts=%s, area ts=%s\n", ts_text(t).c_str(),
                      ts_text(area.since).c_str());
            // An equal time counts as already read: with since at 1000, a message of 1000 is
            // skipped and one of 1001 is read.
            if (std::uint64_t(area.since) >= std::uint64_t(t)) {
                write_log(6, "read_sq: cur msg ts <= area ts, skip message\n");
                continue;
            }
            write_log(6, "read_sq: cur msg ts > area ts, newer message, read it\n");
            if (maxts && *maxts < t) {
                write_log(6, "set CurMsg.maxts to %d\n", int(t));
                *maxts = t;
            }
        }
        area.cur_off = entry.ofs;
        std::size_t ctrl_end = XMSG_SIZE + hdr.clen;
        // Once this holds, the control information lies inside the buffer and both substr calls
        // below start within it.
        if (n < static_cast<long long>(ctrl_end)) {
            error = SQE_CTRL_READ;
            return false;
        }
        if (n < static_cast<long long>(hdr.msg_length)) {
            error = SQE_TEXT_READ;
            return false;
        }
        text = stored_text_lines(area.xmsg, data.substr(XMSG_SIZE, hdr.clen),
                                 data.substr(ctrl_end));
        return true;
    }
}

// The header is read only to see that the base still answers. The index is not loaded again, so
// messages appended by others since the open stay unseen.
bool rewind_squish_area(SquishAreaState& area) {
    SqBase base;
    if (!area.sqd || !read_sqbase(area.error, area.sqd.get(), base, *area.hints)) return false;
    area.position = 0;
    area.count = static_cast<std::int32_t>(area.index.size());
    area.cur_off = 0;
    area.prev_live = 0;
    return true;
}

bool flush_killed_index(SquishAreaState& area) {
    int& error = area.error;
    bool ok = true;
    if (!area.killed.empty()) {
        // The .sqi as it is now: records that other writers appended since
        // the index was loaded stay, only the killed messages' leave. The
        // writers' lock keeps adds out meanwhile.
        if (!wait_sqd_lock(error, area.sqd.get())) {
            ok = false;
        } else {
            std::unordered_set<std::uint64_t> gone;
            // Offset and umsgid must both match, so a record for another message at the same
            // offset is kept. Offset 0x200 with umsgid 7 gives the key 0x20000000007.
            for (const SqIdx& e : area.killed) gone.insert(std::uint64_t(e.ofs) << 32 | e.umsgid);
            std::int64_t len = file_length(area.sqi.get());
            std::string data(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), '\0');
            if (len < 0 || pread_full(area.sqi.get(), data.data(), data.size(), 0) != len) {
                write_log(0, "save_idx: error reading *.sqi file\n");
                error = SQE_SQI_READ;
                ok = false;
            } else {
                std::string kept;
                kept.reserve(data.size());
                for (std::size_t at = 0; at + SQIDX_SIZE <= data.size(); at += SQIDX_SIZE) {
                    SqIdx r = load_sqidx(reinterpret_cast<const unsigned char*>(&data[at]));
                    if (!gone.count(std::uint64_t(r.ofs) << 32 | r.umsgid))
                        kept.append(data, at, SQIDX_SIZE);
                }
                // The new records go over the old ones before the file is
                // cut: a failure leaves records twice, never one missing.
                if (kept.size() != data.size()) {
                    // With A B C D and B killed, the write gives A C D D and the cut leaves A C D.
                    // When no record is kept there is nothing to write and the file is cut to
                    // zero.
                    if (!kept.empty() && !pwrite_all(area.sqi.get(), kept.data(), kept.size(), 0)) {
                        write_log(0, "save_idx: error writing *.sqi file\n");
                        error = SQE_SQI_WRITE;
                        ok = false;
                    } else if (set_file_size(area.sqi.get(), std::int64_t(kept.size())) != 0) {
                        write_log(0, "save_idx: error truncating *.sqi file\n");
                        error = SQE_SQI_WRITE;
                        ok = false;
                    }
                }
            }
            unlock_region(area.sqd.get(), 0, 1);
        }
        // A failed flush keeps the list, so the kills are not forgotten by this function.
        if (ok) area.killed.clear();
    }
    // Released after a failure too; start 0 and length 0 stand for the whole file.
    if (area.idx_locked) unlock_region(area.sqi.get(), 0, 0);
    area.idx_locked = false;
    return ok;
}

void close_squish_area(SquishAreaState& area) {
    // The flush needs both files, so it comes before they are closed. The number logged as errno
    // is the Squish error code.
    if (area.sqi && area.selected && !flush_killed_index(area)) {
        write_log(0, "close_squish_area: index of squish area `%s' not written, errno %d\n",
                  area.tag.c_str(), area.error);
        note_write_failure();
    }
    area.index.clear();
    area.index.shrink_to_fit();
    area.killed.clear();
    area.selected = area.idx_locked = false;
    area.sqi.reset();
    area.sqd.reset();
    area.position = area.count = 0;
    area.cur_off = 0;
}

}  // namespace qordep
