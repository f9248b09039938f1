/*
 * Creates empty Squish bases and packs existing ones in place. Packing walks the .sqi index in
 * order, copies the frame each entry names from the .sqd into one memory buffer, and relinks the
 * frames so they lie end to end; whatever no entry names is dropped. Nothing is written until
 * every entry has passed its checks, and then the order is base header, frames, truncation, index.
 * The reason for a failed pack travels through sq_error(), which is cleared at the start, while
 * the return value says only 1 or 0.
 */
#include "squish/squish_pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/app.h"
#include "core/area.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "squish/squish_base.h"
#include "squish/squish_format.h"

namespace qordep {

namespace {

// The format must hold one %s for the name. The errno value comes in as an argument because
// clean-up calls such as close and unlink in the caller may overwrite errno.
[[noreturn]] void create_failed(const char* format, const std::string& name, int err) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(err));
    std::string text = strprintf(format, name.c_str());
    write_log_text(0, text);
    fatal("\a" + text + "\n");
}

// Loops because pread may deliver less than asked or be interrupted. End of file before len bytes
// counts as failure, so true means the buffer is completely filled.
bool pread_all(int fd, void* buf, std::size_t len, std::uint64_t off) {
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < len) {
        ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* buf, std::size_t len, std::uint64_t off) {
    std::size_t done = 0;
    const auto* p = static_cast<const unsigned char*>(buf);
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

void create_new_sqbase(const std::string& base_path) {
    const std::string sqi_name = creation_name(base_path + ".sqi");
    const std::string sqd_name = creation_name(base_path + ".sqd");
    // O_EXCL makes an existing file an error, so a base that is already there is never
    // overwritten.
    int sqi = open_fd(sqi_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (sqi < 0) create_failed("create_new_sqbase: error creating %s", sqi_name, errno);
    ::close(sqi);
    int sqd = open_fd(sqd_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (sqd < 0) {
        int err = errno;
        // Half a base would make every later run refuse the area.
        ::unlink(sqi_name.c_str());
        create_failed("create_new_sqbase: error creating %s", sqd_name, err);
    }
    auto header = store_sqbase(SqBase{});
    if (!pwrite_all(sqd, header.data(), header.size(), 0)) {
        // A write that returns 0 sets no errno; a zero value is reported as a full disk.
        int err = errno ? errno : ENOSPC;
        ::close(sqd);
        ::unlink(sqd_name.c_str());
        ::unlink(sqi_name.c_str());
        create_failed("create_new_sqbase: error wriing %s", sqd_name, err);
    }
    ::close(sqd);
}

int sqpack(const std::string& tag, const std::string& base_path) {
    sq_error() = 0;
    SquishAreaState area;
    if (!select_squish_area(tag, base_path, area)) return 0;
    const int sqd = area.sqd, sqi = area.sqi;
    // Every exit after the area is opened goes through here, so both descriptors get closed. Pass
    // locked as false only when the lock on the first .sqd byte was not obtained.
    auto finish = [&](bool locked, int result) {
        if (locked) unlock_region(sqd, 0, 1);
        ::close(sqi);  // also ends the lock on the whole .sqi
        ::close(sqd);
        return result;
    };
    if (lock_region(sqd, 0, 1) != 0) {
        write_log(0, "error locking sqd file\n");
        sq_error() = SQE_LOCKED;
        return finish(false, 0);
    }
    write_log(3, "sqd file locked OK\n");

    const std::int64_t old_size = file_length(sqd);
    // Bytes behind the base header, which is the most the packed frames may take. A file no longer
    // than the header, or a failed length query, gives 0 instead of wrapping around.
    const std::uint64_t room = old_size > std::int64_t(SQBASE_SIZE)
                                   ? std::uint64_t(old_size) - SQBASE_SIZE : 0;
    std::vector<unsigned char> out;
    SqBase old_base;
    try {
        out.resize(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc&) {
        sq_error() = SQE_MEMORY;
        return finish(true, 0);
    }
    {
        unsigned char b[SQBASE_SIZE];
        if (!pread_all(sqd, b, SQBASE_SIZE, 0)) {
            sq_error() = SQE_SQD_READ;
            return finish(true, 0);
        }
        old_base = load_sqbase(b);
    }
    const bool chat = settings().chat;
    std::uint32_t step = 1, counted = 0;
    const std::string utag = upper(tag);
    if (chat) {
        std::string line = strprintf("\npacking squish base (%s) ", utag.c_str());
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        // Spreads the progress marks over the rest of a 71-column line. For the tag NET the text
        // has 27 characters, so width is 43; with 430 messages a mark is printed at every 10th.
        long width = 71 - long(line.size() + 1);
        if (width > 0) step = std::max<std::uint32_t>(1, old_base.num_msg / std::uint32_t(width));
        else step = std::max<std::uint32_t>(1, old_base.num_msg);
    }
    // Header fields not reset here carry over from the old base. The free-frame chain is emptied
    // because packing leaves no gaps.
    SqBase nb = old_base;
    nb.num_msg = nb.high_msg = nb.begin_frame = nb.last_frame = 0;
    nb.first_free = nb.last_free = 0;
    nb.end_frame = SQBASE_SIZE;

    std::int64_t sqi_len = file_length(sqi);
    // The division drops an incomplete record at the end of the index.
    std::size_t n = sqi_len > 0 ? static_cast<std::size_t>(sqi_len / SQIDX_SIZE) : 0;
    std::vector<unsigned char> idx(n * SQIDX_SIZE);
    if (n > 0 && !pread_all(sqi, idx.data(), idx.size(), 0)) {
        sq_error() = SQE_SQI_READ;
        return finish(true, 0);
    }

    // Bytes of out filled so far; a frame built at out[o] will sit at SQBASE_SIZE + o in the file.
    std::uint64_t o = 0;
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
        if (chat && ++counted >= step) {
            std::fputs("3", stdout);
            std::fflush(stdout);
            counted = 0;
        }
        SqIdx e = load_sqidx(&idx[i * SQIDX_SIZE]);
        unsigned char hb[SQHDR_SIZE];
        // The sum is taken in 64 bits, since a large 32-bit offset could wrap and pass the check.
        if (e.ofs < SQBASE_SIZE || std::uint64_t(e.ofs) + SQHDR_SIZE > std::uint64_t(old_size)) {
            sq_error() = SQE_SQD_SEEK;
            break;
        }
        if (!pread_all(sqd, hb, SQHDR_SIZE, e.ofs)) {
            sq_error() = SQE_SQD_READ;
            break;
        }
        SqHdr h = load_sqhdr(hb);
        if (h.id != SQHDR_ID) {
            sq_error() = SQE_BAD_ID;
            break;
        }
        // A frame named twice would be copied twice and overrun the buffer.
        if (h.frame_type != FRAME_MSG || !seen.insert(e.ofs).second) {
            sq_error() = SQE_BAD_TYPE;
            break;
        }
        // The length comes from the file, so it is checked against both the end of the old file
        // and the space left in out before anything is copied.
        const std::uint64_t frame_end = std::uint64_t(e.ofs) + SQHDR_SIZE + h.msg_length;
        if (h.msg_length < XMSG_SIZE || frame_end > std::uint64_t(old_size) ||
            o + SQHDR_SIZE + h.msg_length > room) {
            sq_error() = SQE_CTRL_READ;
            break;
        }
        if (!pread_all(sqd, &out[o + SQHDR_SIZE], h.msg_length, std::uint64_t(e.ofs) + SQHDR_SIZE)) {
            sq_error() = SQE_CTRL_READ;
            break;
        }
        const std::uint64_t here = SQBASE_SIZE + o;
        // The next frame's place is known in advance because frames follow without gaps and a bad
        // entry abandons the whole pack. With messages of 300 and 500 bytes, the first points to
        // SQBASE_SIZE + SQHDR_SIZE + 300 and the second, being last, holds 0.
        h.next_frame = i + 1 == n ? 0 : static_cast<std::uint32_t>(here + SQHDR_SIZE + h.msg_length);
        h.prev_frame = nb.last_frame;
        h.frame_type = FRAME_MSG;
        // Cuts the frame to its message, giving up any spare room it had.
        h.frame_length = h.msg_length;
        auto hdr_bytes = store_sqhdr(h);
        std::memcpy(&out[o], hdr_bytes.data(), SQHDR_SIZE);
        nb.last_frame = static_cast<std::uint32_t>(here);
        // Zero can mean "not set yet" because no frame starts inside the base header.
        if (nb.begin_frame == 0) nb.begin_frame = nb.last_frame;
        e.ofs = nb.last_frame;
        auto ib = store_sqidx(e);
        std::memcpy(&idx[i * SQIDX_SIZE], ib.data(), SQIDX_SIZE);
        o += SQHDR_SIZE + h.msg_length;
    }
    // Up to here only memory was changed, so a bad entry leaves both files as they were.
    if (sq_error() != 0) return finish(true, 0);

    // The packed base is never larger than the old one, so it is written
    // over the old data and the file cut afterwards: a failed write leaves
    // no shortened base behind. The index follows once the data is in place.
    nb.num_msg = nb.high_msg = static_cast<std::uint32_t>(n);
    nb.end_frame = static_cast<std::uint32_t>(SQBASE_SIZE + o);
    auto header = store_sqbase(nb);
    if (!pwrite_all(sqd, header.data(), header.size(), 0)) {
        sq_error() = SQE_SQD_READ;
        return finish(true, 0);
    }
    if (o > 0 && !pwrite_all(sqd, out.data(), static_cast<std::size_t>(o), SQBASE_SIZE)) {
        sq_error() = SQE_SQI_WRITE;
        return finish(true, 0);
    }
    if (set_file_size(sqd, std::int64_t(SQBASE_SIZE + o)) != 0) {
        write_log(0, "sqpack: error truncating *.sqd file\n");
        return finish(true, 0);
    }
    if (n > 0 && !pwrite_all(sqi, idx.data(), idx.size(), 0)) {
        sq_error() = SQE_SQI_WRITE;
        return finish(true, 0);
    }
    if (chat) {
        std::fputs(" done.\n", stdout);
        std::fflush(stdout);
        std::string text = strprintf("Squish area: %s.  Original size= %ld. Packed size= %ld.\n",
                                     utag.c_str(), static_cast<long>(old_size),
                                     static_cast<long>(SQBASE_SIZE + o));
        std::fprintf(stderr, "%s\n", text.c_str());
        write_log_text(1, text);
    }
    return finish(true, 1);
}

int sqpack(const std::string& tag) {
    std::string path;
    if (!get_area_path(tag, path)) {
        // Clears the code of an earlier call, so a failed path lookup returns 0 without a stale
        // reason.
        sq_error() = 0;
        return 0;
    }
    return sqpack(tag, path);
}

}  // namespace qordep
