#include "base/invariant.h"
#include "kinds/squish/squish_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/process.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';
constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

// Lock of byte 0 of the .sqd, held while a frame chain is being changed.
class SqdLock {
public:
    SqdLock(int& error, int fd, int fail_level) : fd_(fd) {
        if (lock_region(fd_, 0, 1) != 0) {
            write_log(fail_level, "error locking sqd file\n");
            error = SQE_LOCKED;
            return;
        }
        locked_ = true;
        write_log(3, "sqd file locked OK\n");
    }
    ~SqdLock() { release(); }
    SqdLock(const SqdLock&) = delete;
    SqdLock& operator=(const SqdLock&) = delete;
    bool locked() const { return locked_; }
    void release() {
        if (locked_) unlock_region(fd_, 0, 1);
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

// The same lock, waited for: taken where giving up would leave the files
// disagreeing (rebuilding a base, taking killed records out of the index).
// Other writers hold it only while they write one message.
bool wait_sqd_lock(int& error, int fd) {
    struct flock fl;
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

// Whether the room of a frame lies inside the file, and for a message frame
// whether its used bytes fit the room and hold at least the XMSG and the
// control information.
bool frame_fits(const SqHdr& h, std::uint32_t offset, std::int64_t file_len, bool message) {
    std::uint64_t room_end = std::uint64_t(offset) + SQHDR_SIZE + h.frame_length;
    bool fits = offset >= SQBASE_SIZE && room_end <= std::uint64_t(file_len);
    if (message)
        fits = fits && h.msg_length <= h.frame_length &&
               std::uint64_t(XMSG_SIZE) + h.clen <= h.msg_length;
    return fits;
}

// Header check of one frame: signature, type, and that its room lies inside
// the file, so that nothing read from it can lead a read or write astray.
int validate_SQHDR(const SqHdr& h, std::uint32_t offset, int expected, std::int64_t file_len) {
    if (h.id != SQHDR_ID) {
        write_log(2, "validate_SQHDR error: invalid ID:%08lX in SQHDR at offset %08lX\n",
                  ul(h.id), ul(offset));
        return SQE_BAD_ID;
    }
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

// A frame header as it lies in the file, without any check.
bool peek_SQHDR(int sqd, std::uint32_t offset, SqHdr& hdr) {
    unsigned char b[SQHDR_SIZE];
    if (offset < SQBASE_SIZE || pread_full(sqd, b, SQHDR_SIZE, offset) != long(SQHDR_SIZE))
        return false;
    hdr = load_sqhdr(b);
    return true;
}

// The unique number and the to name stored in the XMSG of a frame.
bool peek_xmsg(int sqd, std::uint32_t frame, XMsg& x) {
    unsigned char b[XMSG_SIZE];
    if (pread_full(sqd, b, XMSG_SIZE, std::uint64_t(frame) + SQHDR_SIZE) != long(XMSG_SIZE))
        return false;
    x = load_xmsg(b);
    return true;
}

// Whether an offset that the base header names lies past the end of the
// .sqd (0 names nothing).
bool past_end(std::uint32_t offset, std::uint64_t file_len) {
    return offset != 0 && std::uint64_t(offset) + SQHDR_SIZE > file_len;
}

bool header_past_end(const SqBase& base, std::uint64_t file_len) {
    return base.end_frame > file_len || past_end(base.begin_frame, file_len) ||
           past_end(base.last_frame, file_len) || past_end(base.first_free, file_len) ||
           past_end(base.last_free, file_len);
}

// Whether an XMSG carries the message's unique number (older writers leave
// the field 0 and the bit clear; only the index has the number then).
bool has_umsgid(const XMsg& x) { return (x.attr & XMSG_UMSGID_VALID) != 0; }

// Which lines of a text belong into the control information.
bool starts_soh(const std::string& s) { return !s.empty() && s[0] == kSoh; }

void strip_line_ends(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

bool base_key(int sqd, std::pair<dev_t, ino_t>& key) {
    struct stat st;
    if (fstat(sqd, &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

// Called with the base header just read at the start of a change.
void load_free_hint(SquishFreeHints& hints, int sqd, const unsigned char* header) {
    hints.known = false;
    std::pair<dev_t, ino_t> key;
    if (!base_key(sqd, key)) return;
    auto it = hints.by_file.find(key);
    if (it == hints.by_file.end()) return;
    // Taken, not kept: only a change that ends with its header written
    // leaves a hint behind.
    SquishFreeHints::Hint hint = it->second;
    hints.by_file.erase(it);
    if (std::memcmp(hint.header.data(), header, SQBASE_SIZE) != 0) return;
    hints.known = true;
    hints.max = hint.max_room;
}

// Called with the base header just written.
void save_free_hint(SquishFreeHints& hints, int sqd, const SqBaseBytes& header) {
    std::pair<dev_t, ino_t> key;
    if (!base_key(sqd, key)) return;
    if (!hints.known) {
        hints.by_file.erase(key);
        return;
    }
    hints.by_file[key] = SquishFreeHints::Hint{header, hints.max};
}

// After a change that failed halfway nothing learnt about the chain holds.
void forget_free_hint(SquishFreeHints& hints, int sqd) {
    hints.known = false;
    std::pair<dev_t, ino_t> key;
    if (base_key(sqd, key)) hints.by_file.erase(key);
}

// Finds the first free frame whose room holds `need` bytes: `hole` 0 when
// none does; false on a damaged chain.
bool find_hole(int& error, SquishFreeHints& hints, int sqd, const SqBase& base, std::uint32_t need,
               std::uint32_t& hole, SqHdr& hole_hdr, std::int64_t file_len) {
    hole = 0;
    if (hints.known && need > hints.max) return true;
    // A chain longer than the file can hold frames loops.
    std::uint64_t limit = std::uint64_t(file_len) / SQHDR_SIZE + 1;
    std::uint32_t max_room = 0;
    std::uint32_t prev = 0;
    for (std::uint32_t off = base.first_free; off != 0; prev = off, off = hole_hdr.next_frame) {
        if (limit-- == 0) {
            write_log(2, "find_hole: free chain of *.sqd loops at offset %08lX\n", ul(off));
            error = SQE_BAD_TYPE;
            hints.known = false;
            return false;
        }
        if (!read_frame_header(error, sqd, off, FRAME_FREE, hole_hdr)) {
            hints.known = false;
            return false;
        }
        // A chain that goes on past the frame the header calls its last, or
        // whose links do not agree, was left halfway by a writer: taking a
        // frame out of it would go wrong.
        if (hole_hdr.prev_frame != prev || (off == base.last_free) != (hole_hdr.next_frame == 0)) {
            write_log(2, "find_hole: free chain of *.sqd does not hold at offset %08lX\n",
                      ul(off));
            error = SQE_BAD_TYPE;
            hints.known = false;
            return false;
        }
        if (hole_hdr.frame_length >= need) {
            hole = off;
            hints.known = false;  // the hole leaves the chain
            return true;
        }
        max_room = std::max(max_room, hole_hdr.frame_length);
    }
    hints.known = true;
    hints.max = max_room;
    return true;
}

// Takes a free frame (header `hdr`) out of the free chain.
bool unlink_free(int& error, int sqd, SqBase& base, const SqHdr& hdr) {
    SqHdr other;
    if (hdr.prev_frame == 0) {
        base.first_free = hdr.next_frame;
    } else {
        if (!read_frame_header(error, sqd, hdr.prev_frame, FRAME_FREE, other)) return false;
        other.next_frame = hdr.next_frame;
        if (!write_frame_header(error, sqd, hdr.prev_frame, other)) return false;
    }
    if (hdr.next_frame == 0) {
        base.last_free = hdr.prev_frame;
    } else {
        if (!read_frame_header(error, sqd, hdr.next_frame, FRAME_FREE, other)) return false;
        other.prev_frame = hdr.prev_frame;
        if (!write_frame_header(error, sqd, hdr.next_frame, other)) return false;
    }
    return true;
}


// Writes the message bytes of a frame: XMSG, control information with its
// NUL, text with its NUL. `what` names the caller in the log lines.
bool write_message(int& error, int sqd, std::uint32_t frame, const XMsg& x, const std::string& ctrl,
                   const std::string& body, const char* what, bool text_on_stdout = false) {
    std::uint64_t pos = std::uint64_t(frame) + SQHDR_SIZE;
    auto xb = store_xmsg(x);
    if (!pwrite_all(sqd, xb.data(), xb.size(), pos)) {
        write_log(3, "%s: error writing XMSG, frame at %08lX\n", what, ul(frame));
        error = SQE_SQD_WRITE;
        return false;
    }
    pos += XMSG_SIZE;
    if (!pwrite_all(sqd, ctrl.c_str(), ctrl.size() + 1, pos)) {
        write_log(3, "%s: error writing CTRL, frame at %08lX\n", what, ul(frame));
        error = SQE_SQD_WRITE;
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
        error = SQE_SQD_WRITE;
        return false;
    }
    return true;
}

// The room a message needs: XMSG, control information and text, each of the
// two strings with its NUL. False when it cannot be stored in a frame.
bool message_need(int& error, const std::string& ctrl, const std::string& body,
                  std::uint32_t& need) {
    std::uint64_t n = std::uint64_t(XMSG_SIZE) + ctrl.size() + 1 + body.size() + 1;
    if (n > kMaxOffset - SQBASE_SIZE - SQHDR_SIZE) {
        error = SQE_SQD_WRITE;
        return false;
    }
    need = static_cast<std::uint32_t>(n);
    return true;
}

// A frame whose header still says it is being written, while no writer
// holds the lock: its writer ended halfway. The lengths are taken again
// from the NULs that end the control information and the text, and the
// frame is a message frame again (what it holds is the old or the new
// message, or the new one over the end of the old).
bool close_left_frame(int& error, int sqd, std::uint32_t frame, SqHdr hdr) {
    std::string room(hdr.frame_length, '\0');
    if (room.size() < XMSG_SIZE + 2 ||
        pread_full(sqd, room.data(), room.size(), std::uint64_t(frame) + SQHDR_SIZE) !=
            static_cast<long long>(room.size()))
        return false;
    std::size_t ctrl_end = room.find('\0', XMSG_SIZE);
    if (ctrl_end == std::string::npos) ctrl_end = room.size() - 1;
    std::size_t text_end = room.find('\0', ctrl_end + 1);
    if (text_end == std::string::npos) text_end = std::max(ctrl_end, room.size() - 1);
    hdr.clen = static_cast<std::uint32_t>(ctrl_end - XMSG_SIZE + 1);
    hdr.msg_length = static_cast<std::uint32_t>(text_end + 1);
    hdr.frame_type = FRAME_MSG;
    if (!write_frame_header(error, sqd, frame, hdr)) return false;
    write_log(0, "squish frame at %08lX was left half written, closed again\n", ul(frame));
    return true;
}

// Writes one index record at `at` of the .sqi.
bool write_idx_at(int& error, int sqi, std::uint64_t at, const SqIdx& entry) {
    auto b = store_sqidx(entry);
    long long n = pwrite_full(sqi, b.data(), b.size(), at);
    if (n != static_cast<long long>(b.size())) {
        write_log(3, "write_SQIDX: error writing *.sqi, asked:%ld, written:%ld, offset:%08lX\n",
                  static_cast<long>(b.size()), static_cast<long>(n), ul(at));
        error = SQE_SQI_WRITE;
        return false;
    }
    return true;
}

// Replaces the record of frame `old.ofs` and number `old.umsgid` in the
// .sqi by `now` (with `keep_hash`, the record keeps the hash it has). It is
// looked for at `hint` first (where this selection found it), then in the
// whole file, as a rebuild may have moved it meanwhile.
bool rewrite_idx_record(int& error, int sqi, std::uint64_t hint, const SqIdx& old, SqIdx now,
                        bool keep_hash = false) {
    auto same = [&](const SqIdx& r) { return r.ofs == old.ofs && r.umsgid == old.umsgid; };
    unsigned char b[SQIDX_SIZE];
    std::uint64_t at = hint;
    SqIdx found;
    bool have = pread_full(sqi, b, SQIDX_SIZE, hint) == long(SQIDX_SIZE) && same(found = load_sqidx(b));
    if (!have) {
        std::int64_t len = file_length(sqi);
        constexpr std::size_t kChunk = SQIDX_SIZE * 4096;
        std::vector<unsigned char> buf(kChunk);
        for (std::uint64_t pos = 0; !have && len > 0 && pos + SQIDX_SIZE <= std::uint64_t(len);) {
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(kChunk, (std::uint64_t(len) - pos) / SQIDX_SIZE * SQIDX_SIZE));
            if (pread_full(sqi, buf.data(), want, pos) != static_cast<long long>(want)) break;
            for (std::size_t i = 0; i < want && !have; i += SQIDX_SIZE)
                if (same(found = load_sqidx(&buf[i]))) {
                    at = pos + i;
                    have = true;
                }
            pos += want;
        }
    }
    if (!have) {
        write_log(2, "write_SQIDX: no record of frame %08lX in *.sqi\n", ul(old.ofs));
        error = SQE_SQI_READ;
        return false;
    }
    if (keep_hash) now.hash = found.hash;
    if (write_idx_at(error, sqi, at, now)) return true;
    write_idx_at(error, sqi, at, found);  // a half-written record is worse than the old one
    return false;
}

// The .sqi of an area that is not loaded in memory, and the position of the
// record of `frame` in it.
bool find_idx_record(int& error, int sqi, std::uint32_t frame, std::string& data, std::size_t& at) {
    std::int64_t len = file_length(sqi);
    if (len < 0 || len % SQIDX_SIZE != 0) {
        error = SQE_SQI_READ;
        return false;
    }
    data.assign(static_cast<std::size_t>(len), '\0');
    if (pread_full(sqi, data.data(), data.size(), 0) != len) {
        error = SQE_SQI_READ;
        return false;
    }
    for (at = 0; at < data.size(); at += SQIDX_SIZE)
        if (load_sqidx(reinterpret_cast<const unsigned char*>(&data[at])).ofs == frame) return true;
    write_log(2, "drop_first_idx: no record of frame %08lX in *.sqi\n", ul(frame));
    error = SQE_SQI_READ;
    return false;
}

// Removes that record: the records after it move down before the file is
// cut, so that the file never lacks a record that is still valid.
bool drop_idx_record(int& error, int sqi, const std::string& data, std::size_t at) {
    std::size_t rest = data.size() - at - SQIDX_SIZE;
    if (rest > 0 && !pwrite_all(sqi, data.data() + at + SQIDX_SIZE, rest, at)) {
        error = SQE_SQI_WRITE;
        return false;
    }
    if (set_file_size(sqi, std::int64_t(data.size() - SQIDX_SIZE)) != 0) {
        error = SQE_SQI_WRITE;
        return false;
    }
    return true;
}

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

// ---- Changes of a base ----
//
// Every change is a sequence of writes ordered so that a process killed,
// or a write failing, between any two of them leaves a base that readers
// (which go by the index and the header's count) read whole, and that the
// next opening brings back to one consistent state (rebuild_sqbase). A new
// frame is written completely before anything names it; a frame leaves the
// free chain before it is filled; the index names a new frame before the
// header counts it; a frame is freed only after the chain, the index and
// the header have let go of it. At worst a frame is lost as space. A step
// that fails before its change counts puts back what it wrote.

SqBaseBytes header_bytes(const SqBase& b) { return store_sqbase(b); }

// One change under the lock of the .sqd: the base header as the change
// wants it and as the file holds it.
struct Change {
    Change(SquishFreeHints& free_hints, int& error_code) : hints(free_hints), error(error_code) {}
    SquishFreeHints& hints;
    int& error;  // of the operation the change belongs to
    int sqd = -1;
    int sqi = -1;
    bool sqi_locked = false;  // the caller holds the lock on the whole .sqi
    std::string name;         // the base path, for the log ("" when unknown)
    unsigned rebuilds = 0;    // rebuild_sqbase runs during the change
    SqBase base;
    SqBase disk;

    bool load() {
        if (!read_sqbase(error, sqd, base, hints)) return false;
        disk = base;
        return true;
    }
    bool write_header() {
        if (header_bytes(base) == header_bytes(disk)) return true;
        if (!update_sqbase(error, sqd, base, hints)) return false;
        disk = base;
        return true;
    }
    // Puts the header of the file back to `before` after a failed step.
    bool restore_header(const SqBase& before) {
        forget_free_hint(hints, sqd);
        if (!update_sqbase(error, sqd, before, hints)) return false;
        base = disk = before;
        return true;
    }
};

// Frame headers changed by a step, with what they held before, so that a
// step that fails halfway can put them back (latest first).
class Journal {
public:
    bool write(int& error, int sqd, std::uint32_t frame, const SqHdr& before, const SqHdr& after) {
        entries_.emplace_back(frame, before);
        return write_frame_header(error, sqd, frame, after);
    }
    bool undo(int& error, int sqd) {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            if (!write_frame_header(error, sqd, it->first, it->second)) return false;
        entries_.clear();
        return true;
    }

private:
    std::vector<std::pair<std::uint32_t, SqHdr>> entries_;
};

// A step that changes frame headers and then the base header: when it fails
// before its change counts, both are put back (the header first; if that
// fails too, the frames are left as the header may already say).
struct Step {
    Change& c;
    const SqBase before;
    Journal links;
    explicit Step(Change& change) : c(change), before(change.disk) {}
    bool write_header() {
        if (c.write_header()) return true;
        c.disk = SqBase{};  // unknown: the failed write may have landed
        return false;
    }
    // True when everything was put back.
    bool undo() {
        forget_free_hint(c.hints, c.sqd);
        if (header_bytes(c.disk) != header_bytes(before) && !c.restore_header(before)) return false;
        return links.undo(c.error, c.sqd);
    }
};

// Appends a frame (header `hdr`, already out of the message chain, the
// index and the count) to the end of the free chain, then writes the header
// with the chain's new ends. The frame becomes a free frame before the chain
// reaches it, so that a walk of the free chain never meets a message; when a
// write fails, the chain is put back and the frame stays lost space.
bool free_frame(Change& c, std::uint32_t frame, SqHdr hdr) {
    Step step(c);
    hdr.prev_frame = c.base.first_free == 0 ? 0 : c.base.last_free;
    hdr.next_frame = 0;
    hdr.frame_type = FRAME_FREE;
    bool ok = write_frame_header(c.error, c.sqd, frame, hdr);
    if (ok && c.base.first_free == 0) {
        c.base.first_free = frame;
    } else if (ok) {
        SqHdr last;
        ok = read_frame_header(c.error, c.sqd, c.base.last_free, FRAME_FREE, last);
        SqHdr linked = last;
        linked.next_frame = frame;
        ok = ok && step.links.write(c.error, c.sqd, c.base.last_free, last, linked);
    }
    if (ok) {
        c.base.last_free = frame;
        c.hints.max = std::max(c.hints.max, hdr.frame_length);
        ok = step.write_header();
    }
    if (!ok) {
        write_log(2, "error putting frame %08lX on the free chain of *.sqd\n", ul(frame));
        step.undo();
        c.base = c.disk;
    }
    return ok;
}

// Points the neighbours of message frame `h` in the chain (or the header at
// the chain's ends) past it: the next frame back at `back`, the previous
// one on to `on`.
bool relink_around(Step& s, const SqHdr& h, const SqHdr& prev, const SqHdr& next,
                   std::uint32_t back, std::uint32_t on) {
    if (h.next_frame == 0) {
        s.c.base.last_frame = back;
    } else {
        SqHdr after = next;
        after.prev_frame = back;
        if (!s.links.write(s.c.error, s.c.sqd, h.next_frame, next, after)) return false;
    }
    if (h.prev_frame == 0) {
        s.c.base.begin_frame = on;
    } else {
        SqHdr after = prev;
        after.next_frame = on;
        if (!s.links.write(s.c.error, s.c.sqd, h.prev_frame, prev, after)) return false;
    }
    return true;
}

// Whether message frame `f` (header `h`) is named back by its neighbours in
// the chain, or by the base header at either end; `prev` and `next` get the
// neighbours' headers.
bool links_agree(const Change& c, std::uint32_t f, const SqHdr& h, SqHdr& prev, SqHdr& next) {
    if (h.prev_frame == f || h.next_frame == f) return false;
    if (h.prev_frame == 0 ? c.base.begin_frame != f
                          : !read_frame_header(c.error, c.sqd, h.prev_frame, FRAME_MSG, prev) ||
                                prev.next_frame != f)
        return false;
    if (h.next_frame == 0 ? c.base.last_frame != f
                          : !read_frame_header(c.error, c.sqd, h.next_frame, FRAME_MSG, next) ||
                                next.prev_frame != f)
        return false;
    return true;
}

// Rebuilds the base of a change whose chains do not hold (rebuild_sqbase),
// when the whole .sqi can be locked for it; the change then starts from the
// new header.
bool repair_base(Change& c) {
    bool locked_here = false;
    if (!c.sqi_locked) {
        if (lock_region(c.sqi, 0, 0) != 0) {
            write_log(2, "squish base needs rebuilding, but another process holds its index\n");
            c.error = SQE_LOCKED;
            return false;
        }
        locked_here = true;
    }
    bool ok = rebuild_sqbase(c.error, c.sqd, c.sqi, c.name, nullptr, c.hints);
    ++c.rebuilds;
    if (locked_here) unlock_region(c.sqi, 0, 0);
    return ok && c.load();
}

// Reads message frame `f` and its neighbours; a chain that does not hold
// around it is rebuilt once.
bool load_in_chain(Change& c, std::uint32_t f, SqHdr& h, SqHdr& prev, SqHdr& next) {
    if (!read_frame_header(c.error, c.sqd, f, FRAME_MSG, h)) return false;
    if (links_agree(c, f, h, prev, next)) return true;
    write_log(2, "squish frame %08lX: the message chain does not hold around it\n", ul(f));
    if (!repair_base(c) || !read_frame_header(c.error, c.sqd, f, FRAME_MSG, h)) return false;
    if (links_agree(c, f, h, prev, next)) return true;
    c.error = SQE_BAD_TYPE;
    return false;
}

// Finds a hole for `need` bytes; a free chain that cannot be walked is
// rebuilt once (rebuild_sqbase drops it).
bool find_hole_or_repair(Change& c, std::uint32_t need, std::uint32_t& hole, SqHdr& hole_hdr) {
    if (find_hole(c.error, c.hints, c.sqd, c.base, need, hole, hole_hdr, file_length(c.sqd)))
        return true;
    const int code = c.error;
    if (!repair_base(c)) {
        c.error = code;
        return false;
    }
    return find_hole(c.error, c.hints, c.sqd, c.base, need, hole, hole_hdr, file_length(c.sqd));
}

// Claims room for a new frame of `need` bytes: the first hole of the free
// chain large enough, taken off the chain with its ends in the header
// written, or the room at end_frame. With `reserve_end` the header also
// claims the room at the end at once (a change that links the frame before
// it counts it must not leave it where the next add would write). The
// header starts as the hole's, or with the room.
bool claim_frame(Change& c, std::uint32_t need, std::uint32_t& frame, SqHdr& hdr, const char* what,
                 bool short_hole_log, bool reserve_end) {
    std::uint32_t hole = 0;
    SqHdr hole_hdr;
    if (!find_hole_or_repair(c, need, hole, hole_hdr)) {
        write_log(3, "%s: error finding hole in squish base\n", what);
        return false;
    }
    if (hole != 0) {
        if (short_hole_log)
            write_log(3, "got hole at  %08x\n", unsigned(hole));
        else
            write_log(3, "got hole at  %08lX\n", ul(hole));
        if (!unlink_free(c.error, c.sqd, c.base, hole_hdr) || !c.write_header()) {
            forget_free_hint(c.hints, c.sqd);
            return false;
        }
        frame = hole;
        hdr = hole_hdr;
        return true;
    }
    write_log(3, "hole not found, adding msg to sqbase\n");
    std::uint64_t end = std::uint64_t(c.base.end_frame) + SQHDR_SIZE + need;
    if (c.base.end_frame < SQBASE_SIZE || end > kMaxOffset) {
        write_log(2, "%s: no room at the end of *.sqd (end_frame %08lX)\n", what,
                  ul(c.base.end_frame));
        c.error = SQE_SQD_WRITE;
        return false;
    }
    frame = c.base.end_frame;
    c.base.end_frame = static_cast<std::uint32_t>(end);
    if (reserve_end && !c.write_header()) {
        forget_free_hint(c.hints, c.sqd);
        return false;
    }
    hdr = SqHdr{};
    hdr.frame_length = need;
    return true;
}

// Whether a frame can be linked after last_frame: the header's offsets lie
// inside the file, and the last frame is a message frame that ends the
// chain and that the chain reaches (its previous frame names it, or it is
// the first as well). Else a new message would hang behind a frame that a
// walk of the chain from begin_frame never meets.
bool chain_end_holds(Change& c) {
    const std::int64_t len = file_length(c.sqd);
    if (len < 0 || header_past_end(c.base, std::uint64_t(len))) return false;
    if (c.base.last_frame == 0) return c.base.begin_frame == 0;
    const int code = c.error;  // a failed check is not the operation's error
    SqHdr last, prev, next;
    const bool holds = read_frame_header(c.error, c.sqd, c.base.last_frame, FRAME_MSG, last) &&
                       last.next_frame == 0 &&
                       links_agree(c, c.base.last_frame, last, prev, next);
    c.error = code;
    return holds;
}

// Whether the last record of an index that holds one record per counted
// message names the last frame of the chain.
bool last_record_names_last_frame(int sqi, const SqBase& base) {
    if (base.num_msg == 0) return true;
    unsigned char b[SQIDX_SIZE];
    const std::uint64_t at = std::uint64_t(base.num_msg - 1) * SQIDX_SIZE;
    return pread_full(sqi, b, SQIDX_SIZE, at) == long(SQIDX_SIZE) &&
           load_sqidx(b).ofs == base.last_frame;
}

enum class Outcome {
    failed,           // nothing changed that counts (the files hold what they held)
    done,
    done_with_error,  // the change counts, but a later write failed (lost space)
};

// Adding (`sqwrite` and the header and index steps of `add_squish_msg`): the
// frame, its index record at the end of the .sqi, the link from the last
// frame, then the header that counts the message. `entry` gets the record.
Outcome append_message(Change& c, XMsg& x, const std::string& ctrl, const std::string& body,
                       SqIdx& entry) {
    std::uint32_t need;
    if (!message_need(c.error, ctrl, body, need)) return Outcome::failed;
    if (!chain_end_holds(c)) {
        write_log(2, "sqwrite: the message chain does not end at last_frame %08lX\n",
                  ul(c.base.last_frame));
        if (!repair_base(c)) return Outcome::failed;
    }
    std::uint32_t frame;
    SqHdr hdr;
    if (!claim_frame(c, need, frame, hdr, "sqwrite", true, false)) return Outcome::failed;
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
    if (!write_frame_header(c.error, c.sqd, frame, hdr)) return Outcome::failed;
    if (!write_message(c.error, c.sqd, frame, x, ctrl, body, "sqwrite", true))
        return Outcome::failed;
    hdr.frame_type = FRAME_MSG;
    if (!write_frame_header(c.error, c.sqd, frame, hdr)) return Outcome::failed;

    entry = SqIdx{frame, x.umsgid, squish_hash(field_text(x.to))};
    const std::int64_t sqi_len = file_length(c.sqi);
    if (sqi_len < 0) {
        write_log(3, "write_SQIDX: lseek error in *.sqi, asked:%08lX, got:%08lX\n", 0ul,
                  static_cast<unsigned long>(-1L));
        c.error = SQE_SQI_SEEK;
        return Outcome::failed;
    }
    // A piece of a record that an earlier writer left at the end is not a
    // record: the new one takes its place.
    const std::uint64_t idx_at = std::uint64_t(sqi_len) / SQIDX_SIZE * SQIDX_SIZE;
    auto undo_index = [&] { set_file_size(c.sqi, std::int64_t(idx_at)); };
    if (!write_idx_at(c.error, c.sqi, idx_at, entry)) {
        undo_index();
        return Outcome::failed;
    }
    Step step(c);
    if (old_last != 0) {
        SqHdr last;
        if (!read_frame_header(c.error, c.sqd, old_last, FRAME_MSG, last)) {
            undo_index();
            return Outcome::failed;
        }
        if (last.next_frame != 0)
            write_log(2, "sqwrite: last frame %08lX names a next frame %08lX, relinked\n",
                      ul(old_last), ul(last.next_frame));
        SqHdr linked = last;
        linked.next_frame = frame;
        if (!step.links.write(c.error, c.sqd, old_last, last, linked)) {
            if (step.undo()) undo_index();
            return Outcome::failed;
        }
    }
    c.base.last_frame = frame;
    if (c.base.begin_frame == 0) c.base.begin_frame = frame;
    ++c.base.uid;
    ++c.base.num_msg;
    ++c.base.high_msg;
    if (!step.write_header()) {
        if (step.undo()) undo_index();
        return Outcome::failed;
    }
    return Outcome::done;
}

// Killing (`free_frame` and the header step of `kill_squish_msg`): the frame
// leaves the message chain, the header stops counting it, and only then is
// it turned into a free frame and appended to the free chain.
Outcome kill_in_chain(Change& c, std::uint32_t frame) {
    SqHdr h, prev, next;
    if (!load_in_chain(c, frame, h, prev, next)) return Outcome::failed;
    Step step(c);
    if (!relink_around(step, h, prev, next, h.prev_frame, h.next_frame)) {
        step.undo();
        return Outcome::failed;
    }
    --c.base.num_msg;
    --c.base.high_msg;
    if (!step.write_header()) {
        step.undo();
        return Outcome::failed;
    }
    return free_frame(c, frame, h) ? Outcome::done : Outcome::done_with_error;
}

// How a message moves to a new frame (`update_to_new_frame`).
struct FrameMove {
    std::uint32_t need = 0;  // used bytes
    SqHdr header;            // the new header's fields besides links, room and type
    std::function<bool(std::uint32_t frame)> write_used;
    // Makes the message's index record name frame `to` instead of frame
    // `from`; puts the record back itself when it fails.
    std::function<bool(std::uint32_t from, std::uint32_t to)> switch_index;
};

// Moves the message of frame `old` to a new frame that takes its place in
// the chain, in an order that a reader going by the index and one walking
// the chain can each follow at every step: the room is claimed (a hole off
// the free chain, or the end of the file with the header raising
// end_frame), the new frame is written whole, the index record is switched
// to it (from then on the new copy is the message), its neighbours and the
// header's ends name it, and only then is the old frame freed. A run that
// ends between the switch and the relinking leaves the chain running
// through the old copy, which is whole: the next opening finds the chain
// and the index disagree and relinks the chain as the index runs. `now_at`
// gets the new frame once the move counts.
Outcome move_frame(Change& c, std::uint32_t old, const FrameMove& m, std::uint32_t& now_at) {
    SqHdr h, prev, next;
    if (!load_in_chain(c, old, h, prev, next)) return Outcome::failed;
    std::uint32_t frame;
    SqHdr placed;
    const unsigned rebuilds = c.rebuilds;
    if (!claim_frame(c, m.need, frame, placed, "update_to_new_frame", false, true))
        return Outcome::failed;
    // A rebuild for the free chain may have relinked the message chain.
    if (c.rebuilds != rebuilds && !load_in_chain(c, old, h, prev, next)) return Outcome::failed;
    write_log(3, "writing new msg at frame off: %08lX\n", ul(frame));
    SqHdr nh = m.header;
    nh.id = SQHDR_ID;
    nh.prev_frame = h.prev_frame;
    nh.next_frame = h.next_frame;
    nh.frame_length = std::max(m.need, placed.frame_length);
    nh.frame_type = FRAME_UPDATE;
    if (!write_frame_header(c.error, c.sqd, frame, nh) || !m.write_used(frame))
        return Outcome::failed;
    nh.frame_type = FRAME_MSG;
    if (!write_frame_header(c.error, c.sqd, frame, nh) || !m.switch_index(old, frame))
        return Outcome::failed;

    Step step(c);
    if (!relink_around(step, h, prev, next, frame, frame) || !step.write_header()) {
        const int code = c.error;
        // Back to the old frame, the index last.
        if (step.undo() && m.switch_index(frame, old)) {
            c.error = code;
            return Outcome::failed;
        }
        // The index names the new copy; the chain is relinked to it when
        // the base is next opened. The old frame is left as it is.
        c.error = code;
        now_at = frame;
        return Outcome::done_with_error;
    }
    now_at = frame;
    return free_frame(c, old, h) ? Outcome::done : Outcome::done_with_error;
}

// Kills the message in `frame`. For a selected area (`area`) the entry
// `entry` of its in-memory index is marked deleted and its record leaves
// the .sqi when the area is closed; otherwise the record leaves the .sqi at
// once.
Outcome kill_frame(int& error, SquishFreeHints& hints, int sqd, int sqi, SquishAreaState* area,
                   std::size_t entry, std::uint32_t frame, std::uint32_t prev_uid) {
    QORDEP_ASSERT(sqd >= 0 && sqi >= 0,
                  Broken::logged("kill_squish_msg panic: squish base(s) not opened\n"));
    // Another writer changes the same chains under this lock.
    SqdLock lock(error, sqd, 0);
    if (!lock.locked()) return Outcome::failed;
    Change c(hints, error);
    c.sqd = sqd;
    c.sqi = sqi;
    c.sqi_locked = area && area->idx_locked;
    if (area) c.name = area->base_path;
    if (!c.load()) return Outcome::failed;
    if (c.base.num_msg == 0 || c.base.high_msg == 0) {
        write_log(3, "trying to do delete in empty sqbase\n");
        return Outcome::failed;
    }
    std::string sqi_data;
    std::size_t sqi_at = 0;
    if (!area && !find_idx_record(error, sqi, frame, sqi_data, sqi_at)) return Outcome::failed;
    if (area && (entry >= area->index.size() || area->index[entry].ofs != frame)) {
        write_log(2, "kill_squish_msg: index entry %lu does not name frame %08lX\n",
                  static_cast<unsigned long>(entry + 1), ul(frame));
        error = SQE_BAD_OFS;
        return Outcome::failed;
    }
    Outcome out = kill_in_chain(c, frame);
    if (out == Outcome::failed) return out;
    if (!area) {
        // A rebuild while killing may have moved the record.
        if (!find_idx_record(error, sqi, frame, sqi_data, sqi_at) ||
            !drop_idx_record(error, sqi, sqi_data, sqi_at))
            out = Outcome::done_with_error;
        return out;
    }
    SqIdx& e = area->index[entry];
    area->killed.push_back(e);
    const std::uint32_t killed_uid = e.umsgid;
    e.ofs = SQIDX_DELETED;
    e.umsgid = SQIDX_DELETED;
    lock.release();
    update_squish_lastread(area->base_path, killed_uid, prev_uid);
    return out;
}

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

std::string sq_error_text(int code) {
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

void print_sq_error(int code) {
    std::fputs(sq_error_text(code).c_str(), stdout);
    std::fflush(stdout);
}

bool read_sqbase(int& error, int sqd, SqBase& base, SquishFreeHints& hints) {
    unsigned char b[SQBASE_SIZE];
    long long n = pread_full(sqd, b, 2, 0);
    if (n != 2 || get_le16(b) != SQBASE_SIZE) {
        write_log(3, "read_sqbase error: _sqbase corrupted (%d read)\n",
                  n == 2 ? int(get_le16(b)) : int(n));
        error = SQE_SQD_READ;
        return false;
    }
    n = pread_full(sqd, b, SQBASE_SIZE, 0);
    if (n != static_cast<long long>(SQBASE_SIZE)) {
        write_log(3, "read_sqbase: error reading _sqbase header, asked:%d, read:%ld\n",
                  int(SQBASE_SIZE), static_cast<long>(n));
        error = SQE_SQD_READ;
        return false;
    }
    base = load_sqbase(b);
    load_free_hint(hints, sqd, b);
    return true;
}

bool update_sqbase(int& error, int sqd, const SqBase& base, SquishFreeHints& hints) {
    auto b = store_sqbase(base);
    if (!pwrite_all(sqd, b.data(), b.size(), 0)) {
        write_log(2, "update_sqbase: error writing _sqbase\n");
        error = SQE_SQD_WRITE;
        hints.known = false;
        save_free_hint(hints, sqd, b);
        return false;
    }
    save_free_hint(hints, sqd, b);
    return true;
}

bool read_frame_header(int& error, int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr) {
    if (offset < SQBASE_SIZE) {
        // No frame lies inside the base header; writing one there would
        // destroy it.
        write_log(2, "goto_frame: lseek error in *.sqd,  asked:%08lX, got:%08lX\n", ul(offset),
                  ul(SQBASE_SIZE));
        error = SQE_SQD_SEEK;
        return false;
    }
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
        int rc = validate_SQHDR(hdr, offset, expected_type, file_length(sqd));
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
    sqd = std::move(fds[0]);
    sqi = std::move(fds[1]);
    return true;
}

bool load_squish_index(int& error, int sqi, std::vector<SqIdx>& index) {
    index.clear();
    std::int64_t len = file_length(sqi);
    if (len < 0) {
        error = SQE_SQI_READ;
        return false;
    }
    // A piece of a record at the end (a writer that ended halfway) is no
    // record; the caller sees the length disagree with the count.
    const std::uint64_t whole = std::uint64_t(len) / SQIDX_SIZE * SQIDX_SIZE;
    index.reserve(static_cast<std::size_t>(whole / SQIDX_SIZE));
    constexpr std::size_t kChunk = SQIDX_SIZE * 4096;
    std::vector<unsigned char> buf(kChunk);
    std::uint64_t pos = 0;
    bool stop = false;
    while (!stop && pos < whole) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, whole - pos));
        long long n = pread_full(sqi, buf.data(), want, pos);
        if (n < 0 || std::size_t(n) != want) {
            write_log(2, "fill_idx_list: error reading sqi file\n");
            error = SQE_SQI_READ;
            index.clear();
            return false;
        }
        for (std::size_t i = 0; i < want; i += SQIDX_SIZE) {
            SqIdx e = load_sqidx(&buf[i]);
            if (e.ofs == 0 || e.umsgid == SQIDX_DELETED) {
                error = e.ofs == 0 ? SQE_BAD_OFS : SQE_BAD_UMSGID;
                stop = true;
                break;
            }
            index.push_back(e);
        }
        pos += want;
    }
    if (lock_region(sqi, 0, 0) != 0) {
        write_log(0, "error locking sqi file\n");
        error = SQE_LOCKED;
        index.clear();
        return false;
    }
    return true;
}

namespace {

// Whether the base holds what a writer that ended halfway, or a power loss
// that kept the writes of one of its files and not those of the other, can
// leave: a record naming a frame past the end of the .sqd, a free frame, a
// frame left half written or the frame of another message; a message chain
// that does not run through the records' frames in index order from
// begin_frame to last_frame; header offsets past the end of the file. One
// read of a frame's head per record. A frame damaged in another way is left
// to the reader, which reports it (or closes a frame left half written);
// the records beside it are still checked.
bool base_needs_mending(int sqd, const SqBase& base, const std::vector<SqIdx>& index) {
    const std::int64_t len = file_length(sqd);
    if (len < 0) return false;
    const std::uint64_t file_len = std::uint64_t(len);
    if (header_past_end(base, file_len)) return true;
    if (index.empty()) return base.begin_frame != 0 || base.last_frame != 0;
    // The frame header and the XMSG up to its unique number.
    constexpr std::size_t kHead = SQHDR_SIZE + 218;
    unsigned char b[kHead];
    bool prev_known = false;  // the record before is a message frame that was checked
    std::uint32_t prev = 0, prev_next = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        const SqIdx& r = index[i];
        const bool first = i == 0, last = i + 1 == index.size();
        const bool was_known = prev_known;
        prev_known = false;
        if (r.ofs < SQBASE_SIZE) continue;
        if (std::uint64_t(r.ofs) + kHead > file_len ||
            pread_full(sqd, b, kHead, r.ofs) != static_cast<long long>(kHead))
            return true;
        const SqHdr h = load_sqhdr(b);
        if (h.id != SQHDR_ID) continue;
        if (h.frame_type == FRAME_FREE) return true;
        // A frame marked as being written is its writer's, or is closed
        // again by the read that meets it when no writer holds the lock.
        const bool message = h.frame_type == FRAME_MSG;
        if ((!message && h.frame_type != FRAME_UPDATE) || !frame_fits(h, r.ofs, len, message))
            continue;
        if (message && (get_le32(b + SQHDR_SIZE) & XMSG_UMSGID_VALID) &&
            get_le32(b + SQHDR_SIZE + 214) != r.umsgid)
            return true;
        if (first ? base.begin_frame != r.ofs || h.prev_frame != 0
                  : was_known && (h.prev_frame != prev || prev_next != r.ofs))
            return true;
        if (last && (base.last_frame != r.ofs || h.next_frame != 0)) return true;
        // A frame reaching past end_frame would be written over by the next
        // frame appended.
        if (std::uint64_t(r.ofs) + SQHDR_SIZE + h.frame_length > base.end_frame) return true;
        prev_known = true;
        prev = r.ofs;
        prev_next = h.next_frame;
    }
    return false;
}

}  // namespace

bool open_squish_area(const std::string& tag, const std::string& base_path,
                        SquishAreaState& area, SquishFreeHints& hints) {
    area = SquishAreaState{};
    area.hints = &hints;
    area.tag = tag;
    area.base_path = base_path;
    if (!open_squish_files(tag, base_path, area.sqd, area.sqi, area.file_names)) return false;
    const int sqd = area.sqd.get(), sqi = area.sqi.get();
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
    const bool has_header = sqd_len > 0;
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
    const std::int64_t sqi_len = file_length(sqi);
    if (count == 0 && (sqi_len == 0 || !has_header) &&
        !(has_header && header_past_end(base, std::uint64_t(sqd_len))))
        return true;
    if (!load_squish_index(area.error, sqi, area.index)) return fail();
    area.idx_locked = true;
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
    area.count = static_cast<std::int32_t>(area.index.size());
    return true;
}

namespace {

// A frame still marked as being written while nobody holds the writers'
// lock was left by a writer that ended halfway: it is closed again so that
// the base stays readable (a live writer holds the lock, and then the frame
// is reported locked as before).
bool reopen_left_frame(int& error, int sqd, std::uint32_t frame, SqHdr& hdr) {
    if (error != SQE_FRAME_LOCKED || lock_region(sqd, 0, 1) != 0) return false;
    SqHdr h;
    bool ok = peek_SQHDR(sqd, frame, h) && h.id == SQHDR_ID;
    if (ok && h.frame_type == FRAME_UPDATE)
        ok = frame_fits(h, frame, file_length(sqd), false) &&
             close_left_frame(error, sqd, frame, h);
    unlock_region(sqd, 0, 1);
    if (!ok) {
        error = SQE_FRAME_LOCKED;
        return false;
    }
    return read_frame_header(error, sqd, frame, FRAME_MSG, hdr);
}

}  // namespace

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
        if (at > 0 && !area.index[at - 1].deleted()) area.prev_live = area.index[at - 1].umsgid;
        const SqIdx entry = area.index[at];
        ++area.position;
        if (entry.deleted()) continue;
        SqHdr hdr;
        if (!read_frame_header(error, area.sqd.get(), entry.ofs, FRAME_MSG, hdr) &&
            !reopen_left_frame(error, area.sqd.get(), entry.ofs, hdr))
            return false;
        // Header, control information and text in one read.
        std::string data;
        try {
            data.assign(hdr.msg_length, '\0');
        } catch (const std::bad_alloc&) {
            error = SQE_MEMORY;
            return false;
        }
        long long n = pread_full(area.sqd.get(), data.data(), data.size(),
                                  std::uint64_t(entry.ofs) + SQHDR_SIZE);
        if (n < static_cast<long long>(XMSG_SIZE)) {
            error = SQE_XMSG_READ;
            return false;
        }
        area.xmsg = load_xmsg(reinterpret_cast<const unsigned char*>(data.data()));
        if (area.use_since) {
            LocalTime t = area.xmsg.date_arrived ? to_local_value(sqdate_to_unix(area.xmsg.date_arrived)) : 0;
            if (sqdate_to_unix(area.xmsg.date_arrived) == 0) {
                write_log(6, "arrived time was zero, try written\n");
                std::time_t w = sqdate_to_unix(area.xmsg.date_written);
                t = w ? to_local_value(w) : 0;
            }
            write_log(6, "read_sq: cur msg ts=%d, area ts=%d\n", int(t), int(area.since));
            write_log(6, "read_sq: cur msg ts=%s, area ts=%s\n", ts_text(t).c_str(),
                      ts_text(area.since).c_str());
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
        if (n < static_cast<long long>(ctrl_end)) {
            error = SQE_CTRL_READ;
            return false;
        }
        if (n < static_cast<long long>(hdr.msg_length)) {
            error = SQE_TEXT_READ;
            return false;
        }
        std::string ctrl = data.substr(XMSG_SIZE, hdr.clen);
        std::string body = data.substr(ctrl_end);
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
        if (!has_topt && area.xmsg.dest.point != 0)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(intl),
                         strprintf("\x01TOPT %d\r", int(area.xmsg.dest.point)));
        if (!has_fmpt && area.xmsg.orig.point != 0)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(intl),
                         strprintf("\x01" "FMPT %d\r", int(area.xmsg.orig.point)));
        // The control lines go before the text, after its AREA: line when
        // it begins with one: scripts see the AREA: line, the kludges and
        // the body, however the message was stored.
        TextLines body_lines = text_to_lines(body);
        const auto after_area =
            body_lines.begin() + static_cast<std::ptrdiff_t>(area_line_nodes(body_lines));
        body_lines.insert(after_area, std::make_move_iterator(lines.begin()),
                          std::make_move_iterator(lines.end()));
        text = std::move(body_lines);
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
    rec.attr = static_cast<std::uint16_t>(x.attr & 0xFFFF);
    rec.time = sqdate_to_unix(x.date_written);
}

void msg_to_xmsg(const MsgRec& rec, XMsg& x) {
    x.dest = SqAddr{rec.dest.zone, rec.dest.net, rec.dest.node, rec.dest.point};
    x.orig = SqAddr{rec.orig.zone, rec.orig.net, rec.orig.node, rec.orig.point};
    set_field_text(x.from, rec.from);
    set_field_text(x.to, rec.to);
    set_field_text(x.subj, rec.subject);
    set_field_text(x.ftsc_date, rec.date);
    x.date_written = unix_to_sqate(rec.time);
    x.date_arrived = unix_to_sqate(std::time(nullptr));
    x.attr = (x.attr & 0xFFFF0000u) | rec.attr;
}

void split_control_text(const TextLines& text, std::string& ctrl, std::string& body) {
    ctrl.clear();
    body.clear();
    // The AREA: line of echomail stays the first line of the stored text;
    // the kludges after it are control information all the same, where
    // Squish readers look for MSGID and REPLY.
    const std::size_t area = area_line_nodes(text);
    for (std::size_t i = 0; i < area; ++i) body += text[i];
    bool head = true;
    bool continues = false;  // the previous head node did not end its line
    bool dropping = false;   // that node belonged to a dropped FMPT or TOPT line
    for (std::size_t i = area; i < text.size(); ++i) {
        const std::string& line = text[i];
        // Only ^A kludges before the first other line are control
        // information; a SEEN-BY line already belongs to the stored text.
        // A kludge longer than one node goes on in the next node.
        if (head && !continues && (!starts_soh(line) || is_via_line(line))) head = false;
        if (!head) {
            body += line;
            continue;
        }
        if (!continues)
            dropping = line.compare(0, 5, "\x01" "FMPT") == 0 || line.compare(0, 5, "\x01TOPT") == 0;
        continues = line.empty() || (line.back() != '\r' && line.back() != '\n');
        if (dropping) continue;
        std::string l = line;
        strip_line_ends(l);
        ctrl += l;
    }
}

std::uint32_t add_squish_msg(SquishFreeHints& hints, int sqd, int sqi,
                             SquishAreaState* selected, XMsg x, const std::string& ctrl,
                             const std::string& body, int& error,
                             const std::function<bool()>& still_the_base,
                             const std::string& name) {
    QORDEP_ASSERT(sqd >= 0 && sqi >= 0,
                  Broken::logged("add_squish_msg error: squish base(s) not opened\n"));
    Change c(hints, error);
    c.sqd = sqd;
    c.sqi = sqi;
    c.sqi_locked = selected && selected->idx_locked;
    c.name = selected ? selected->base_path : name;
    {
        SqdLock lock(error, sqd, 0);
        if (!lock.locked()) return 0;
        if (still_the_base && !still_the_base()) {
            error = SQE_REPLACED;
            return 0;
        }
        if (!c.load()) return 0;
        // An index that does not hold one record per counted message, or
        // whose last record does not name the last frame (a writer that
        // ended halfway, a power loss that kept the writes of one file and
        // not the other's), is mended before it grows further, unless a
        // selection elsewhere holds it (its records of killed messages are
        // still in it then).
        if (!selected &&
            (file_length(sqi) != std::int64_t(c.base.num_msg) * std::int64_t(SQIDX_SIZE) ||
             !last_record_names_last_frame(sqi, c.base)) &&
            lock_region(sqi, 0, 0) == 0) {
            bool ok = rebuild_sqbase(error, sqd, sqi, c.name, nullptr, hints);
            unlock_region(sqi, 0, 0);
            if (!ok || !c.load()) return 0;
        }
        SqIdx entry;
        if (append_message(c, x, ctrl, body, entry) != Outcome::done) {
            forget_free_hint(hints, sqd);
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

    write_log(4, "high_msg(%d) > max_msg(%d), kill the 1st msg at %08lx\n", int(base.high_msg),
              int(base.max_msg), ul(base.begin_frame));
    Outcome purged;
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
        if (purged != Outcome::failed && selected->cur_off == base.begin_frame) selected->cur_off = 0;
    } else {
        purged = kill_frame(error, hints, sqd, sqi, nullptr, 0, base.begin_frame, 0);
    }
    if (purged != Outcome::done) {
        write_log(0, "add_squish_msg: error removing the first message above max_msg, errno %d\n",
                  error);
        note_write_failure();
    }
    return base.high_msg - 1;
}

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
        Change c(*area.hints, error);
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
        Outcome out = c.load() ? move_frame(c, old, m, now_at) : Outcome::failed;
        if (out == Outcome::failed) {
            forget_free_hint(*area.hints, sqd);
            write_log(3, "sq_update: update_to_new_frame failed (error)\n");
            return false;
        }
        ok = out == Outcome::done;
    }
    lock.release();
    area.cur_off = now_at;
    if (entry && (ok || now_at != old)) {
        entry->ofs = now_at;
        entry->hash = hash;
    }
    return ok;
}

bool kill_squish_msg(SquishAreaState& area) {
    Outcome out;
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
    if (out != Outcome::failed) area.cur_off = 0;
    return out == Outcome::done;
}

bool rewind_squish_area(SquishAreaState& area) {
    SqBase base;
    if (!area.sqd || !read_sqbase(area.error, area.sqd.get(), base, *area.hints)) return false;
    area.position = 0;
    area.count = static_cast<std::int32_t>(area.index.size());
    area.cur_off = 0;
    area.prev_live = 0;
    return true;
}

namespace {

// What a rebuild cut or took back, for its log line: "" when it only
// relinked the chain or set the counts.
std::string mended_text(const std::vector<SqIdx>& cut, std::size_t taken_back,
                        std::size_t other_copies, const SqBase& was, const SqBase& now,
                        std::uint64_t file_len, bool free_dropped) {
    std::vector<std::string> parts;
    if (!cut.empty()) {
        std::string which;
        const std::size_t shown = std::min<std::size_t>(cut.size(), 3);
        for (std::size_t i = 0; i < shown; ++i)
            which += strprintf("%smsg %lu at %08lX", i ? ", " : "", ul(cut[i].umsgid),
                               ul(cut[i].ofs));
        if (cut.size() > shown) which += strprintf(" and %lu more", ul(cut.size() - shown));
        parts.push_back(strprintf("%lu index record(s) cut (%s): their frames lie past the end of "
                                  "the .sqd (%lu bytes) or do not hold their message",
                                  ul(cut.size()), which.c_str(), ul(file_len)));
    }
    if (taken_back)
        parts.push_back(strprintf("%lu message(s) of the frame chain taken back into the index",
                                  ul(taken_back)));
    if (other_copies)
        parts.push_back(strprintf("%lu old copy(ies) of moved messages left out of the chain",
                                  ul(other_copies)));
    for (auto [field, off] : {std::pair{"begin_frame", was.begin_frame},
                              std::pair{"last_frame", was.last_frame}})
        if (past_end(off, file_len))
            parts.push_back(strprintf("%s %08lX past the end of the .sqd", field, ul(off)));
    if (was.end_frame > file_len)
        parts.push_back(strprintf("end_frame cut back from %08lX to %08lX", ul(was.end_frame),
                                  ul(now.end_frame)));
    if (free_dropped) parts.push_back("free chain dropped");
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

}  // namespace

bool rebuild_sqbase(int& error, int sqd, int sqi, const std::string& name,
                    std::vector<SqIdx>* index, SquishFreeHints& hints) {
    SqBase base;
    if (!read_sqbase(error, sqd, base, hints)) return false;
    const std::int64_t file_len = file_length(sqd);
    const std::int64_t sqi_len = file_length(sqi);
    if (file_len < 0 || sqi_len < 0) {
        error = SQE_SQI_READ;
        return false;
    }
    std::vector<SqIdx> held;
    {
        std::vector<unsigned char> data(static_cast<std::size_t>(sqi_len) / SQIDX_SIZE * SQIDX_SIZE);
        if (!data.empty() &&
            pread_full(sqi, data.data(), data.size(), 0) != static_cast<long long>(data.size())) {
            write_log(2, "fill_idx_list: error reading sqi file\n");
            error = SQE_SQI_READ;
            return false;
        }
        held.reserve(data.size() / SQIDX_SIZE);
        for (std::size_t at = 0; at < data.size(); at += SQIDX_SIZE) held.push_back(load_sqidx(&data[at]));
    }

    // Every frame that will be a message frame, with its header.
    std::unordered_map<std::uint32_t, SqHdr> frames;
    std::vector<std::uint32_t> left_open;  // named, but left being written

    // 1. The records whose frame holds their message, in index order.
    std::vector<SqIdx> kept;
    std::vector<SqIdx> cut;  // for the log
    std::unordered_set<std::uint32_t> kept_ids;
    kept.reserve(held.size());
    for (const SqIdx& r : held) {
        if (r.umsgid == SQIDX_DELETED || frames.count(r.ofs)) {
            cut.push_back(r);
            continue;
        }
        SqHdr h;
        XMsg x;
        if (!peek_SQHDR(sqd, r.ofs, h) || h.id != SQHDR_ID ||
            (h.frame_type != FRAME_MSG && h.frame_type != FRAME_UPDATE) ||
            !frame_fits(h, r.ofs, file_len, h.frame_type == FRAME_MSG) ||
            h.frame_length < XMSG_SIZE + 2 || !peek_xmsg(sqd, r.ofs, x) ||
            (has_umsgid(x) && x.umsgid != r.umsgid)) {
            cut.push_back(r);
            continue;
        }
        if (h.frame_type == FRAME_UPDATE) left_open.push_back(r.ofs);
        frames.emplace(r.ofs, h);
        kept.push_back(r);
        kept_ids.insert(r.umsgid);
    }

    // 2. The message chain, forward from its first frame and, past a break,
    // backward from its last.
    std::vector<std::uint32_t> chain;
    {
        std::unordered_set<std::uint32_t> seen;
        const std::uint64_t limit = std::uint64_t(file_len) / SQHDR_SIZE + 1;
        auto walk = [&](std::uint32_t start, bool forward, std::vector<std::uint32_t>& out) {
            std::uint64_t steps = 0;
            for (std::uint32_t off = start; off != 0 && steps++ < limit;) {
                SqHdr h;
                if (!peek_SQHDR(sqd, off, h) || h.id != SQHDR_ID || h.frame_type != FRAME_MSG ||
                    !frame_fits(h, off, file_len, true) || !seen.insert(off).second)
                    break;
                out.push_back(off);
                off = forward ? h.next_frame : h.prev_frame;
            }
        };
        std::vector<std::uint32_t> back;
        walk(base.begin_frame, true, chain);
        walk(base.last_frame, false, back);
        chain.insert(chain.end(), back.rbegin(), back.rend());
    }

    // 3. Chain frames no record names, each after the nearest named frame
    // before it. A frame whose number a record already has is the other
    // copy of a message whose move to a new frame did not finish: the one
    // the index names stays.
    std::unordered_map<std::uint32_t, std::vector<SqIdx>> after;  // key 0: before all
    std::unordered_set<std::uint32_t> unnumbered;  // frames whose XMSG carries no number
    std::uint32_t anchor = 0;
    std::size_t taken_back = 0, other_copies = 0;  // for the log
    for (std::uint32_t off : chain) {
        if (frames.count(off)) {
            anchor = off;
            continue;
        }
        SqHdr h;
        XMsg x;
        if (!peek_SQHDR(sqd, off, h) || !peek_xmsg(sqd, off, x)) continue;
        if (has_umsgid(x) && kept_ids.count(x.umsgid)) {
            ++other_copies;
            continue;
        }
        ++taken_back;
        frames.emplace(off, h);
        // Without a number of its own the frame gets the next one below.
        std::uint32_t id = has_umsgid(x) ? x.umsgid : SQIDX_DELETED;
        if (id != SQIDX_DELETED) kept_ids.insert(id);
        after[anchor].push_back(SqIdx{off, id, squish_hash(field_text(x.to))});
        if (!has_umsgid(x)) unnumbered.insert(off);
    }
    std::vector<SqIdx> result;
    result.reserve(kept.size() + chain.size());
    auto put_after = [&](std::uint32_t key) {
        auto it = after.find(key);
        if (it != after.end()) result.insert(result.end(), it->second.begin(), it->second.end());
    };
    put_after(0);
    for (const SqIdx& r : kept) {
        result.push_back(r);
        put_after(r.ofs);
    }

    // 4. The header that goes with them.
    SqBase nb = base;
    nb.num_msg = nb.high_msg = static_cast<std::uint32_t>(result.size());
    nb.begin_frame = result.empty() ? 0 : result.front().ofs;
    nb.last_frame = result.empty() ? 0 : result.back().ofs;
    // A free chain that does not hold up to its last frame is dropped: its
    // frames become lost space, and no later add can write over a message
    // through it.
    std::uint64_t free_end = 0;
    bool free_dropped = false;
    {
        bool holds = true;
        std::uint32_t prev = 0;
        std::uint64_t limit = std::uint64_t(file_len) / SQHDR_SIZE + 1;
        std::unordered_set<std::uint32_t> seen;
        for (std::uint32_t off = nb.first_free; off != 0 && holds;) {
            SqHdr h;
            holds = limit-- > 0 && peek_SQHDR(sqd, off, h) && h.id == SQHDR_ID &&
                    h.frame_type == FRAME_FREE && frame_fits(h, off, file_len, false) &&
                    h.prev_frame == prev && !frames.count(off) && seen.insert(off).second;
            if (holds)
                free_end = std::max<std::uint64_t>(free_end,
                                                   std::uint64_t(off) + SQHDR_SIZE + h.frame_length);
            prev = off;
            off = h.next_frame;
        }
        if (!holds || prev != nb.last_free) {
            free_dropped = nb.first_free != 0 || nb.last_free != 0;
            nb.first_free = nb.last_free = 0;
            free_end = 0;
        }
    }
    // The next frame appended goes past every frame kept, but not past the
    // end of the file: what a header names beyond it never reached the disk.
    std::uint64_t end = std::max<std::uint64_t>(
        std::min<std::uint64_t>(nb.end_frame, std::uint64_t(file_len)), SQBASE_SIZE);
    end = std::max(end, free_end);
    std::uint32_t top_id = 0;
    for (const SqIdx& r : result) {
        const SqHdr& h = frames.at(r.ofs);
        end = std::max<std::uint64_t>(end, std::uint64_t(r.ofs) + SQHDR_SIZE + h.frame_length);
        if (r.umsgid != SQIDX_DELETED) top_id = std::max(top_id, r.umsgid);
    }
    nb.end_frame = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kMaxOffset));
    if (top_id < SQIDX_DELETED - 1 && nb.uid <= top_id) nb.uid = top_id + 1;
    // A frame with no usable number gets the next one; its XMSG too when
    // it claims to carry one.
    std::vector<SqIdx> renumbered;
    for (SqIdx& r : result)
        if (r.umsgid == SQIDX_DELETED) {
            r.umsgid = nb.uid++;
            if (!unnumbered.count(r.ofs)) renumbered.push_back(r);
        }

    // 5. Writes: frames left half written, the message chain in index
    // order, the index, then the header.
    bool changed = false;
    for (std::uint32_t off : left_open) {
        if (!close_left_frame(error, sqd, off, frames.at(off))) return false;
        changed = true;
    }
    for (const SqIdx& r : renumbered) {
        unsigned char b[4];
        put_le32(b, r.umsgid);
        if (!pwrite_all(sqd, b, 4, std::uint64_t(r.ofs) + SQHDR_SIZE + 214)) {
            error = SQE_SQD_WRITE;
            return false;
        }
        changed = true;
    }
    for (std::size_t i = 0; i < result.size(); ++i) {
        SqHdr h;
        if (!peek_SQHDR(sqd, result[i].ofs, h)) {
            error = SQE_SQD_READ;
            return false;
        }
        const std::uint32_t prev = i ? result[i - 1].ofs : 0;
        const std::uint32_t next = i + 1 < result.size() ? result[i + 1].ofs : 0;
        if (h.prev_frame == prev && h.next_frame == next) continue;
        h.prev_frame = prev;
        h.next_frame = next;
        if (!write_frame_header(error, sqd, result[i].ofs, h)) return false;
        changed = true;
    }
    bool same_index = result.size() == held.size() && sqi_len == std::int64_t(held.size() * SQIDX_SIZE);
    for (std::size_t i = 0; same_index && i < result.size(); ++i)
        same_index = result[i].ofs == held[i].ofs && result[i].umsgid == held[i].umsgid &&
                     result[i].hash == held[i].hash;
    if (!same_index) {
        std::string data;
        data.reserve(result.size() * SQIDX_SIZE);
        for (const SqIdx& r : result) {
            auto b = store_sqidx(r);
            data.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
        if (!data.empty() && !pwrite_all(sqi, data.data(), data.size(), 0)) {
            write_log(2, "write_SQIDX: error writing *.sqi\n");
            error = SQE_SQI_WRITE;
            return false;
        }
        if (set_file_size(sqi, std::int64_t(data.size())) != 0) {
            error = SQE_SQI_WRITE;
            return false;
        }
        changed = true;
    }
    if (header_bytes(nb) != header_bytes(base)) {
        forget_free_hint(hints, sqd);
        if (!update_sqbase(error, sqd, nb, hints)) return false;
        changed = true;
    }
    if (changed) {
        const char* shown = name.empty() ? "(unnamed)" : name.c_str();
        const std::string what = mended_text(cut, taken_back, other_copies, base, nb,
                                             std::uint64_t(file_len), free_dropped);
        if (!what.empty())
            write_log(0, "rebuild_sqbase: squish base %s mended: %s\n", shown, what.c_str());
        write_log(0,
                  "rebuild_sqbase: squish base %s rebuilt: %lu messages (the index held %lu "
                  "records, the header counted %lu)\n",
                  shown, ul(result.size()), ul(held.size()), ul(base.num_msg));
    }
    if (index) *index = std::move(result);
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
        if (ok) area.killed.clear();
    }
    if (area.idx_locked) unlock_region(area.sqi.get(), 0, 0);
    area.idx_locked = false;
    return ok;
}

void close_squish_area(SquishAreaState& area) {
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
