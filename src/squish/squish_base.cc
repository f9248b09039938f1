/*
 * Reads, adds, rewrites and removes messages in a Squish base: the .sqd holds frames linked into a
 * message chain and a free chain, the .sqi one index record per message. select_squish_area()
 * opens both files and loads the index, read_sq() steps through it, and update_squish_msg() and
 * kill_squish_msg() act on the message read last. Changes to the chains run under the lock of the
 * .sqd and write its base header after the frames. For a selected area the changed index stays in
 * memory until close_squish_area() saves it. Most failures leave a code in sq_error().
 */
#include "squish/squish_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';
// Frames are linked by 32-bit offsets, so no frame may end beyond this.
constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;

// Reads up to `len` bytes at `off`; the count read (short at end of file),
// -1 on error.
long long pread_count(int fd, void* buf, std::size_t len, std::uint64_t off) {
    // pread may return fewer bytes than asked, so the loop goes on from `done` until the count is
    // full or the file ends. An error after some bytes gives the short count and not -1, so
    // callers must compare the result with the length they asked for.
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < len) {
        ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) {
            // A signal arrived before any byte was moved; the same read is tried again.
            if (errno == EINTR) continue;
            return done ? static_cast<long long>(done) : -1;
        }
        if (n == 0) break;
        done += std::size_t(n);
    }
    return static_cast<long long>(done);
}

// The write twin of pread_count(): -1 only when nothing at all was written. A count below `len`
// means that the bytes before it are already in the file.
long long pwrite_count(int fd, const void* buf, std::size_t len, std::uint64_t off) {
    std::size_t done = 0;
    const auto* p = static_cast<const unsigned char*>(buf);
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? static_cast<long long>(done) : -1;
        }
        if (n == 0) break;
        done += std::size_t(n);
    }
    return static_cast<long long>(done);
}

// False can leave part of the data written, since a short count fails here like an error does.
bool pwrite_all(int fd, const void* buf, std::size_t len, std::uint64_t off) {
    return pwrite_count(fd, buf, len, off) == static_cast<long long>(len);
}

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

// Lock of byte 0 of the .sqd, held while a frame chain is being changed.
class SqdLock {
public:
    // A failed lock leaves an unlocked object and SQE_LOCKED in sq_error(), so the user has to ask
    // locked() before touching a chain. `fail_level` is the log level for that failure.
    SqdLock(int fd, int fail_level) : fd_(fd) {
        if (lock_region(fd_, 0, 1) != 0) {
            write_log(fail_level, "error locking sqd file\n");
            sq_error() = SQE_LOCKED;
            return;
        }
        locked_ = true;
        write_log(3, "sqd file locked OK\n");
    }
    // Lets the functions below return at any failed step without unlocking by hand.
    ~SqdLock() { release(); }
    SqdLock(const SqdLock&) = delete;
    SqdLock& operator=(const SqdLock&) = delete;
    bool locked() const { return locked_; }
    // May be called before the end of the scope; clearing locked_ keeps the destructor from
    // unlocking a second time.
    void release() {
        if (locked_) unlock_region(fd_, 0, 1);
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

// Header check of one frame: signature, type, and that its room lies inside
// the file, so that nothing read from it can lead a read or write astray.
int validate_SQHDR(const SqHdr& h, std::uint32_t offset, int expected, std::int64_t file_len) {
    if (h.id != SQHDR_ID) {
        write_log(2, "validate_SQHDR error: invalid ID:%08lX in SQHDR at offset %08lX\n",
                  ul(h.id), ul(offset));
        return SQE_BAD_ID;
    }
    if (h.frame_type != expected) {
        // FRAME_UPDATE marks a frame whose writer has not finished. It gets a code of its own so
        // that read_SQHDR() can try again instead of giving up.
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
    // Summed in 64 bits: in 32 bits an offset of FFFFFF00 hex and a room of 200 hex would wrap to
    // 100 hex and seem to fit a small file.
    std::uint64_t room_end = std::uint64_t(offset) + SQHDR_SIZE + h.frame_length;
    bool fits = room_end <= std::uint64_t(file_len);
    // A message frame must also hold its own parts: the message within the room, and XMSG plus
    // control information within the message. read_sq() sizes its buffer and its cuts by these
    // lengths. Free frames are not asked, since append_free() leaves the old message lengths
    // standing in them.
    if (expected == FRAME_MSG)
        fits = fits && h.msg_length <= h.frame_length &&
               std::uint64_t(XMSG_SIZE) + h.clen <= h.msg_length;
    if (!fits) {
        write_log(2, "validate_SQHDR error: frame at offset %08lX does not fit the base\n",
                  ul(offset));
        return SQE_SQD_READ;
    }
    return SQE_OK;
}

// Which lines of a text belong into the control information.
bool starts_soh(const std::string& s) { return !s.empty() && s[0] == kSoh; }

void strip_line_ends(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

// What this process last learnt about the free chain of a base: the largest
// room on it, valid while the base header is byte for byte the one written
// with it. Every change of the free chain, by any writer, changes the header
// (its free-chain ends or its counts), so a header that still matches means
// the chain is as it was. Without this, writing back a whole area of grown
// messages walks a free chain that grows by one frame per message.
struct FreeHint {
    // Compared whole with the header on disk by load_free_hint().
    SqBaseBytes header{};
    std::uint32_t max_room = 0;
};
// Keyed by device and inode, so a base is recognised again through another path or a newly opened
// descriptor.
std::map<std::pair<dev_t, ino_t>, FreeHint> g_free_hints;
bool g_free_known = false;       // the max below holds for the chain being changed
// Largest room on that chain; it means nothing while g_free_known is false.
std::uint32_t g_free_max = 0;

bool base_key(int sqd, std::pair<dev_t, ino_t>& key) {
    struct stat st;
    if (fstat(sqd, &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

// Called with the base header just read at the start of a change.
void load_free_hint(int sqd, const unsigned char* header) {
    // Reset first, since both globals may still describe another base.
    g_free_known = false;
    std::pair<dev_t, ino_t> key;
    // Doing without a hint costs a walk of the chain, nothing more.
    if (!base_key(sqd, key)) return;
    auto it = g_free_hints.find(key);
    if (it == g_free_hints.end()) return;
    // Taken, not kept: only a change that ends with its header written
    // leaves a hint behind.
    FreeHint hint = it->second;
    g_free_hints.erase(it);
    // A differing header means that the chain may have changed, so find_hole() has to walk it.
    if (std::memcmp(hint.header.data(), header, SQBASE_SIZE) != 0) return;
    g_free_known = true;
    g_free_max = hint.max_room;
}

// Called with the base header just written.
void save_free_hint(int sqd, const SqBaseBytes& header) {
    std::pair<dev_t, ino_t> key;
    if (!base_key(sqd, key)) return;
    // An uncertain maximum must not stay behind under this key, or a later search could pass over
    // a hole that fits.
    if (!g_free_known) {
        g_free_hints.erase(key);
        return;
    }
    g_free_hints[key] = FreeHint{header, g_free_max};
}

// Finds the first free frame whose room holds `need` bytes: `hole` 0 when
// none does; false on a damaged chain.
bool find_hole(int sqd, const SqBase& base, std::uint32_t need, std::uint32_t& hole,
               SqHdr& hole_hdr, std::int64_t file_len) {
    // First fit: with free rooms of 100, 300 and 200 bytes, a need of 250 takes the 300 and leaves
    // the 200 unread. A need of 400 walks all three, finds none and notes 300 as the maximum, so
    // the next need above 300 is answered by the test below without a read.
    hole = 0;
    if (g_free_known && need > g_free_max) return true;
    // A chain longer than the file can hold frames loops.
    std::uint64_t limit = std::uint64_t(file_len) / SQHDR_SIZE + 1;
    std::uint32_t max_room = 0;
    for (std::uint32_t off = base.first_free; off != 0; off = hole_hdr.next_frame) {
        if (limit-- == 0) {
            write_log(2, "find_hole: free chain of *.sqd loops at offset %08lX\n", ul(off));
            sq_error() = SQE_BAD_TYPE;
            g_free_known = false;
            return false;
        }
        // Each header is checked as FRAME_FREE, so a free chain that leads into a message frame is
        // reported as damaged and that frame is not handed out.
        if (!read_SQHDR(sqd, off, FRAME_FREE, hole_hdr)) {
            g_free_known = false;
            return false;
        }
        if (hole_hdr.frame_length >= need) {
            hole = off;
            g_free_known = false;  // the hole leaves the chain
            return true;
        }
        max_room = std::max(max_room, hole_hdr.frame_length);
    }
    // The walk reached the end, so max_room covers the whole chain. For an empty chain it is 0,
    // and later searches skip the walk until append_free() raises it.
    g_free_known = true;
    g_free_max = max_room;
    return true;
}

// Takes a frame (header `hdr`) out of a chain of frames of one type whose
// ends are `first` and `last`: the message chain or the free chain.
bool unlink_frame(int sqd, const SqHdr& hdr, int type, std::uint32_t& first,
                  std::uint32_t& last) {
    SqHdr other;
    // The neighbours are changed on disk at once, while `first` and `last` change only in the
    // caller's base header in memory. With A, B and C linked, taking out B points A to C and C
    // back to A; taking out A makes B the first. The links inside the frame itself stay as they
    // were.
    if (hdr.prev_frame == 0) {
        first = hdr.next_frame;
    } else {
        if (!read_SQHDR(sqd, hdr.prev_frame, type, other)) return false;
        other.next_frame = hdr.next_frame;
        if (!write_SQHDR(sqd, hdr.prev_frame, other)) return false;
    }
    if (hdr.next_frame == 0) {
        last = hdr.prev_frame;
    } else {
        if (!read_SQHDR(sqd, hdr.next_frame, type, other)) return false;
        other.prev_frame = hdr.prev_frame;
        if (!write_SQHDR(sqd, hdr.next_frame, other)) return false;
    }
    return true;
}

// Takes a frame out of the free chain; `hdr` is its header.
bool unlink_free(int sqd, SqBase& base, const SqHdr& hdr) {
    return unlink_frame(sqd, hdr, FRAME_FREE, base.first_free, base.last_free);
}

// Appends a frame (header `hdr`, already out of the message chain) to the
// end of the free chain and writes its header.
bool append_free(int sqd, SqBase& base, std::uint32_t frame, SqHdr hdr) {
    // An empty chain gets the frame as both of its ends; otherwise the old last frame has to be
    // linked to it on disk as well.
    if (base.first_free == 0) {
        base.first_free = base.last_free = frame;
        hdr.prev_frame = 0;
    } else {
        SqHdr last;
        if (!read_SQHDR(sqd, base.last_free, FRAME_FREE, last)) return false;
        last.next_frame = frame;
        if (!write_SQHDR(sqd, base.last_free, last)) return false;
        hdr.prev_frame = base.last_free;
        base.last_free = frame;
    }
    hdr.next_frame = 0;
    hdr.frame_type = FRAME_FREE;
    // Keeps a known maximum true for the longer chain. While g_free_known is false the value is
    // not used, so raising it does no harm.
    g_free_max = std::max(g_free_max, hdr.frame_length);
    // frame_length is written back unchanged, so the frame can later be reused with its whole
    // room.
    return write_SQHDR(sqd, frame, hdr);
}

// Takes a message frame out of the message chain and puts it on the free
// chain (the base header in memory is changed, not written).
bool free_frame(int sqd, SqBase& base, std::uint32_t frame) {
    SqHdr hdr;
    if (!read_SQHDR(sqd, frame, FRAME_MSG, hdr)) return false;
    // Unhook first: append_free() overwrites prev_frame and next_frame in the frame's header, and
    // these are the way to its neighbours.
    if (!unlink_frame(sqd, hdr, FRAME_MSG, base.begin_frame, base.last_frame)) return false;
    return append_free(sqd, base, frame, hdr);
}

// Writes the message bytes of a frame: XMSG, control information with its
// NUL, text with its NUL. `what` names the caller in the log lines.
bool write_message(int sqd, std::uint32_t frame, const XMsg& x, const std::string& ctrl,
                   const std::string& body, const char* what, bool text_on_stdout = false) {
    // c_str() supplies the NUL that each + 1 writes. Nothing here checks the room: the frame must
    // have at least message_need() bytes, or the text would run over the header of the frame
    // behind it.
    std::uint64_t pos = std::uint64_t(frame) + SQHDR_SIZE;
    auto xb = store_xmsg(x);
    if (!pwrite_all(sqd, xb.data(), xb.size(), pos)) {
        write_log(3, "%s: error writing XMSG, frame at %08lX\n", what, ul(frame));
        sq_error() = SQE_SQD_WRITE;
        return false;
    }
    pos += XMSG_SIZE;
    if (!pwrite_all(sqd, ctrl.c_str(), ctrl.size() + 1, pos)) {
        write_log(3, "%s: error writing CTRL, frame at %08lX\n", what, ul(frame));
        sq_error() = SQE_SQD_WRITE;
        return false;
    }
    pos += ctrl.size() + 1;
    if (!pwrite_all(sqd, body.c_str(), body.size() + 1, pos)) {
        if (text_on_stdout) {
            std::printf("%s: error writing text, frame at %08lX\n", what, ul(frame));
            std::fflush(stdout);
        } else {
            write_log(3, "%s: error writing text, frame at %08lX\n", what, ul(frame));
        }
        sq_error() = SQE_SQD_WRITE;
        return false;
    }
    return true;
}

// The room a message needs: XMSG, control information and text, each of the
// two strings with its NUL. False when it cannot be stored in a frame.
bool message_need(const std::string& ctrl, const std::string& body, std::uint32_t& need) {
    // With 10 bytes of control information and 100 of text this is XMSG_SIZE + 11 + 101. The sum
    // is made in 64 bits and refused when a frame of that size, placed right behind the base
    // header, would already end past the 32-bit offsets.
    std::uint64_t n = std::uint64_t(XMSG_SIZE) + ctrl.size() + 1 + body.size() + 1;
    if (n > kMaxOffset - SQBASE_SIZE - SQHDR_SIZE) {
        sq_error() = SQE_SQD_WRITE;
        return false;
    }
    need = static_cast<std::uint32_t>(n);
    return true;
}

// Places a new frame for `need` bytes: a hole of the free chain or the end
// of the used space. The header starts as the hole's, or with its room.
bool place_frame(int sqd, SqBase& base, std::uint32_t need, std::uint32_t& frame, SqHdr& hdr,
                 const char* what, bool short_hole_log) {
    std::int64_t file_len = file_length(sqd);
    std::uint32_t hole = 0;
    SqHdr hole_hdr;
    if (!find_hole(sqd, base, need, hole, hole_hdr, file_len)) {
        write_log(3, "%s: error finding hole in squish base\n", what);
        return false;
    }
    // 0 can stand for "no hole" because the base header lies at that offset.
    if (hole != 0) {
        if (short_hole_log)
            write_log(3, "got hole at  %08x\n", unsigned(hole));
        else
            write_log(3, "got hole at  %08lX\n", ul(hole));
        if (!unlink_free(sqd, base, hole_hdr)) return false;
        frame = hole;
        // A hole is used whole and not split: a need of 250 in a hole of 300 keeps frame_length
        // 300, and the spare 50 bytes let the message grow in place later.
        hdr = hole_hdr;
        return true;
    }
    write_log(3, "hole not found, adding msg to sqbase\n");
    std::uint64_t end = std::uint64_t(base.end_frame) + SQHDR_SIZE + need;
    // An end_frame inside the base header would put the message on top of it, and an end past 32
    // bits could not be linked. Both are refused before end_frame moves.
    if (base.end_frame < SQBASE_SIZE || end > kMaxOffset) {
        write_log(2, "%s: no room at the end of *.sqd (end_frame %08lX)\n", what,
                  ul(base.end_frame));
        sq_error() = SQE_SQD_WRITE;
        return false;
    }
    frame = base.end_frame;
    // Claimed in memory only; the claim takes effect on disk when the caller writes the base
    // header.
    base.end_frame = static_cast<std::uint32_t>(end);
    hdr = SqHdr{};
    hdr.frame_length = need;
    return true;
}

// Step `sqwrite` of adding: the new frame's offset, 0 on failure.
std::uint32_t sqwrite(int sqd, SqBase& base, XMsg& x, const std::string& ctrl,
                      const std::string& body) {
    std::uint32_t need;
    if (!message_need(ctrl, body, need)) return 0;
    // Remembered because base.last_frame moves to the new frame below, while the old last frame
    // still needs its forward link.
    std::uint32_t old_last = base.last_frame;
    std::uint32_t frame;
    SqHdr hdr;
    if (!place_frame(sqd, base, need, frame, hdr, "sqwrite", true)) return 0;
    write_log(3, "writing new msg at frame off: %08X\n", unsigned(frame));
    base.last_frame = frame;
    if (base.begin_frame == 0) base.begin_frame = frame;
    hdr.id = SQHDR_ID;
    hdr.next_frame = 0;
    hdr.prev_frame = old_last;
    hdr.msg_length = need;
    hdr.clen = static_cast<std::uint32_t>(ctrl.size() + 1);
    // The frame is marked unfinished while its bytes are written, and FRAME_MSG goes in after the
    // last of them. A reader that comes in between gets SQE_FRAME_LOCKED and not half a message.
    hdr.frame_type = FRAME_UPDATE;
    if (!write_SQHDR(sqd, frame, hdr)) return 0;
    // Must come before write_message(), which stores `x`. The caller sees the number too: with
    // base.uid 12 this message gets 12, the next one 13, and add_squish_msg() puts the 12 into the
    // index record.
    x.umsgid = base.uid;
    x.attr |= XMSG_UMSGID_VALID;
    ++base.uid;
    ++base.num_msg;
    ++base.high_msg;
    if (!write_message(sqd, frame, x, ctrl, body, "sqwrite", true)) return 0;
    hdr.frame_type = FRAME_MSG;
    if (!write_SQHDR(sqd, frame, hdr)) return 0;
    // The old last frame points to the new one only now that it is complete, so a walk along the
    // chain does not enter it earlier.
    if (old_last != 0) {
        SqHdr last;
        if (!read_SQHDR(sqd, old_last, FRAME_MSG, last)) return 0;
        last.next_frame = frame;
        if (!write_SQHDR(sqd, old_last, last)) return 0;
    }
    return frame;
}

bool write_SQIDX(int sqi, const SqIdx& entry) {
    // The record goes behind the last one, so the index keeps the order in which messages were
    // added.
    std::int64_t len = file_length(sqi);
    if (len < 0) {
        write_log(3, "write_SQIDX: lseek error in *.sqi, asked:%08lX, got:%08lX\n", 0ul,
                  static_cast<unsigned long>(-1L));
        sq_error() = SQE_SQI_SEEK;
        return false;
    }
    auto b = store_sqidx(entry);
    long long n = pwrite_count(sqi, b.data(), b.size(), std::uint64_t(len));
    if (n != static_cast<long long>(b.size())) {
        write_log(3, "write_SQIDX: error writing *.sqi, asked:%ld, written:%ld, offset:%08lX\n",
                  static_cast<long>(b.size()), static_cast<long>(n), ul(std::uint64_t(len)));
        sq_error() = SQE_SQI_WRITE;
        return false;
    }
    return true;
}

// The .sqi of an area that is not loaded in memory, and the position of the
// record of `frame` in it.
bool find_idx_record(int sqi, std::uint32_t frame, std::string& data, std::size_t& at) {
    std::int64_t len = file_length(sqi);
    // Only whole records will do: the loop below would read past the end of `data` on a cut-off
    // last one.
    if (len < 0 || len % SQIDX_SIZE != 0) {
        sq_error() = SQE_SQI_READ;
        return false;
    }
    data.assign(static_cast<std::size_t>(len), '\0');
    if (pread_count(sqi, data.data(), data.size(), 0) != len) {
        sq_error() = SQE_SQI_READ;
        return false;
    }
    for (at = 0; at < data.size(); at += SQIDX_SIZE)
        if (load_sqidx(reinterpret_cast<const unsigned char*>(&data[at])).ofs == frame) return true;
    write_log(2, "drop_first_idx: no record of frame %08lX in *.sqi\n", ul(frame));
    sq_error() = SQE_SQI_READ;
    return false;
}

// Removes that record: the records after it move down before the file is
// cut, so that the file never lacks a record that is still valid.
bool drop_idx_record(int sqi, const std::string& data, std::size_t at) {
    // Dropping record 1 of 5, counted from 0, leaves a rest of 3: records 2 to 4 are written from
    // position 1 on and the file is cut to 4 records. For the last record the rest is 0 and only
    // the cut remains.
    std::size_t rest = data.size() - at - SQIDX_SIZE;
    if (rest > 0 && !pwrite_all(sqi, data.data() + at + SQIDX_SIZE, rest, at)) {
        sq_error() = SQE_SQI_WRITE;
        return false;
    }
    if (set_file_size(sqi, std::int64_t(data.size() - SQIDX_SIZE)) != 0) {
        sq_error() = SQE_SQI_WRITE;
        return false;
    }
    return true;
}

// Readers keep the unique number of the last message read in the lastread
// file; a pointer at a killed message moves to the message before it.
void update_squish_lastread(const std::string& base_path, std::uint32_t killed,
                            std::uint32_t previous) {
    auto path = find_name(base_path + ".sql");
    // Without a .sql file there is nothing to correct. Failures in this function are not reported,
    // as the message itself is already gone.
    if (!path || !is_regular_file(*path)) return;
    int fd = open_fd(*path, O_RDWR);
    if (fd < 0) return;
    std::int64_t len = file_length(fd);
    if (len >= 4) {
        std::string data(static_cast<std::size_t>(len), '\0');
        if (pread_count(fd, data.data(), data.size(), 0) == len) {
            bool changed = false;
            auto* p = reinterpret_cast<unsigned char*>(data.data());
            // Each pointer is 4 bytes, low byte first. If message 17 is killed and 15 is the live
            // one before it, each 17 becomes 15 and pointers at other messages keep their place.
            // Bytes after the last whole group of four stay as they are.
            for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
                if (get_le32(p + i) == killed) {
                    put_le32(p + i, previous);
                    changed = true;
                }
            }
            if (changed) pwrite_all(fd, data.data(), data.size(), 0);
        }
    }
    ::close(fd);
}

// Kills the message in `frame`. `index` and `entry` name its record in the
// in-memory index of a selected area (marked deleted); without an index the
// record is removed from the .sqi file.
bool kill_frame(int sqd, int sqi, std::vector<SqIdx>* index, std::size_t entry,
                std::uint32_t frame, const std::string& base_path, std::uint32_t prev_uid) {
    if (sqd < 0 || sqi < 0) {
        const char* text = "kill_squish_msg panic: squish base(s) not opened\n";
        write_log(0, "%s", text);
        fatal(std::string("\a") + text + "\n");
    }
    // Another writer changes the same chains under this lock.
    SqdLock lock(sqd, 0);
    if (!lock.locked()) return false;
    SqBase base;
    if (!read_sqbase(sqd, base)) return false;
    if (base.num_msg == 0 || base.high_msg == 0) {
        write_log(3, "trying to do delete in empty sqbase\n");
        return false;
    }
    std::string sqi_data;
    std::size_t sqi_at = 0;
    // Both index checks come before the first change to the .sqd, so a frame that has no index
    // record, or a position that no longer fits the frame, is refused with the chains untouched.
    if (!index && !find_idx_record(sqi, frame, sqi_data, sqi_at)) return false;
    if (index && (entry >= index->size() || (*index)[entry].ofs != frame)) {
        write_log(2, "kill_squish_msg: index entry %lu does not name frame %08lX\n",
                  static_cast<unsigned long>(entry + 1), ul(frame));
        sq_error() = SQE_BAD_OFS;
        return false;
    }
    if (!free_frame(sqd, base, frame)) return false;
    --base.num_msg;
    --base.high_msg;
    if (!update_sqbase(sqd, base)) return false;
    // The index file is cut only after the .sqd has let go of the message. The lastread file is
    // not touched on this path.
    if (!index) return drop_idx_record(sqi, sqi_data, sqi_at);
    // Read before the marking below overwrites it. The record stays in the vector, so the
    // positions of later messages do not shift, and save_idx() leaves it out of the file.
    std::uint32_t killed_uid = (*index)[entry].umsgid;
    (*index)[entry].ofs = SQIDX_DELETED;
    (*index)[entry].umsgid = SQIDX_DELETED;
    // The chains are finished, so other writers need not wait for the work on the lastread file.
    lock.release();
    update_squish_lastread(base_path, killed_uid, prev_uid);
    return true;
}

// Steps back over records marked deleted: with the numbers 5, deleted, 7 and `entry` 2 the answer
// is 5. 0 means that no live message comes before.
std::uint32_t prev_live_uid(const std::vector<SqIdx>& index, std::size_t entry) {
    while (entry > 0) {
        --entry;
        if (!index[entry].deleted()) return index[entry].umsgid;
    }
    return 0;
}

std::string ts_text(LocalTime t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);  // a local time value holds the wall clock already
    return format_time("%d %b %y  %X", tm);
}

}  // namespace

// Handed out by reference, so code sets it by plain assignment. select_squish_area() and read_sq()
// reset it to 0 at their start; the functions that change a base do not, so after their success an
// older code may still stand here.
int& sq_error() {
    static int code = 0;
    return code;
}

std::string sq_error_text(int code) {
    // The texts carry their own line end. A code without a case, such as 6, falls to the last
    // line, which shows its number.
    switch (code) {
    case 0: return "no errors\n";
    case 1: return "general memory allocation failure\n";
    case 2: return "sqd: invalid _sqbase header\n";
    case 3: return "sqd: open error\n";
    case 4: return "sqd: seek error\n";
    case 5: return "sqd: read error\n";
    case 7: return "sqd: invalid SQHDR id read\n";
    case 8: return "sqd: invalid frame type read\n";
    case 9: return "sqd: wrong number of messages read\n";
    case 10: return "sqi: open error\n";
    case 11: return "sqi: seek error\n";
    case 12: return "sqi: read error\n";
    case 13: return "sqi: write error\n";
    case 14: return "sqi: invalid offset value read\n";
    case 15: return "sqi: invalid umsgid value read\n";
    case 16: return "sqi: wrong number of messages read\n";
    case 24: return "squish base locked by another process\n";
    default: return strprintf("unknown error code: %d\n", code);
    }
}

void print_sq_error() {
    std::fputs(sq_error_text(sq_error()).c_str(), stdout);
    std::fflush(stdout);
}

bool read_sqbase(int sqd, SqBase& base) {
    unsigned char b[SQBASE_SIZE];
    // The header begins with its own length as a 16-bit value. Checking these two bytes first
    // tells an empty, foreign or damaged file from a base before the other fields are used.
    long long n = pread_count(sqd, b, 2, 0);
    if (n != 2 || get_le16(b) != SQBASE_SIZE) {
        write_log(3, "read_sqbase error: _sqbase corrupted (%d read)\n",
                  n == 2 ? int(get_le16(b)) : int(n));
        sq_error() = SQE_SQD_READ;
        return false;
    }
    n = pread_count(sqd, b, SQBASE_SIZE, 0);
    if (n != static_cast<long long>(SQBASE_SIZE)) {
        write_log(3, "read_sqbase: error reading _sqbase header, asked:%d, read:%ld\n",
                  int(SQBASE_SIZE), static_cast<long>(n));
        sq_error() = SQE_SQD_READ;
        return false;
    }
    base = load_sqbase(b);
    // Sets g_free_known and g_free_max for this base, so a change of the free chain has to begin
    // with this function and not with a header kept from earlier.
    load_free_hint(sqd, b);
    return true;
}

bool update_sqbase(int sqd, const SqBase& base) {
    // Comes after the frames have been written: until this write, the new chain ends and counts
    // exist only in memory. The callers hold the lock of the .sqd.
    auto b = store_sqbase(base);
    if (!pwrite_all(sqd, b.data(), b.size(), 0)) {
        write_log(2, "update_sqbase: error writing _sqbase\n");
        sq_error() = SQE_SQD_WRITE;
        // After a failed write it is unknown what the header on disk holds. With the flag cleared,
        // save_free_hint() removes the hint instead of storing one.
        g_free_known = false;
        save_free_hint(sqd, b);
        return false;
    }
    save_free_hint(sqd, b);
    return true;
}

bool read_SQHDR(int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr) {
    if (offset < SQBASE_SIZE) {
        // No frame lies inside the base header; writing one there would
        // destroy it.
        write_log(2, "goto_frame: lseek error in *.sqd,  asked:%08lX, got:%08lX\n", ul(offset),
                  ul(SQBASE_SIZE));
        sq_error() = SQE_SQD_SEEK;
        return false;
    }
    // Only a frame in the FRAME_UPDATE state is read again, up to ten times, since its writer may
    // finish meanwhile; other defects return at once. If it never finishes, SQE_FRAME_LOCKED is
    // left in sq_error().
    for (int attempt = 0; attempt < 10; ++attempt) {
        unsigned char b[SQHDR_SIZE];
        long long n = pread_count(sqd, b, SQHDR_SIZE, offset);
        if (n != static_cast<long long>(SQHDR_SIZE)) {
            write_log(2, "read_SQHDR: error reading sqhdr, asked:%d, read:%ld, offset:%08lX\n",
                      int(SQHDR_SIZE), static_cast<long>(n), ul(offset));
            sq_error() = SQE_SQD_READ;
            return false;
        }
        hdr = load_sqhdr(b);
        // The file length is asked anew for each try, as another writer may have made the file
        // longer.
        int rc = validate_SQHDR(hdr, offset, expected_type, file_length(sqd));
        if (rc == SQE_OK) return true;
        sq_error() = rc;
        if (rc != SQE_FRAME_LOCKED) return false;
    }
    return false;
}

bool write_SQHDR(int sqd, std::uint32_t offset, const SqHdr& hdr) {
    // Neither the offset nor the header is checked: `offset` must come from a header read before
    // or from place_frame().
    auto b = store_sqhdr(hdr);
    long long n = pwrite_count(sqd, b.data(), b.size(), offset);
    if (n != static_cast<long long>(b.size())) {
        write_log(2, "write_SQHDR: error writing sqhdr, asked:%d, written:%ld, offset:%08lX\n",
                  int(SQHDR_SIZE), static_cast<long>(n), ul(offset));
        sq_error() = SQE_SQD_WRITE;
        return false;
    }
    return true;
}

bool open_sqbases(const std::string& tag, const std::string& base_path, int& sqd, int& sqi) {
    (void)tag;
    // Both stay -1 unless both files open, so the caller never holds half a pair.
    sqd = sqi = -1;
    std::string names[2] = {base_path + ".sqd", base_path + ".sqi"};
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        std::string name = find_name(names[i]).value_or(names[i]);
        fds[i] = open_fd(name, O_RDWR);
        if (fds[i] < 0) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
            // The .sqd is already open when the .sqi fails, and the caller will not learn of its
            // descriptor.
            if (i == 1) ::close(fds[0]);
            write_log(0, i == 0 ? "open_sqbases: error opening *.sqd file"
                                : "open_sqbases: error opening *.sqi file");
            return false;
        }
    }
    sqd = fds[0];
    sqi = fds[1];
    return true;
}

bool fill_idx_list(int sqi, std::vector<SqIdx>& index) {
    index.clear();
    std::int64_t len = file_length(sqi);
    if (len < 0) {
        sq_error() = SQE_SQI_READ;
        return false;
    }
    index.reserve(static_cast<std::size_t>(len / SQIDX_SIZE));
    // A chunk is a whole number of records, so no record is split between two reads, and a file
    // that does not end on a record boundary shows up in its last chunk.
    constexpr std::size_t kChunk = SQIDX_SIZE * 4096;
    std::vector<unsigned char> buf(kChunk);
    std::uint64_t pos = 0;
    bool stop = false;
    while (!stop && pos < std::uint64_t(len)) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, len - pos));
        long long n = pread_count(sqi, buf.data(), want, pos);
        if (n < 0 || std::size_t(n) != want || want % SQIDX_SIZE != 0) {
            write_log(2, "fill_idx_list: error reading sqi file\n");
            sq_error() = SQE_SQI_READ;
            index.clear();
            return false;
        }
        for (std::size_t i = 0; i < want; i += SQIDX_SIZE) {
            SqIdx e = load_sqidx(&buf[i]);
            // Such a record ends the list but does not fail the function: true comes back with the
            // records before it, and select_squish_area() notices the gap when it compares the
            // size with the count in the base header.
            if (e.ofs == 0 || e.umsgid == SQIDX_DELETED) {
                sq_error() = e.ofs == 0 ? SQE_BAD_OFS : SQE_BAD_UMSGID;
                stop = true;
                break;
            }
            index.push_back(e);
        }
        pos += want;
    }
    // Success leaves the .sqi locked; save_idx() gives the lock back after writing.
    if (lock_region(sqi, 0, 0) != 0) {
        write_log(0, "error locking sqi file\n");
        sq_error() = SQE_LOCKED;
        index.clear();
        return false;
    }
    return true;
}

bool select_squish_area(const std::string& tag, const std::string& base_path,
                        SquishAreaState& area) {
    sq_error() = 0;
    // An area still open in `area` must be closed before this call, or its descriptors and unsaved
    // index changes are lost here.
    area = SquishAreaState{};
    area.tag = tag;
    area.base_path = base_path;
    int sqd, sqi;
    if (!open_sqbases(tag, base_path, sqd, sqi)) return false;
    // Failures from here on close both files, so a caller that gets false has nothing left to
    // close.
    auto fail = [&]() {
        if (sqi >= 0) ::close(sqi);
        if (sqd >= 0) ::close(sqd);
        area.sqd = area.sqi = -1;
        area.index.clear();
        area.count = 0;
        return false;
    };
    std::uint32_t count = 0;
    // A .sqd of length 0 counts as an empty base, not as a damaged one.
    if (file_length(sqd) > 0) {
        SqBase base;
        if (!read_sqbase(sqd, base)) {
            sq_error() = SQE_SQD_READ;
            return fail();
        }
        count = base.num_msg;
    }
    area.sqd = sqd;
    area.sqi = sqi;
    area.position = 0;
    area.cur_off = 0;
    area.selected = true;
    // An empty base is selected without loading or locking its index; idx_locked stays false, and
    // close_squish_area() goes by that.
    if (count == 0) return true;
    if (!fill_idx_list(sqi, area.index)) return fail();
    if (area.index.size() != count) {
        write_log(0, "select_squish_area error: msg number, expected %d got %d\n", int(count),
                  int(area.index.size()));
        // Keeps the more exact code that fill_idx_list() left when it stopped at a bad record.
        if (sq_error() == 0) sq_error() = SQE_SQI_READ;
        return fail();
    }
    area.idx_locked = true;
    area.count = static_cast<std::int32_t>(area.index.size());
    return true;
}

bool read_sq(SquishAreaState& area, TextLines& text, LocalTime* maxts) {
    sq_error() = 0;
    for (;;) {
        // `count` was fixed at selection, so messages added to the index since then are not
        // reached in this scan; reread_sqbase() takes them in.
        if (area.position >= area.count ||
            static_cast<std::size_t>(area.position) >= area.index.size()) {
            sq_error() = SQE_END;
            return false;
        }
        const std::size_t at = static_cast<std::size_t>(area.position);
        // A deleted record leaves the older value standing, so prev_live is the number of the
        // nearest live message met before this one. kill_squish_msg() hands it on for the lastread
        // file.
        if (at > 0 && !area.index[at - 1].deleted()) area.prev_live = area.index[at - 1].umsgid;
        const SqIdx entry = area.index[at];
        // Moved on before anything can fail: the next call starts at the next record, and the
        // current one is found at position - 1.
        ++area.position;
        if (entry.deleted()) continue;
        SqHdr hdr;
        if (!read_SQHDR(area.sqd, entry.ofs, FRAME_MSG, hdr)) return false;
        // Header, control information and text in one read.
        std::string data;
        try {
            // read_SQHDR() has already held msg_length against the file, but a message that fits
            // the file can still be too large for memory.
            data.assign(hdr.msg_length, '\0');
        } catch (const std::bad_alloc&) {
            sq_error() = SQE_MEMORY;
            return false;
        }
        long long n = pread_count(area.sqd, data.data(), data.size(),
                                  std::uint64_t(entry.ofs) + SQHDR_SIZE);
        if (n < static_cast<long long>(XMSG_SIZE)) {
            sq_error() = SQE_XMSG_READ;
            return false;
        }
        area.xmsg = load_xmsg(reinterpret_cast<const unsigned char*>(data.data()));
        if (area.use_since) {
            // The arrival time decides; a message without one is judged by the time it was
            // written, and with neither `t` is 0.
            LocalTime t = area.xmsg.date_arrived ? to_local_value(sqdate_to_unix(area.xmsg.date_arrived)) : 0;
            if (sqdate_to_unix(area.xmsg.date_arrived) == 0) {
                write_log(6, "arrived time was zero, try written\n");
                std::time_t w = sqdate_to_unix(area.xmsg.date_written);
                t = w ? to_local_value(w) : 0;
            }
            write_log(6, "read_sq: cur msg ts=%d, area ts=%d\n", int(t), int(area.since));
            write_log(6, "read_sq: cur msg ts=%s, area ts=%s\n", ts_text(t).c_str(),
                      ts_text(area.since).c_str());
            // Equal times are skipped: with `since` at 1000, a message of 1000 is passed over and
            // one of 1001 is read.
            if (std::uint64_t(area.since) >= std::uint64_t(t)) {
                write_log(6, "read_sq: cur msg ts <= area ts, skip message\n");
                continue;
            }
            write_log(6, "read_sq: cur msg ts > area ts, newer message, read it\n");
            // Only ever raised, so after a scan it holds the newest time among the messages read,
            // or its old value if that was later.
            if (maxts && *maxts < t) {
                write_log(6, "set CurMsg.maxts to %d\n", int(t));
                *maxts = t;
            }
        }
        // Names the frame that update_squish_msg() and kill_squish_msg() will work on.
        area.cur_off = entry.ofs;
        std::size_t ctrl_end = XMSG_SIZE + hdr.clen;
        if (n < static_cast<long long>(ctrl_end)) {
            sq_error() = SQE_CTRL_READ;
            return false;
        }
        if (n < static_cast<long long>(hdr.msg_length)) {
            sq_error() = SQE_TEXT_READ;
            return false;
        }
        std::string ctrl = data.substr(XMSG_SIZE, hdr.clen);
        std::string body = data.substr(ctrl_end);
        // The stored text brings its closing NUL along; everything from the first NUL on is cut
        // off.
        std::size_t nul = body.find('\0');
        if (nul != std::string::npos) body.resize(nul);
        TextLines lines = ctrl_to_lines(ctrl);
        bool has_topt = false, has_fmpt = false;
        std::size_t intl = 0;
        for (std::size_t i = 0; i < lines.size() && is_kludge_line(lines[i]); ++i) {
            const std::string& l = lines[i];
            if (l.compare(0, 5, "\x01TOPT") == 0) has_topt = true;
            if (l.compare(0, 5, "\x01" "FMPT") == 0) has_fmpt = true;
            if (l.compare(0, 5, "\x01INTL") == 0) intl = i + 1;
        }
        // text_to_sqbase() leaves TOPT and FMPT out of the base, so they are made again from the
        // point numbers in the XMSG. Both go in at the same place, right behind INTL or at the top
        // without one, and FMPT goes in second, so the lines read INTL, FMPT, TOPT.
        if (!has_topt && area.xmsg.dest.point != 0)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(intl),
                         strprintf("\x01TOPT %d\r", int(area.xmsg.dest.point)));
        if (!has_fmpt && area.xmsg.orig.point != 0)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(intl),
                         strprintf("\x01" "FMPT %d\r", int(area.xmsg.orig.point)));
        TextLines body_lines = text_to_lines(body);
        lines.insert(lines.end(), std::make_move_iterator(body_lines.begin()),
                     std::make_move_iterator(body_lines.end()));
        text = std::move(lines);
        return true;
    }
}

void xmsg_to_msg(const XMsg& x, MsgRec& rec) {
    rec.dest.zone = x.dest.zone;
    rec.dest.net = x.dest.net;
    rec.dest.node = x.dest.node;
    rec.dest.point = x.dest.point;
    rec.orig.zone = x.orig.zone;
    rec.orig.net = x.orig.net;
    rec.orig.node = x.orig.node;
    rec.orig.point = x.orig.point;
    rec.from = cut(field_text(x.from), 35);
    rec.to = cut(field_text(x.to), 35);
    rec.subject = cut(field_text(x.subj), 71);
    rec.date = cut(field_text(x.ftsc_date), 19);
    // Only the low 16 bits fit the record; msg_to_xmsg() keeps the upper ones of the XMSG it is
    // given.
    rec.attr = static_cast<std::uint16_t>(x.attr & 0xFFFF);
    rec.time = sqdate_to_unix(x.date_written);
}

void msg_to_xmsg(const MsgRec& rec, XMsg& x) {
    // For a rewrite, `x` must be the XMSG the message was read with: fields not set here, such as
    // umsgid, keep what they hold.
    x.dest = SqAddr{rec.dest.zone, rec.dest.net, rec.dest.node, rec.dest.point};
    x.orig = SqAddr{rec.orig.zone, rec.orig.net, rec.orig.node, rec.orig.point};
    set_field_text(x.from, rec.from);
    set_field_text(x.to, rec.to);
    set_field_text(x.subj, rec.subject);
    set_field_text(x.ftsc_date, rec.date);
    x.date_written = unix_to_sqate(rec.time);
    // The arrival time becomes now for a rewritten message as well, and it is the first time
    // read_sq() looks at in its date test.
    x.date_arrived = unix_to_sqate(std::time(nullptr));
    // With x.attr 00020001 hex and rec.attr 0180 hex the result is 00020180: the upper half stays,
    // the lower half is replaced.
    x.attr = (x.attr & 0xFFFF0000u) | rec.attr;
}

void text_to_sqbase(const TextLines& text, std::string& ctrl, std::string& body) {
    ctrl.clear();
    body.clear();
    bool head = true;
    bool continues = false;  // the previous head node did not end its line
    bool dropping = false;   // that node belonged to a dropped FMPT or TOPT line
    for (const std::string& line : text) {
        // Only ^A kludges before the first other line are control
        // information; a SEEN-BY line already belongs to the stored text.
        // A kludge longer than one node goes on in the next node.
        if (head && !continues && (!starts_soh(line) || is_via_line(line))) head = false;
        // `head` turns false once and stays so, which keeps a ^A line further down, and everything
        // from the first Via line on, in the text.
        if (!head) {
            body += line;
            continue;
        }
        // Decided only where a line begins: the nodes that continue a dropped FMPT or TOPT line do
        // not carry its name and have to go with it.
        if (!continues)
            dropping = line.compare(0, 5, "\x01" "FMPT") == 0 || line.compare(0, 5, "\x01TOPT") == 0;
        // A node "^AMSGID: abc" without a line end makes the next node, "def" with its line end,
        // part of the same kludge, and `ctrl` receives "^AMSGID: abcdef".
        continues = line.empty() || (line.back() != '\r' && line.back() != '\n');
        if (dropping) continue;
        std::string l = line;
        // The line ends go because the ^A that opens the next kludge already separates the two.
        strip_line_ends(l);
        ctrl += l;
    }
}

std::uint32_t add_squish_msg(int sqd, int sqi, SquishAreaState* selected, XMsg x,
                             const std::string& ctrl, const std::string& body) {
    if (sqd < 0 || sqi < 0) {
        const char* text = "add_squish_msg error: squish base(s) not opened\n";
        write_log(0, "%s", text);
        fatal(std::string("\a") + text + "\n");
    }
    SqBase base;
    std::uint32_t frame;
    {
        // Held only for this block, because kill_frame() takes the same lock itself when the limit
        // is enforced below.
        SqdLock lock(sqd, 0);
        if (!lock.locked()) return 0;
        if (!read_sqbase(sqd, base)) return 0;
        frame = sqwrite(sqd, base, x, ctrl, body);
        if (frame == 0) return 0;
        if (!update_sqbase(sqd, base)) return 0;
        // `x` is this function's own copy, into which sqwrite() has put the unique number.
        SqIdx entry{frame, x.umsgid, squish_hash(field_text(x.to))};
        // For a selected area the record waits in memory, since save_idx() writes the .sqi anew
        // and would overwrite one added to the file. Otherwise it is appended to the file at once.
        if (selected) {
            try {
                selected->index.push_back(entry);
            } catch (const std::bad_alloc&) {
                write_log(0, "error adding to idxlist\n");
                sq_error() = SQE_MEMORY;
                return 0;
            }
        } else if (!write_SQIDX(sqi, entry)) {
            return 0;
        }
    }
    // max_msg 0 means no limit. With a limit of 100, the 101st message is added first, then the
    // oldest one is killed and 100 is returned.
    if (base.max_msg == 0 || base.high_msg <= base.max_msg) return base.high_msg;

    write_log(4, "high_msg(%d) > max_msg(%d), kill the 1st msg at %08lx\n", int(base.high_msg),
              int(base.max_msg), ul(base.begin_frame));
    if (selected) {
        // The size stands for "not found" until the loop meets the record of the first frame.
        std::size_t entry = selected->index.size();
        for (std::size_t i = 0; i < selected->index.size(); ++i) {
            if (selected->index[i].ofs == base.begin_frame) {
                entry = i;
                break;
            }
        }
        if (entry == selected->index.size()) {
            const char* text = "add_squish_msg error (adjust_max): this shit should never happen\n";
            write_log(0, "%s", text);
            fatal_silent();
        }
        kill_frame(sqd, sqi, &selected->index, entry, base.begin_frame, selected->base_path,
                   prev_live_uid(selected->index, entry));
        // The current message may be the one removed: its write-back must
        // not land in a frame that a later add takes over.
        if (selected->cur_off == base.begin_frame) selected->cur_off = 0;
    } else {
        // Without an index, kill_frame() looks the record up in the .sqi itself, and the empty
        // path and the 0 are not used.
        kill_frame(sqd, sqi, nullptr, 0, base.begin_frame, std::string(), 0);
    }
    return base.high_msg - 1;
}

bool update_squish_msg(SquishAreaState& area, const std::string& ctrl, const std::string& body) {
    // 0 means that no message has been read yet, or that add_squish_msg() removed the current one
    // to keep the limit; there is no frame to write back to.
    if (area.cur_off == 0) {
        write_log(2, "squish_update error: no active msg, cur_off = 0L\n");
        return false;
    }
    if (area.sqd < 0) {
        const char* text = "update_squish_msg error: squish base(s) not opened\n";
        write_log(0, "%s", text);
        fatal(std::string("\a") + text + "\n");
    }
    SqdLock lock(area.sqd, 3);
    if (!lock.locked()) return false;
    write_log(3, "sq_update: try to update msg in the same frame\n");
    std::uint32_t need;
    if (!message_need(ctrl, body, need)) return false;
    const int sqd = area.sqd;
    const std::uint32_t old = area.cur_off;
    SqHdr hdr;
    if (!read_SQHDR(sqd, old, FRAME_MSG, hdr)) {
        write_log(3, "sq_update: rewrite_frame failed (error) \n");
        return false;
    }
    std::uint32_t now_at = old;
    // The room decides, not the old length: a frame with room for 500 bytes that holds 300 takes a
    // need of 450 in place, keeps frame_length 500 and gets msg_length 450.
    if (hdr.frame_length >= need) {
        hdr.frame_type = FRAME_UPDATE;
        // This first header still carries the old lengths; the new ones go in together with
        // FRAME_MSG after the message bytes.
        bool ok = write_SQHDR(sqd, old, hdr) &&
                  write_message(sqd, old, area.xmsg, ctrl, body, "rewrite_frame");
        if (ok) {
            hdr.frame_type = FRAME_MSG;
            hdr.msg_length = need;
            hdr.clen = static_cast<std::uint32_t>(ctrl.size() + 1);
            ok = write_SQHDR(sqd, old, hdr);
        }
        if (!ok) {
            write_log(3, "sq_update: rewrite_frame failed (error) \n");
            return false;
        }
        write_log(3, "sq_update: msg updated in the same frame ok\n");
    } else {
        write_log(3, "sq_update: msg doesn`t fit in the same frame, create new frame\n");
        auto moved = [&]() -> bool {
            SqBase base;
            if (!read_sqbase(sqd, base)) return false;
            // The copy brings the old links along, so the message keeps its place between the same
            // neighbours.
            SqHdr nh = hdr;
            nh.frame_length = nh.msg_length = need;
            nh.clen = static_cast<std::uint32_t>(ctrl.size() + 1);
            std::uint32_t frame;
            SqHdr placed;
            if (!place_frame(sqd, base, need, frame, placed, "update_to_new_frame", false))
                return false;
            // A reused hole may be larger than the need. Its full room is noted, or the difference
            // would be lost to later updates and to the free chain.
            if (placed.frame_length > need) nh.frame_length = placed.frame_length;
            write_log(3, "writing new msg at frame off: %08lX\n", ul(frame));
            // The old frame may be either end of the chain, or both when it holds the only
            // message.
            if (base.begin_frame == old) base.begin_frame = frame;
            if (base.last_frame == old) base.last_frame = frame;
            nh.frame_type = FRAME_UPDATE;
            if (!write_SQHDR(sqd, frame, nh)) return false;
            if (!write_message(sqd, frame, area.xmsg, ctrl, body, "update_to_new_frame"))
                return false;
            nh.frame_type = FRAME_MSG;
            if (!write_SQHDR(sqd, frame, nh)) return false;
            SqHdr other;
            // The neighbours turn to the new frame only after it is complete; until then they
            // still lead to the old one.
            if (hdr.prev_frame != 0) {
                if (!read_SQHDR(sqd, hdr.prev_frame, FRAME_MSG, other)) return false;
                other.next_frame = frame;
                if (!write_SQHDR(sqd, hdr.prev_frame, other)) return false;
            }
            if (hdr.next_frame != 0) {
                if (!read_SQHDR(sqd, hdr.next_frame, FRAME_MSG, other)) return false;
                other.prev_frame = frame;
                if (!write_SQHDR(sqd, hdr.next_frame, other)) return false;
            }
            // Freed only when no neighbour points to the old frame any more. `hdr` still holds its
            // room, which the free chain needs.
            if (!append_free(sqd, base, old, hdr)) return false;
            if (!update_sqbase(sqd, base)) return false;
            now_at = frame;
            return true;
        };
        if (!moved()) {
            write_log(3, "sq_update: update_to_new_frame failed (error)\n");
            return false;
        }
    }
    lock.release();
    area.cur_off = now_at;
    // The current record is at position - 1, as read_sq() left it. The frame may have moved and
    // the addressee may have changed, so offset and hash are renewed; the unique number stays.
    if (area.position > 0 && static_cast<std::size_t>(area.position) <= area.index.size()) {
        SqIdx& e = area.index[static_cast<std::size_t>(area.position - 1)];
        e.ofs = now_at;
        e.hash = squish_hash(field_text(area.xmsg.to));
    }
    return true;
}

bool kill_squish_msg(SquishAreaState& area) {
    // Without a current position there is no record in memory to mark, so the .sqi file itself is
    // changed.
    if (area.position == 0 || !area.selected)
        return kill_frame(area.sqd, area.sqi, nullptr, 0, area.cur_off, area.base_path, 0);
    std::size_t entry = static_cast<std::size_t>(area.position - 1);
    return kill_frame(area.sqd, area.sqi, &area.index, entry, area.cur_off, area.base_path,
                      area.prev_live);
}

bool reread_sqbase(SquishAreaState& area) {
    SqBase base;
    // The header is read as a check that the base can still be read; its values are not used. The
    // scan starts again over the index in memory, and `count` now covers the messages added since
    // selection.
    if (area.sqd < 0 || !read_sqbase(area.sqd, base)) return false;
    area.position = 0;
    area.count = static_cast<std::int32_t>(area.index.size());
    area.cur_off = 0;
    area.prev_live = 0;
    return true;
}

bool save_idx(SquishAreaState& area) {
    std::string data;
    data.reserve(area.index.size() * SQIDX_SIZE);
    for (const SqIdx& e : area.index) {
        // Here the messages marked by kill_frame() finally drop out of the .sqi.
        if (e.deleted()) continue;
        auto b = store_sqidx(e);
        data.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // The new records go over the old ones before the file is cut, and the
    // lock is held until the index is whole again.
    bool ok = true;
    // With no live message left there is nothing to write, and the file is cut to length 0.
    if (!data.empty() && !pwrite_all(area.sqi, data.data(), data.size(), 0)) {
        sq_error() = SQE_SQI_WRITE;
        ok = false;
    } else if (set_file_size(area.sqi, std::int64_t(data.size())) != 0) {
        write_log(0, "save_idx: error truncating *.sqi file\n");
        ok = false;
    }
    // Given back after a failure too, so other programs are not kept waiting.
    unlock_region(area.sqi, 0, 0);
    return ok;
}

void close_squish_area(SquishAreaState& area) {
    // An index that was neither loaded nor added to is left as it is: it
    // was not locked, and another program may have added to it meanwhile.
    if (area.sqi >= 0 && area.selected && (area.idx_locked || !area.index.empty()))
        save_idx(area);
    // Only after save_idx(), which needs both the index and the open file. The fields end up as -1
    // and false, so closing an area a second time does nothing.
    area.index.clear();
    area.index.shrink_to_fit();
    area.selected = area.idx_locked = false;
    if (area.sqi >= 0) ::close(area.sqi);
    if (area.sqd >= 0) ::close(area.sqd);
    area.sqi = area.sqd = -1;
    area.position = area.count = 0;
    area.cur_off = 0;
}

}  // namespace qordep
