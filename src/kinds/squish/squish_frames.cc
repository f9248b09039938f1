/*
 * Moves base headers, frame headers and message bytes between memory and the .sqd. The base header
 * travels together with the free-chain hints, which are loaded on a read and saved on a write.
 * Frame headers are read by the strict read_frame_header or the silent peek_SQHDR; a message is
 * put together in memory and written in one call. A frame still marked as being written makes the
 * strict read fail with SQE_FRAME_LOCKED, and reopen_left_frame starts from that code to close the
 * frame under the lock.
 */
#include "kinds/squish/squish_frames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "base/fd.h"
#include "kinds/squish/squish_chain.h"

namespace qordep {

namespace {

// Header check of one frame: signature, type, and that its room lies inside
// the file, so that nothing read from it can lead a read or write astray.
int validate_SQHDR(const SqHdr& h, std::uint32_t offset, int expected, std::int64_t file_len) {
    if (h.id != SQHDR_ID) {
        write_log(2, "validate_SQHDR error: invalid ID:%08lX in SQHDR at offset %08lX\n",
                  ul(h.id), ul(offset));
        return SQE_BAD_ID;
    }
    // A frame being written gets a code of its own because read_frame_header tries again on that
    // one alone; another wrong type ends the read.
    if (h.frame_type != expected) {
        if (h.frame_type == FRAME_UPDATE) {
            write_log(2, "msg is locked at offset %08lX\n", ul(offset));
            return SQE_FRAME_LOCKED;
        }
        write_log(2,
                  "validate_SQHDR error: invalid frame type in SQHDR, expected: %d, got %d at "
                  "offset %08lX\n",
                  expected, int(h.frame_type), ul(offset));
        return SQE_BAD_TYPE;
    }
    if (!frame_fits(h, offset, file_len, expected == FRAME_MSG)) {
        write_log(2, "validate_SQHDR error: frame at offset %08lX does not fit the base\n",
                  ul(offset));
        return SQE_SQD_READ;
    }
    return SQE_OK;
}

}  // namespace

// Waits until byte 0 of the file can be locked for writing. The lock belongs to the open file
// description, so closing another descriptor of the same file does not drop it, as it would a
// plain POSIX lock. A signal during the wait starts it again.
bool wait_sqd_lock(int& error, int fd) {
    struct flock fl;
    // Open file description locks require l_pid to be 0, which the clearing sees to.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            write_log(0, "error locking sqd file\n");
            error = SQE_LOCKED;
            return false;
        }
    }
    return true;
}

bool frame_fits(const SqHdr& h, std::uint32_t offset, std::int64_t file_len, bool message) {
    // Summed in 64 bits, since a damaged frame_length near 4 GiB would wrap in 32 bits and seem to
    // fit.
    std::uint64_t room_end = std::uint64_t(offset) + SQHDR_SIZE + h.frame_length;
    bool fits = offset >= SQBASE_SIZE && room_end <= std::uint64_t(file_len);
    // The lengths of a message nest: XMSG and control information within msg_length, msg_length
    // within the room. With clen 11, msg_length must be at least 238 + 11 = 249.
    if (message)
        fits = fits && h.msg_length <= h.frame_length &&
               std::uint64_t(XMSG_SIZE) + h.clen <= h.msg_length;
    return fits;
}

// Checks neither signature, type nor lengths, and reports a failure by its result alone; a caller
// has to look at the id itself, as reopen_left_frame does.
bool peek_SQHDR(int sqd, std::uint32_t offset, SqHdr& hdr) {
    unsigned char b[SQHDR_SIZE];
    if (offset < SQBASE_SIZE || pread_full(sqd, b, SQHDR_SIZE, offset) != long(SQHDR_SIZE))
        return false;
    hdr = load_sqhdr(b);
    return true;
}

bool peek_xmsg(int sqd, std::uint32_t frame, XMsg& x) {
    unsigned char b[XMSG_SIZE];
    if (pread_full(sqd, b, XMSG_SIZE, std::uint64_t(frame) + SQHDR_SIZE) != long(XMSG_SIZE))
        return false;
    x = load_xmsg(b);
    return true;
}

// Offset 0 means no frame and passes. A frame at 256 needs its whole header in the file, so at
// least 284 bytes.
bool past_end(std::uint32_t offset, std::uint64_t file_len) {
    return offset != 0 && std::uint64_t(offset) + SQHDR_SIZE > file_len;
}

bool header_past_end(const SqBase& base, std::uint64_t file_len) {
    // end_frame is compared without a frame header's size, as it may equal the file's length: both
    // are 256 when the file is just the base header.
    return base.end_frame > file_len || past_end(base.begin_frame, file_len) ||
           past_end(base.last_frame, file_len) || past_end(base.first_free, file_len) ||
           past_end(base.last_free, file_len);
}

bool has_umsgid(const XMsg& x) { return (x.attr & XMSG_UMSGID_VALID) != 0; }

bool read_sqbase(int& error, int sqd, SqBase& base, SquishFreeHints& hints,
                 const FileId* sqd_id) {
    unsigned char b[SQBASE_SIZE];
    // One read: its first two bytes are the header's length, checked first.
    const long long n = pread_full(sqd, b, SQBASE_SIZE, 0);
    if (n < 2 || get_le16(b) != SQBASE_SIZE) {
        write_log(3, "read_sqbase error: _sqbase corrupted (%d read)\n",
                  n >= 2 ? int(get_le16(b)) : int(n));
        error = SQE_SQD_READ;
        return false;
    }
    if (n != static_cast<long long>(SQBASE_SIZE)) {
        write_log(3, "read_sqbase: error reading _sqbase header, asked:%d, read:%ld\n",
                  int(SQBASE_SIZE), static_cast<long>(n));
        error = SQE_SQD_READ;
        return false;
    }
    base = load_sqbase(b);
    load_free_hint(hints, sqd, b, sqd_id);
    return true;
}

bool update_sqbase(int& error, int sqd, const SqBase& base, SquishFreeHints& hints,
                   const FileId* sqd_id) {
    auto b = store_sqbase(base);
    if (!pwrite_all(sqd, b.data(), b.size(), 0)) {
        write_log(2, "update_sqbase: error writing _sqbase\n");
        error = SQE_SQD_WRITE;
        // Part of the header may have landed, so the largest room known so far is dropped before
        // the save.
        hints.known = false;
        save_free_hint(hints, sqd, b, sqd_id);
        return false;
    }
    save_free_hint(hints, sqd, b, sqd_id);
    return true;
}

bool read_frame_header(int& error, int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr) {
    return read_frame_header(error, sqd, offset, expected_type, hdr, -1);
}

// `sqd_len` below 0: asked for each check.
bool read_frame_header(int& error, int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr,
                       std::int64_t sqd_len) {
    if (offset < SQBASE_SIZE) {
        // No frame lies inside the base header; writing one there would
        // destroy it.
        write_log(2, "goto_frame: lseek error in *.sqd,  asked:%08lX, got:%08lX\n", ul(offset),
                  ul(SQBASE_SIZE));
        error = SQE_SQD_SEEK;
        return false;
    }
    // Each round reads the header afresh, as a writer may finish the frame between two tries.
    // After ten, the error still says SQE_FRAME_LOCKED.
    for (int attempt = 0; attempt < 10; ++attempt) {
        unsigned char b[SQHDR_SIZE];
        long long n = pread_full(sqd, b, SQHDR_SIZE, offset);
        if (n != static_cast<long long>(SQHDR_SIZE)) {
            write_log(2, "read_SQHDR: error reading sqhdr, asked:%d, read:%ld, offset:%08lX\n",
                      int(SQHDR_SIZE), static_cast<long>(n), ul(offset));
            error = SQE_SQD_READ;
            return false;
        }
        hdr = load_sqhdr(b);
        int rc = validate_SQHDR(hdr, offset, expected_type,
                                sqd_len >= 0 ? sqd_len : file_length(sqd));
        if (rc == SQE_OK) return true;
        error = rc;
        if (rc != SQE_FRAME_LOCKED) return false;
    }
    return false;
}

bool write_frame_header(int& error, int sqd, std::uint32_t offset, const SqHdr& hdr) {
    auto b = store_sqhdr(hdr);
    long long n = pwrite_full(sqd, b.data(), b.size(), offset);
    if (n != static_cast<long long>(b.size())) {
        write_log(2, "write_SQHDR: error writing sqhdr, asked:%d, written:%ld, offset:%08lX\n",
                  int(SQHDR_SIZE), static_cast<long>(n), ul(offset));
        error = SQE_SQD_WRITE;
        return false;
    }
    return true;
}

namespace {

// The message bytes of a frame: XMSG, control information with its NUL,
// text with its NUL.
void append_message_bytes(std::string& out, const XMsg& x, const std::string& ctrl,
                          const std::string& body) {
    const auto xb = store_xmsg(x);
    out.append(reinterpret_cast<const char*>(xb.data()), xb.size());
    out.append(ctrl.c_str(), ctrl.size() + 1);
    out.append(body.c_str(), body.size() + 1);
}

// Writes `bytes` in one write: `head` bytes of the frame header at `frame`
// (0 or all of it), then the message bytes. A write that stops is logged as
// the write of the part it stopped in would be.
bool write_frame_bytes(int& error, int sqd, std::uint32_t frame, const std::string& bytes,
                       std::size_t head, std::size_t ctrl_size, const char* what,
                       bool text_on_stdout) {
    // With the header in `bytes` the write starts at the frame itself; with head 0 it starts just
    // behind the 28 header bytes.
    const std::uint64_t pos = std::uint64_t(frame) + SQHDR_SIZE - head;
    const long long n = pwrite_full(sqd, bytes.data(), bytes.size(), pos);
    if (n == static_cast<long long>(bytes.size())) return true;
    error = SQE_SQD_WRITE;
    // A failed write counts as nothing written. With head 28 and ctrl_size 10, a stop below byte
    // 28 is in the header, below 266 in the XMSG, below 277 in the control information, and from
    // there on in the text.
    const std::uint64_t done = n < 0 ? 0 : std::uint64_t(n);
    if (done < head) {
        write_log(2, "write_SQHDR: error writing sqhdr, asked:%d, written:%ld, offset:%08lX\n",
                  int(SQHDR_SIZE), static_cast<long>(n), ul(frame));
    } else if (done < head + XMSG_SIZE) {
        write_log(3, "%s: error writing XMSG, frame at %08lX\n", what, ul(frame));
    } else if (done < head + XMSG_SIZE + ctrl_size + 1) {
        write_log(3, "%s: error writing CTRL, frame at %08lX\n", what, ul(frame));
    } else if (text_on_stdout) {
        std::printf("%s: error writing text, frame at %08lX\n", what, ul(frame));
        std::fflush(stdout);
    } else {
        write_log(3, "%s: error writing text, frame at %08lX\n", what, ul(frame));
    }
    return false;
}

}  // namespace

// Leaves the frame header alone and does not compare the length with the room; the caller must
// have made sure that the message fits.
bool write_message(int& error, int sqd, std::uint32_t frame, const XMsg& x, const std::string& ctrl,
                   const std::string& body, const char* what, bool text_on_stdout) {
    std::string bytes;
    bytes.reserve(XMSG_SIZE + ctrl.size() + body.size() + 2);
    append_message_bytes(bytes, x, ctrl, body);
    return write_frame_bytes(error, sqd, frame, bytes, 0, ctrl.size(), what, text_on_stdout);
}

bool write_new_frame(int& error, int sqd, std::uint32_t frame, const SqHdr& hdr, const XMsg& x,
                     const std::string& ctrl, const std::string& body, const char* what) {
    std::string bytes;
    bytes.reserve(SQHDR_SIZE + XMSG_SIZE + ctrl.size() + body.size() + 2);
    const auto hb = store_sqhdr(hdr);
    bytes.append(reinterpret_cast<const char*>(hb.data()), hb.size());
    append_message_bytes(bytes, x, ctrl, body);
    return write_frame_bytes(error, sqd, frame, bytes, SQHDR_SIZE, ctrl.size(), what, true);
}

bool message_need(int& error, const std::string& ctrl, const std::string& body,
                  std::uint32_t& need) {
    // For 10 bytes of control information and 100 of text: 238 + 11 + 101 = 350. The frame header
    // is not counted in; the limit takes it and the base header off.
    std::uint64_t n = std::uint64_t(XMSG_SIZE) + ctrl.size() + 1 + body.size() + 1;
    if (n > kMaxOffset - SQBASE_SIZE - SQHDR_SIZE) {
        error = SQE_SQD_WRITE;
        return false;
    }
    need = static_cast<std::uint32_t>(n);
    return true;
}

// Finds the lengths of a half-written message again from the NULs that end its parts. The whole
// room is read into memory, so the caller first checks that frame_length lies within the file. The
// caller's own header keeps its old values.
bool close_left_frame(int& error, int sqd, std::uint32_t frame, SqHdr hdr) {
    std::string room(hdr.frame_length, '\0');
    if (room.size() < XMSG_SIZE + 2 ||
        pread_full(sqd, room.data(), room.size(), std::uint64_t(frame) + SQHDR_SIZE) !=
            static_cast<long long>(room.size()))
        return false;
    // A part without a NUL runs to the end of the room, so both lengths stay within it.
    std::size_t ctrl_end = room.find('\0', XMSG_SIZE);
    if (ctrl_end == std::string::npos) ctrl_end = room.size() - 1;
    std::size_t text_end = room.find('\0', ctrl_end + 1);
    if (text_end == std::string::npos) text_end = std::max(ctrl_end, room.size() - 1);
    // Both lengths take in their NUL: with NULs at 248 and 280, clen is 11 and msg_length 281.
    hdr.clen = static_cast<std::uint32_t>(ctrl_end - XMSG_SIZE + 1);
    hdr.msg_length = static_cast<std::uint32_t>(text_end + 1);
    hdr.frame_type = FRAME_MSG;
    if (!write_frame_header(error, sqd, frame, hdr)) return false;
    write_log(0, "squish frame at %08lX was left half written, closed again\n", ul(frame));
    return true;
}

bool reopen_left_frame(int& error, int sqd, std::uint32_t frame, SqHdr& hdr) {
    if (error != SQE_FRAME_LOCKED || lock_region(sqd, 0, 1) != 0) return false;
    SqHdr h;
    bool ok = peek_SQHDR(sqd, frame, h) && h.id == SQHDR_ID;
    // Looked at again under the lock: the writer may have closed the frame since, and then there
    // is nothing to mend and the read at the end takes it as it is.
    if (ok && h.frame_type == FRAME_UPDATE)
        ok = frame_fits(h, frame, file_length(sqd), false) &&
             close_left_frame(error, sqd, frame, h);
    unlock_region(sqd, 0, 1);
    if (!ok) {
        // Closing the frame may have set another code; the caller gets back the one it came with.
        error = SQE_FRAME_LOCKED;
        return false;
    }
    return read_frame_header(error, sqd, frame, FRAME_MSG, hdr);
}

}  // namespace qordep
