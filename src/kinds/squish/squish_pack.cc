#include "kinds/squish/squish_pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "kinds/squish/squish_base.h"
#include "kinds/squish/squish_format.h"
#include "kinds/squish/squish_frames.h"
#include "kinds/squish/squish_mend.h"

namespace qordep {

namespace {

Status create_failed(const char* format, const std::string& name, int err) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(err));
    std::string text = strprintf(format, name.c_str());
    write_log_text(0, text);
    return Status::fatal("\a" + text + "\n");
}

}  // namespace

Status create_squish_base(const std::string& base_path) {
    const std::string sqi_name = creation_name(base_path + ".sqi");
    const std::string sqd_name = creation_name(base_path + ".sqd");
    int sqi = open_fd(sqi_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (sqi < 0) return create_failed("create_new_sqbase: error creating %s", sqi_name, errno);
    ::close(sqi);
    int sqd = open_fd(sqd_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (sqd < 0) {
        int err = errno;
        // Half a base would make every later run refuse the area.
        ::unlink(sqi_name.c_str());
        return create_failed("create_new_sqbase: error creating %s", sqd_name, err);
    }
    auto header = store_sqbase(SqBase{});
    if (!pwrite_all(sqd, header.data(), header.size(), 0)) {
        int err = errno ? errno : ENOSPC;
        ::close(sqd);
        ::unlink(sqd_name.c_str());
        ::unlink(sqi_name.c_str());
        return create_failed("create_new_sqbase: error wriing %s", sqd_name, err);
    }
    ::close(sqd);
    return Status();
}

// Packing copies the messages that are not yet where the packed base wants
// them to the end of the file, switches the index and the chain to the
// copies, writes the packed frames into the space left behind and switches
// again; finally the header counts the packed base and the file is cut. At
// every moment each record names a complete copy of its message; a run that
// ends halfway leaves a readable base (the next opening or pack rebuilds a
// chain left behind the index), and the next pack finishes the job.
Status pack_squish_base(const Config& cfg, const std::string& tag, const std::string& base_path,
                        SquishFreeHints& hints) {
    SquishAreaState area;
    int& error = area.error;
    if (!open_squish_area(tag, base_path, area, hints)) return Status::failed(error);
    const int sqd = area.sqd.get(), sqi = area.sqi.get();
    bool writing = false;  // a failure from here on is a failed write of the base
    auto finish = [&](bool locked, int result) {
        if (locked) unlock_region(sqd, 0, 1);
        area.sqi.reset();  // also ends the lock on the whole .sqi
        area.sqd.reset();
        if (result == 0 && writing) note_write_failure();
        return result == 0 ? Status::failed(error) : Status();
    };
    if (lock_region(sqd, 0, 1) != 0) {
        write_log(0, "error locking sqd file\n");
        error = SQE_LOCKED;
        return finish(false, 0);
    }
    write_log(3, "sqd file locked OK\n");

    const std::int64_t old_size = file_length(sqd);
    SqBase base;
    if (!read_sqbase(error, sqd, base, hints)) {
        error = SQE_SQD_READ;
        return finish(true, 0);
    }
    const bool chat = cfg.settings.chat;
    std::uint32_t step = 1, counted = 0;
    const std::string utag = upper(tag);
    if (chat) {
        std::string line = strprintf("\npacking squish base (%s) ", utag.c_str());
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        long width = 71 - long(line.size() + 1);
        if (width > 0) step = std::max<std::uint32_t>(1, base.num_msg / std::uint32_t(width));
        else step = std::max<std::uint32_t>(1, base.num_msg);
    }

    // Every indexed frame is checked before anything is written, and the
    // message chain must run in index order (else the base is rebuilt once).
    std::vector<SqIdx>& idx = area.index;
    std::vector<SqHdr> hdrs;
    for (int round = 0;; ++round) {
        const std::size_t n = idx.size();
        hdrs.assign(n, SqHdr{});
        std::unordered_set<std::uint32_t> seen;
        bool in_order = base.begin_frame == (n ? idx.front().ofs : 0) &&
                        base.last_frame == (n ? idx.back().ofs : 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (round == 0 && chat && ++counted >= step) {
                std::fputs("3", stdout);
                std::fflush(stdout);
                counted = 0;
            }
            const SqIdx& e = idx[i];
            unsigned char hb[SQHDR_SIZE];
            if (e.ofs < SQBASE_SIZE || std::uint64_t(e.ofs) + SQHDR_SIZE > std::uint64_t(old_size)) {
                error = SQE_SQD_SEEK;
                break;
            }
            if (!pread_all(sqd, hb, SQHDR_SIZE, e.ofs)) {
                error = SQE_SQD_READ;
                break;
            }
            SqHdr& h = hdrs[i] = load_sqhdr(hb);
            if (h.id != SQHDR_ID) {
                error = SQE_BAD_ID;
                break;
            }
            // A frame named twice would be moved twice.
            if (h.frame_type != FRAME_MSG || !seen.insert(e.ofs).second) {
                error = SQE_BAD_TYPE;
                break;
            }
            const std::uint64_t frame_end = std::uint64_t(e.ofs) + SQHDR_SIZE + h.msg_length;
            if (h.msg_length < XMSG_SIZE || frame_end > std::uint64_t(old_size)) {
                error = SQE_CTRL_READ;
                break;
            }
            in_order = in_order && h.prev_frame == (i ? idx[i - 1].ofs : 0) &&
                       h.next_frame == (i + 1 < n ? idx[i + 1].ofs : 0) &&
                       std::uint64_t(e.ofs) + SQHDR_SIZE + h.frame_length <= base.end_frame;
        }
        if (error != 0) return finish(true, 0);
        if (in_order) break;
        if (round > 0) {
            error = SQE_BAD_TYPE;
            return finish(true, 0);
        }
        writing = true;
        if (!rebuild_sqbase(error, sqd, sqi, base_path, &idx, hints) ||
            !read_sqbase(error, sqd, base, hints))
            return finish(true, 0);
    }

    // Where each message goes, and how many already lie there.
    const std::size_t n = idx.size();
    std::vector<std::uint32_t> target(n);
    std::uint64_t o = SQBASE_SIZE;
    std::size_t placed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        target[i] = static_cast<std::uint32_t>(o);
        if (placed == i && idx[i].ofs == target[i] && hdrs[i].frame_length == hdrs[i].msg_length)
            ++placed;
        o += SQHDR_SIZE + hdrs[i].msg_length;
    }
    const std::uint32_t packed_end = static_cast<std::uint32_t>(o);

    // The messages not yet in their place are copied out to the end of the
    // file and the index and chain switched to the copies; only then is the
    // space they leave rewritten with the packed frames, and the index and
    // chain switched again. Between any two writes every record names a
    // whole copy of its message.
    if (placed < n) {
        std::vector<std::uint32_t> at(n, 0);  // offset inside the image
        std::uint64_t size = 0;
        for (std::size_t i = placed; i < n; ++i) {
            at[i] = static_cast<std::uint32_t>(size);
            size += SQHDR_SIZE + hdrs[i].msg_length;
        }
        const std::uint64_t out_at = base.end_frame;
        // Frames that overlap would pack into more than the used space, and
        // the packed frames over the copies.
        if (packed_end > out_at) {
            error = SQE_CTRL_READ;
            return finish(true, 0);
        }
        if (out_at + size > 0xFFFFFFFFull) {
            error = SQE_SQD_WRITE;
            return finish(true, 0);
        }
        std::vector<unsigned char> image;
        try {
            image.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            error = SQE_MEMORY;
            return finish(true, 0);
        }
        for (std::size_t i = placed; i < n; ++i)
            if (!pread_all(sqd, &image[at[i] + SQHDR_SIZE], hdrs[i].msg_length,
                           std::uint64_t(idx[i].ofs) + SQHDR_SIZE)) {
                error = SQE_CTRL_READ;
                return finish(true, 0);
            }
        writing = true;
        // The copies at `where`: headers, index records, the link from the
        // last frame already in place (or the header's first frame), and
        // the header's ends.
        auto place = [&](std::uint32_t where, SqBase& header) {
            const std::uint32_t before = placed ? target[placed - 1] : 0;
            for (std::size_t i = placed; i < n; ++i) {
                SqHdr h = hdrs[i];
                h.prev_frame = i == placed ? before : where + at[i - 1];
                h.next_frame = i + 1 < n ? where + at[i + 1] : 0;
                h.frame_length = h.msg_length;
                h.frame_type = FRAME_MSG;
                auto hb = store_sqhdr(h);
                std::memcpy(&image[at[i]], hb.data(), SQHDR_SIZE);
            }
            if (!pwrite_all(sqd, image.data(), image.size(), where)) {
                error = SQE_SQI_WRITE;  // the data write of packing has this code
                return false;
            }
            std::vector<unsigned char> records((n - placed) * SQIDX_SIZE);
            for (std::size_t i = placed; i < n; ++i) {
                SqIdx e = idx[i];
                e.ofs = where + at[i];
                auto ib = store_sqidx(e);
                std::memcpy(&records[(i - placed) * SQIDX_SIZE], ib.data(), SQIDX_SIZE);
            }
            if (!pwrite_all(sqi, records.data(), records.size(), placed * SQIDX_SIZE)) {
                error = SQE_SQI_WRITE;
                return false;
            }
            if (placed > 0) {
                SqHdr last;
                if (!read_frame_header(error, sqd, before, FRAME_MSG, last)) return false;
                last.next_frame = where;
                if (!write_frame_header(error, sqd, before, last)) return false;
            } else {
                header.begin_frame = where;
            }
            header.last_frame = where + at[n - 1];
            return update_sqbase(error, sqd, header, hints);
        };
        // The free chain goes, and the end of the file is claimed for the
        // copies, before anything is written.
        base.first_free = base.last_free = 0;
        base.end_frame = static_cast<std::uint32_t>(out_at + size);
        if (!update_sqbase(error, sqd, base, hints) ||
            !place(static_cast<std::uint32_t>(out_at), base))
            return finish(true, 0);
        if (!place(target[placed], base)) return finish(true, 0);
    }

    // The header counts the packed base; then the file is cut.
    if (!read_sqbase(error, sqd, base, hints)) return finish(true, 0);
    SqBase nb = base;
    nb.num_msg = nb.high_msg = static_cast<std::uint32_t>(n);
    nb.begin_frame = n ? target.front() : 0;
    nb.last_frame = n ? target.back() : 0;
    nb.first_free = nb.last_free = 0;
    nb.end_frame = packed_end;
    if (store_sqbase(nb) != store_sqbase(base)) {
        writing = true;
        if (!update_sqbase(error, sqd, nb, hints)) return finish(true, 0);
    }
    if (file_length(sqd) != std::int64_t(packed_end)) {
        writing = true;
        if (set_file_size(sqd, std::int64_t(packed_end)) != 0) {
            write_log(0, "sqpack: error truncating *.sqd file\n");
            return finish(true, 0);
        }
    }
    if (chat) {
        std::fputs(" done.\n", stdout);
        std::fflush(stdout);
        std::string text = strprintf("Squish area: %s.  Original size= %ld. Packed size= %ld.\n",
                                     utag.c_str(), static_cast<long>(old_size),
                                     static_cast<long>(packed_end));
        std::fprintf(stderr, "%s\n", text.c_str());
        write_log_text(1, text);
    }
    return finish(true, 1);
}

}  // namespace qordep
