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

Status create_squish_base(const std::string& base_path, bool leftovers) {
    const std::optional<std::string> left = leftovers ? find_name(base_path + ".sqi") : std::nullopt;
    const std::string sqi_name = left ? *left : creation_name(base_path + ".sqi");
    const std::string sqd_name = creation_name(base_path + ".sqd");
    if (!left && !open_fd(sqi_name, O_WRONLY | O_CREAT | O_EXCL, 0666))
        return create_failed("create_new_sqbase: error creating %s", sqi_name, errno);
    UniqueFd sqd = open_fd(sqd_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!sqd) {
        int err = errno;
        // Half a base would make every later run refuse the area.
        if (!left) ::unlink(sqi_name.c_str());
        return create_failed("create_new_sqbase: error creating %s", sqd_name, err);
    }
    auto header = store_sqbase(SqBase{});
    if (!pwrite_all(sqd.get(), header.data(), header.size(), 0)) {
        int err = errno ? errno : ENOSPC;
        sqd.reset();
        ::unlink(sqd_name.c_str());
        if (!left) ::unlink(sqi_name.c_str());
        return create_failed("create_new_sqbase: error wriing %s", sqd_name, err);
    }
    sqd.reset();
    return Status();
}

bool squish_base_unmade(const std::string& base_path) {
    // The index is made first, empty: alone, it is what a run killed before
    // it made the data file left, and holds no mail.
    const std::optional<std::string> sqi = find_name(base_path + ".sqi");
    return sqi && regular_file_size(*sqi) == std::optional<std::uint64_t>(0) &&
           !any_case_exists(base_path + ".sqd");
}

namespace {

// One pack of a base, under the writers' lock from the first read to the
// cut of the file.
struct Pack {
    Pack(SquishAreaState& a, SquishFreeHints& h)
        : area(a), error(a.error), sqd(a.sqd.get()), sqi(a.sqi.get()), hints(h) {}
    SquishAreaState& area;
    int& error;
    int sqd, sqi;
    SquishFreeHints& hints;
    std::int64_t old_size = 0;
    SqBase base;
    std::vector<SqHdr> hdrs;            // of the indexed frames
    std::vector<std::uint32_t> target;  // where each message goes
    std::uint32_t packed_end = 0;
    std::size_t placed = 0;  // messages already in their place
    bool writing = false;    // a failure from here on is a failed write of the base
    // The progress line (chat): a "3" every `step` messages checked.
    bool chat = false;
    std::uint32_t step = 1, counted = 0;
};

void start_progress(Pack& p, const std::string& utag) {
    std::string line = strprintf("\npacking squish base (%s) ", utag.c_str());
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    long width = 71 - long(line.size() + 1);
    if (width > 0) p.step = std::max<std::uint32_t>(1, p.base.num_msg / std::uint32_t(width));
    else p.step = std::max<std::uint32_t>(1, p.base.num_msg);
}

// Reads and checks the header of every indexed frame; false with p.error
// set when one cannot be packed. `in_order` says whether the message chain
// runs in index order.
bool check_frames(Pack& p, bool show_progress, bool& in_order) {
    const std::vector<SqIdx>& idx = p.area.index;
    const std::size_t n = idx.size();
    p.hdrs.assign(n, SqHdr{});
    std::unordered_set<std::uint32_t> seen;
    in_order = p.base.begin_frame == (n ? idx.front().ofs : 0) &&
               p.base.last_frame == (n ? idx.back().ofs : 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (show_progress && ++p.counted >= p.step) {
            std::fputs("3", stdout);
            std::fflush(stdout);
            p.counted = 0;
        }
        const SqIdx& e = idx[i];
        unsigned char hb[SQHDR_SIZE];
        if (e.ofs < SQBASE_SIZE || std::uint64_t(e.ofs) + SQHDR_SIZE > std::uint64_t(p.old_size)) {
            p.error = SQE_SQD_SEEK;
            return false;
        }
        if (!pread_all(p.sqd, hb, SQHDR_SIZE, e.ofs)) {
            p.error = SQE_SQD_READ;
            return false;
        }
        SqHdr& h = p.hdrs[i] = load_sqhdr(hb);
        if (h.id != SQHDR_ID) {
            p.error = SQE_BAD_ID;
            return false;
        }
        // A frame named twice would be moved twice.
        if (h.frame_type != FRAME_MSG || !seen.insert(e.ofs).second) {
            p.error = SQE_BAD_TYPE;
            return false;
        }
        const std::uint64_t frame_end = std::uint64_t(e.ofs) + SQHDR_SIZE + h.msg_length;
        if (h.msg_length < XMSG_SIZE || frame_end > std::uint64_t(p.old_size)) {
            p.error = SQE_CTRL_READ;
            return false;
        }
        in_order = in_order && h.prev_frame == (i ? idx[i - 1].ofs : 0) &&
                   h.next_frame == (i + 1 < n ? idx[i + 1].ofs : 0) &&
                   std::uint64_t(e.ofs) + SQHDR_SIZE + h.frame_length <= p.base.end_frame;
    }
    return p.error == 0;
}

// Every indexed frame is checked before anything is written, and the
// message chain must run in index order (else the base is rebuilt once).
bool check_base(Pack& p, const std::string& base_path) {
    for (int round = 0;; ++round) {
        bool in_order = false;
        if (!check_frames(p, round == 0 && p.chat, in_order)) return false;
        if (in_order) return true;
        if (round > 0) {
            p.error = SQE_BAD_TYPE;
            return false;
        }
        p.writing = true;
        if (!rebuild_sqbase(p.error, p.sqd, p.sqi, base_path, &p.area.index, p.hints) ||
            !read_sqbase(p.error, p.sqd, p.base, p.hints))
            return false;
    }
}

// Where each message goes, and how many already lie there.
void plan_targets(Pack& p) {
    const std::vector<SqIdx>& idx = p.area.index;
    const std::size_t n = idx.size();
    p.target.assign(n, 0);
    std::uint64_t o = SQBASE_SIZE;
    p.placed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        p.target[i] = static_cast<std::uint32_t>(o);
        if (p.placed == i && idx[i].ofs == p.target[i] &&
            p.hdrs[i].frame_length == p.hdrs[i].msg_length)
            ++p.placed;
        o += SQHDR_SIZE + p.hdrs[i].msg_length;
    }
    p.packed_end = static_cast<std::uint32_t>(o);
}

// The messages not yet in their place, back to back: their frames (headers
// filled in by place_copies) at `at` inside `image`.
bool read_unplaced(Pack& p, std::vector<unsigned char>& image, std::vector<std::uint32_t>& at) {
    const std::vector<SqIdx>& idx = p.area.index;
    const std::size_t n = idx.size();
    at.assign(n, 0);
    std::uint64_t size = 0;
    for (std::size_t i = p.placed; i < n; ++i) {
        at[i] = static_cast<std::uint32_t>(size);
        size += SQHDR_SIZE + p.hdrs[i].msg_length;
    }
    const std::uint64_t out_at = p.base.end_frame;
    // Frames that overlap would pack into more than the used space, and
    // the packed frames over the copies.
    if (p.packed_end > out_at) {
        p.error = SQE_CTRL_READ;
        return false;
    }
    if (out_at + size > 0xFFFFFFFFull) {
        p.error = SQE_SQD_WRITE;
        return false;
    }
    try {
        image.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        p.error = SQE_MEMORY;
        return false;
    }
    for (std::size_t i = p.placed; i < n; ++i)
        if (!pread_all(p.sqd, &image[at[i] + SQHDR_SIZE], p.hdrs[i].msg_length,
                       std::uint64_t(idx[i].ofs) + SQHDR_SIZE)) {
            p.error = SQE_CTRL_READ;
            return false;
        }
    return true;
}

// The copies at `where`: headers, index records, the link from the last
// frame already in place (or the header's first frame), and the header's
// ends.
bool place_copies(Pack& p, std::uint32_t where, std::vector<unsigned char>& image,
                  const std::vector<std::uint32_t>& at) {
    const std::vector<SqIdx>& idx = p.area.index;
    const std::size_t n = idx.size(), placed = p.placed;
    const std::uint32_t before = placed ? p.target[placed - 1] : 0;
    for (std::size_t i = placed; i < n; ++i) {
        SqHdr h = p.hdrs[i];
        h.prev_frame = i == placed ? before : where + at[i - 1];
        h.next_frame = i + 1 < n ? where + at[i + 1] : 0;
        h.frame_length = h.msg_length;
        h.frame_type = FRAME_MSG;
        auto hb = store_sqhdr(h);
        std::memcpy(&image[at[i]], hb.data(), SQHDR_SIZE);
    }
    if (!pwrite_all(p.sqd, image.data(), image.size(), where)) {
        p.error = SQE_SQI_WRITE;  // the data write of packing has this code
        return false;
    }
    std::vector<unsigned char> records((n - placed) * SQIDX_SIZE);
    for (std::size_t i = placed; i < n; ++i) {
        SqIdx e = idx[i];
        e.ofs = where + at[i];
        auto ib = store_sqidx(e);
        std::memcpy(&records[(i - placed) * SQIDX_SIZE], ib.data(), SQIDX_SIZE);
    }
    if (!pwrite_all(p.sqi, records.data(), records.size(), placed * SQIDX_SIZE)) {
        p.error = SQE_SQI_WRITE;
        return false;
    }
    if (placed > 0) {
        SqHdr last;
        if (!read_frame_header(p.error, p.sqd, before, FRAME_MSG, last)) return false;
        last.next_frame = where;
        if (!write_frame_header(p.error, p.sqd, before, last)) return false;
    } else {
        p.base.begin_frame = where;
    }
    p.base.last_frame = where + at[n - 1];
    return update_sqbase(p.error, p.sqd, p.base, p.hints);
}

// The messages not yet in their place are copied out to the end of the
// file and the index and chain switched to the copies; only then is the
// space they leave rewritten with the packed frames, and the index and
// chain switched again. Between any two writes every record names a
// whole copy of its message.
bool move_into_place(Pack& p) {
    if (p.placed == p.area.index.size()) return true;
    std::vector<unsigned char> image;
    std::vector<std::uint32_t> at;
    if (!read_unplaced(p, image, at)) return false;
    p.writing = true;
    const std::uint64_t out_at = p.base.end_frame;
    // The free chain goes, and the end of the file is claimed for the
    // copies, before anything is written.
    p.base.first_free = p.base.last_free = 0;
    p.base.end_frame = static_cast<std::uint32_t>(out_at + image.size());
    return update_sqbase(p.error, p.sqd, p.base, p.hints) &&
           place_copies(p, static_cast<std::uint32_t>(out_at), image, at) &&
           place_copies(p, p.target[p.placed], image, at);
}

// The header counts the packed base; then the file is cut.
bool count_and_cut(Pack& p) {
    if (!read_sqbase(p.error, p.sqd, p.base, p.hints)) return false;
    const std::size_t n = p.area.index.size();
    SqBase nb = p.base;
    nb.num_msg = nb.high_msg = static_cast<std::uint32_t>(n);
    nb.begin_frame = n ? p.target.front() : 0;
    nb.last_frame = n ? p.target.back() : 0;
    nb.first_free = nb.last_free = 0;
    nb.end_frame = p.packed_end;
    if (store_sqbase(nb) != store_sqbase(p.base)) {
        p.writing = true;
        if (!update_sqbase(p.error, p.sqd, nb, p.hints)) return false;
    }
    if (file_length(p.sqd) != std::int64_t(p.packed_end)) {
        p.writing = true;
        if (set_file_size(p.sqd, std::int64_t(p.packed_end)) != 0) {
            write_log(0, "sqpack: error truncating *.sqd file\n");
            return false;
        }
    }
    return true;
}

void report_packed(const Pack& p, const std::string& utag) {
    std::fputs(" done.\n", stdout);
    std::fflush(stdout);
    std::string text = strprintf("Squish area: %s.  Original size= %ld. Packed size= %ld.\n",
                                 utag.c_str(), static_cast<long>(p.old_size),
                                 static_cast<long>(p.packed_end));
    std::fprintf(stderr, "%s\n", text.c_str());
    write_log_text(1, text);
}

}  // namespace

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
    Pack p(area, hints);
    auto finish = [&](bool locked, int result) {
        if (locked) unlock_region(p.sqd, 0, 1);
        area.sqi.reset();  // also ends the lock on the whole .sqi
        area.sqd.reset();
        if (result == 0 && p.writing) note_write_failure();
        return result == 0 ? Status::failed(error) : Status();
    };
    if (lock_region(p.sqd, 0, 1) != 0) {
        write_log(0, "error locking sqd file\n");
        error = SQE_LOCKED;
        return finish(false, 0);
    }
    write_log(3, "sqd file locked OK\n");

    p.old_size = file_length(p.sqd);
    if (!read_sqbase(error, p.sqd, p.base, hints)) {
        error = SQE_SQD_READ;
        return finish(true, 0);
    }
    p.chat = cfg.settings.chat;
    const std::string utag = upper(tag);
    if (p.chat) start_progress(p, utag);
    if (!check_base(p, base_path)) return finish(true, 0);
    plan_targets(p);
    if (!move_into_place(p) || !count_and_cut(p)) return finish(true, 0);
    if (p.chat) report_packed(p, utag);
    return finish(true, 1);
}

}  // namespace qordep
