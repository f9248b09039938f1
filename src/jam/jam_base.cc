// JAM base operations.
#include "jam/jam_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/app.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "jam/jam_text.h"

namespace qordep {

namespace {

// Headers and index records hold offsets and message numbers in 32 bits, so larger values are
// refused before they are narrowed.
constexpr std::uint64_t kMaxOffset = 0xffffffffULL;

// The run-time library's error text for a file name, as perror prints it.
void print_file_error(const std::string& name) {
    // Reads errno, so it must run right after the failed call, before a close or a log write can
    // change it.
    std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
    std::fflush(stderr);
}

// Falls back to the path itself when nothing is found, so that the caller still has a name to open
// or report.
std::string existing_or(const std::string& path) {
    std::optional<std::string> found = find_name(path);
    return found ? *found : path;
}

// Reads exactly len bytes or fails; reaching the end of the file early is a failure. After one,
// out still has its full length, zeros where nothing was read, so the caller must not use it.
bool pread_string(int fd, std::int64_t offset, std::size_t len, std::string& out) {
    out.assign(len, '\0');
    std::size_t done = 0;
    while (done < len) {
        ssize_t r = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Goes on after short writes until all is written. A failure can leave part of the data in the
// file; empty data succeeds without a write.
bool pwrite_string(int fd, std::int64_t offset, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t r = ::pwrite(fd, data.data() + done, data.size() - done,
                             static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// A stored base of 0 counts as 1, so that number minus base gives the index slot: message 5 then
// lies in slot 4.
std::uint32_t base_number(const JamHdrInfo& info) {
    return info.base_msg_num == 0 ? 1 : info.base_msg_num;
}

// The time_t whose local time value is `v`.
std::time_t from_local_value(LocalTime v) {
    // The zone offset is first taken at v itself, then again at the estimate, which corrects the
    // result when a clock change lies between the two. Two hours east of UTC, v = 10000 gives an
    // offset of 7200 and a result of 2800.
    std::time_t t = static_cast<std::time_t>(v - (to_local_value(static_cast<std::time_t>(v)) - v));
    return static_cast<std::time_t>(v - (to_local_value(t) - t));
}

bool write_fail(int code) {
    jam_error() = code;
    return false;
}

// Header and subfields at `hdr_offset`, text at the header's text offset,
// then the index record at the message's slot: the index points at the
// message only once the message is complete.
bool write_jam_msg(JamHandle& h, std::int64_t idx_offset, const std::string& subfields,
                   const std::string& body) {
    // The caller must hold the lock and have set both offsets, h.hdr.txt_offset and
    // h.idx.hdr_offset.
    if (!pwrite_string(h.txt_fd, h.hdr.txt_offset, body)) return write_fail(JAM_ERR_WRITE);
    unsigned char buf[HDR_SIZE];
    pack_jam_hdr(h.hdr, buf);
    // Joined into one image because read_jam expects the subfields directly behind the HDR_SIZE
    // bytes of the header.
    std::string image(reinterpret_cast<const char*>(buf), HDR_SIZE);
    image += subfields;
    if (!pwrite_string(h.hdr_fd, h.idx.hdr_offset, image)) return write_fail(JAM_ERR_WRITE);
    if (pwrite_jam_idx(h.idx_fd, idx_offset, h.idx) != static_cast<long>(IDX_SIZE))
        return write_fail(JAM_ERR_WRITE);
    return true;
}

// Reads the header info again under the lock, applies `change` and writes it.
template <typename F>
bool bump_hdrinfo(JamHandle& h, F change) {
    // The copy in h may be out of date, as another program can have changed the counters since the
    // base was opened. It is replaced only after the write succeeded.
    JamHdrInfo info;
    if (pread_jam_hdrinfo(h.hdr_fd, 0, info) != static_cast<long>(HDRINFO_SIZE))
        return write_fail(JAM_ERR_READ);
    change(info);
    if (pwrite_jam_hdrinfo(h.hdr_fd, 0, info) != static_cast<long>(HDRINFO_SIZE))
        return write_fail(JAM_ERR_WRITE);
    h.info = info;
    return true;
}

bool jam_mark_deleted(int hdr_fd, std::int64_t offset) {
    // Read afresh from disk, since the handle already describes the new copy. The text length
    // becomes 0 because update_jam_msg can move a header and leave its text in place: the dead
    // header must not lay claim to text still in use.
    JamHdr old;
    if (pread_jam_hdr(hdr_fd, offset, old) != static_cast<long>(HDR_SIZE)) return false;
    old.attribute |= JAM_DELETED;
    old.txt_len = 0;
    return pwrite_jam_hdr(hdr_fd, offset, old) == static_cast<long>(HDR_SIZE);
}

// Sets just the fixed fields. Dates and attributes stay as the handle holds them, normally from
// msg_to_jam.
void prepare_new_header(JamHdr& hdr) {
    set_jam_signature(hdr.signature);
    hdr.revision = kJamRevision;
    hdr.password_crc = kJamNone;
}

}  // namespace

// One code shared by all handles. Add, update and kill reset it on entry; read_jam does not, so
// after a read it has a meaning only when 0 was returned.
int& jam_error() {
    static int code = 0;
    return code;
}

JamHandle::~JamHandle() { close_jam(*this); }

bool jam_lock(JamHandle& h) {
    // Byte 0 of the header file stands for the whole base. A lock still held through this handle
    // is given up first, and the result of that does not matter.
    unlock_region(h.hdr_fd, 0, 1);
    if (lock_region(h.hdr_fd, 0, 1) != 0) {
        write_log(0, "error locking JAM base\n");
        jam_error() = JAM_ERR_LOCK;
        return false;
    }
    write_log(3, "JAM base locked OK\n");
    return true;
}

void jam_unlock(JamHandle& h, bool log_result) {
    // The result goes to the log at most; jam_error keeps the code of the operation that ends
    // here.
    int rc = unlock_region(h.hdr_fd, 0, 1);
    if (!log_result) return;
    if (rc == 0)
        write_log(3, "JAM base unlocked OK\n");
    else
        write_log(0, "error unlocking JAM base\n");
}

bool open_jam(const std::string& base_path, JamHandle& h) {
    // Lets a handle be used again without leaking the descriptors of the base it had open.
    close_jam(h);
    struct File {
        const char* ext;
        int JamHandle::*fd;
        const char* error;
    };
    static const File files[] = {
        {".jhr", &JamHandle::hdr_fd, "openJAM: error opening *.jhr file"},
        {".jdt", &JamHandle::txt_fd, "openJAM: error opening *.jdt file"},
        {".jdx", &JamHandle::idx_fd, "openJAM: error opening *.jdx file"},
    };
    for (const File& f : files) {
        std::string name = existing_or(base_path + f.ext);
        int fd = open_fd(name, O_RDWR);
        if (fd < 0) {
            // Printed before close_jam, which could overwrite errno. The files opened so far are
            // closed and the others are still -1, so a failure leaves no half-open handle.
            print_file_error(name);
            close_jam(h);
            write_log(0, "%s", f.error);
            return false;
        }
        h.*(f.fd) = fd;
    }
    h.base_path = base_path;
    return true;
}

bool open_jam_base(const std::string& base_path, JamHandle& h) {
    if (!open_jam(base_path, h)) return false;
    if (pread_jam_hdrinfo(h.hdr_fd, 0, h.info) != static_cast<long>(HDRINFO_SIZE)) {
        jam_error() = JAM_ERR_READ;
        close_jam(h);
        return false;
    }
    // Corrected in memory only. A later bump_hdrinfo can bring the 0 from disk back into the
    // handle, which is why the slot arithmetic goes through base_number.
    if (h.info.base_msg_num == 0) h.info.base_msg_num = 1;
    // The limit for the whole scan, taken once. Kills and adds change info.active_msgs but not
    // this value, so a scan that kills messages on its way is not cut short.
    h.active = h.info.active_msgs;
    h.read_count = 0;
    h.current = 0;
    return true;
}

void close_jam(JamHandle& h) {
    // The -1 makes a second call harmless, which the destructor relies on after an explicit close.
    for (int* fd : {&h.hdr_fd, &h.txt_fd, &h.idx_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Moves on to the next live message and returns 1, or returns 0 with the reason in jam_error.
// After a 0 the message fields of h are still those of the previous message, though current may
// have advanced.
int read_jam(JamHandle& h, TextLines& lines, LocalTime* maxts) {
    lines.clear();
    const std::uint32_t base = base_number(h.info);
    // current is a message number, not a slot. Starting one below the base lets the increment in
    // the loop land on the first record: base 100 gives 99, then 100, which is offset 0.
    if (h.current == 0) h.current = base - 1;
    const std::int64_t idx_len = file_length(h.idx_fd);
    const std::int64_t hdr_len = file_length(h.hdr_fd);
    const std::int64_t txt_len = file_length(h.txt_fd);
    for (;;) {
        if (static_cast<std::uint32_t>(h.read_count) == h.active) {
            jam_error() = JAM_ERR_END;
            return 0;
        }
        // One more step would wrap to 0, the value that means the scan has not begun.
        if (h.current == 0xffffffffu) {
            jam_error() = JAM_ERR_END;
            return 0;
        }
        ++h.current;
        const std::int64_t idx_off = (static_cast<std::int64_t>(h.current) - base) *
                                     static_cast<std::int64_t>(IDX_SIZE);
        // Ends the scan also when the stored count of active messages is higher than the index can
        // supply.
        if (idx_off < 0 || idx_off + static_cast<std::int64_t>(IDX_SIZE) > idx_len) {
            jam_error() = JAM_ERR_END;
            return 0;
        }
        JamIdx idx;
        if (pread_jam_idx(h.idx_fd, idx_off, idx) != static_cast<long>(IDX_SIZE)) {
            jam_error() = JAM_ERR_READ;
            return 0;
        }
        // A killed record has no header; the receiver CRC alone would also
        // hide live messages to an empty name (its CRC is all ones too).
        if (idx.hdr_offset == kJamNone) continue;
        if (static_cast<std::int64_t>(idx.hdr_offset) + static_cast<std::int64_t>(HDR_SIZE) >
            hdr_len) {
            jam_error() = JAM_ERR_SEEK;
            return 0;
        }
        JamHdr hdr;
        if (pread_jam_hdr(h.hdr_fd, idx.hdr_offset, hdr) != static_cast<long>(HDR_SIZE)) {
            jam_error() = JAM_ERR_READ;
            return 0;
        }
        if (!jam_signature_ok(hdr.signature)) {
            jam_error() = JAM_ERR_SIGNATURE;
            return 0;
        }
        if (hdr.revision != kJamRevision) {
            jam_error() = JAM_ERR_REVISION;
            return 0;
        }
        // Skipped without being counted, just like a killed index record.
        if (hdr.attribute & JAM_DELETED) {
            write_log(4, "jam read: del attr set, but index != 0xffff");
            continue;
        }
        // Counted before the date test, because a message too old to be returned is still one of
        // the active ones the limit stands for.
        ++h.read_count;
        if (h.use_since) {
            // The first date that is set wins: processed, then received, then written.
            std::uint32_t t = hdr.date_processed ? hdr.date_processed
                              : hdr.date_received ? hdr.date_received
                                                  : hdr.date_written;
            // A message dated exactly at since counts as seen. maxts is only ever raised, so the
            // caller has to give it a starting value.
            if (static_cast<LocalTime>(t) <= h.since) continue;
            if (maxts && static_cast<LocalTime>(t) > *maxts) *maxts = t;
        }
        // Lengths come from the file: they must lie inside it before anything
        // is allocated or read.
        const std::int64_t sub_off = static_cast<std::int64_t>(idx.hdr_offset) + HDR_SIZE;
        // Added in 64 bits, because two 32-bit values could wrap and pass: 0xfffffff0 plus 0x20
        // would come out as 0x10.
        if (sub_off + static_cast<std::int64_t>(hdr.subfield_len) > hdr_len ||
            static_cast<std::int64_t>(hdr.txt_offset) + static_cast<std::int64_t>(hdr.txt_len) >
                txt_len) {
            jam_error() = JAM_ERR_READ;
            return 0;
        }
        std::string subfields, text;
        if (!pread_string(h.hdr_fd, sub_off, hdr.subfield_len, subfields) ||
            !pread_string(h.txt_fd, hdr.txt_offset, hdr.txt_len, text)) {
            jam_error() = JAM_ERR_READ;
            return 0;
        }
        JamDecoded d = decode_jam_message(hdr, subfields, text);
        // The handle changes only from here on, once everything has been read and decoded.
        h.idx = idx;
        h.hdr = hdr;
        h.dest = d.dest;
        h.orig = d.orig;
        h.from = std::move(d.from);
        h.to = std::move(d.to);
        h.subject = std::move(d.subject);
        lines = std::move(d.lines);
        return 1;
    }
}

void jam_to_msg(const JamHandle& h, MsgRec& rec) {
    rec.dest = h.dest;
    rec.orig = h.orig;
    // The same lengths as in msg_to_jam, so texts that passed one direction are not shortened
    // further by the other.
    rec.from = cut(h.from, 35);
    rec.to = cut(h.to, 35);
    rec.subject = cut(h.subject, 71);
    rec.time = from_local_value(h.hdr.date_written);
    rec.date = unix_to_fts_date(rec.time);
    rec.attr = jam_attr_to_fts(h.hdr.attribute);
}

void msg_to_jam(const MsgRec& rec, JamHandle& h) {
    h.dest = rec.dest;
    h.orig = rec.orig;
    h.from = cut(rec.from, 35);
    h.to = cut(rec.to, 35);
    h.subject = cut(rec.subject, 71);
    h.hdr.date_written = narrow_time32(to_local_value(rec.time));
    // read_jam looks at this date first, so a rewritten message counts as new for a scan by date,
    // however old its text is.
    h.hdr.date_processed = narrow_time32(now_local_value());
    // Bits that neither the attribute word nor the FLAGS line carries (the
    // message type among them) stay as stored: without the net bit a
    // netmail would lose its points on the next read.
    h.hdr.attribute = (h.hdr.attribute & ~jam_mapped_attr_bits()) | fts_attr_to_jam(rec.attr);
}

std::uint32_t add_jam_msg(JamHandle& h, const TextLines& text) {
    jam_error() = JAM_OK;
    // Lock before the lengths are taken: another program adding meanwhile
    // would otherwise get the same offsets.
    if (!jam_lock(h)) return 0;
    std::uint32_t number = 0;
    // The loop runs once; a break from any step leads to the single unlock below.
    do {
        JamHdrInfo info;
        if (pread_jam_hdrinfo(h.hdr_fd, 0, info) != static_cast<long>(HDRINFO_SIZE)) {
            jam_error() = JAM_ERR_READ;
            break;
        }
        const std::int64_t idx_len = file_length(h.idx_fd);
        const std::int64_t hdr_len = file_length(h.hdr_fd);
        const std::int64_t txt_len = file_length(h.txt_fd);
        // Killed records keep their slots, so numbers are not reused: three records with base 100
        // give slot 3 and number 103. A partial record at the end is dropped by the division and
        // overwritten.
        const std::uint64_t slot = static_cast<std::uint64_t>(idx_len) / IDX_SIZE;
        const std::uint64_t num = slot + base_number(info);
        JamMsgFields fields{h.dest, h.orig, h.from, h.to, h.subject};
        std::string subfields, body;
        prepare_new_header(h.hdr);
        text_to_jam(text, fields, h.hdr, h.idx, subfields, body);
        // Also catches a failed length call: -1 becomes a huge unsigned value, even after the
        // division by IDX_SIZE.
        if (num > kMaxOffset || static_cast<std::uint64_t>(hdr_len) > kMaxOffset ||
            static_cast<std::uint64_t>(txt_len) > kMaxOffset) {
            jam_error() = JAM_ERR_WRITE;
            break;
        }
        h.hdr.msg_num = static_cast<std::uint32_t>(num);
        h.idx.hdr_offset = static_cast<std::uint32_t>(hdr_len);
        h.hdr.txt_offset = static_cast<std::uint32_t>(txt_len);
        if (!write_jam_msg(h, static_cast<std::int64_t>(slot * IDX_SIZE), subfields, body)) break;
        // The counters come last, so a message is counted only when its text, header and index
        // record are written.
        if (!bump_hdrinfo(h, [](JamHdrInfo& i) {
                ++i.active_msgs;
                ++i.mod_counter;
            }))
            break;
        number = h.hdr.msg_num;
    } while (false);
    jam_unlock(h, false);
    return number;
}

std::uint32_t update_jam_msg(JamHandle& h, const TextLines& text) {
    jam_error() = JAM_OK;
    // The sizes of the stored message, kept to tell whether the new version fits in its place.
    const std::uint32_t old_sub = h.hdr.subfield_len;
    const std::uint32_t old_txt = h.hdr.txt_len;
    const std::uint32_t old_hdr_offset = h.idx.hdr_offset;
    // The lock comes first: nothing on disk changes unless it is held.
    if (!jam_lock(h)) return 0;
    std::uint32_t number = 0;
    do {
        JamMsgFields fields{h.dest, h.orig, h.from, h.to, h.subject};
        std::string subfields, body;
        // Worked out on copies, so that a break before the write leaves the handle describing the
        // stored message.
        JamHdr hdr = h.hdr;
        JamIdx idx = h.idx;
        text_to_jam(text, fields, hdr, idx, subfields, body);
        // Subfields that shrink from 120 to 100 bytes are written over the old ones; growing to
        // 140 sends header and subfields to the end of the file.
        const bool move_hdr = hdr.subfield_len > old_sub;
        if (move_hdr) {
            std::int64_t len = file_length(h.hdr_fd);
            if (len < 0 || static_cast<std::uint64_t>(len) > kMaxOffset) {
                jam_error() = JAM_ERR_WRITE;
                break;
            }
            idx.hdr_offset = static_cast<std::uint32_t>(len);
        }
        // Decided apart from the header: either part can move while the other stays. The old text
        // is left in the file unused.
        if (hdr.txt_len > old_txt) {
            std::int64_t len = file_length(h.txt_fd);
            if (len < 0 || static_cast<std::uint64_t>(len) > kMaxOffset) {
                jam_error() = JAM_ERR_WRITE;
                break;
            }
            hdr.txt_offset = static_cast<std::uint32_t>(len);
        }
        // The slot follows from current, so the message keeps its number and place in the index
        // even when its data moves.
        const std::int64_t slot =
            (static_cast<std::int64_t>(h.current) - base_number(h.info)) *
            static_cast<std::int64_t>(IDX_SIZE);
        if (slot < 0) {
            jam_error() = JAM_ERR_SEEK;
            break;
        }
        h.hdr = hdr;
        h.idx = idx;
        if (!write_jam_msg(h, slot, subfields, body)) break;
        // The old header is given up only once the index points at the new.
        if (move_hdr && !jam_mark_deleted(h.hdr_fd, old_hdr_offset)) {
            jam_error() = JAM_ERR_WRITE;
            break;
        }
        // One message replaced itself, so the active count stays and only the change counter
        // moves.
        if (!bump_hdrinfo(h, [](JamHdrInfo& i) { ++i.mod_counter; })) break;
        number = h.hdr.msg_num;
    } while (false);
    jam_unlock(h, true);
    return number;
}

int kill_jam_msg(JamHandle& h, const std::function<void()>& repair_lastread) {
    jam_error() = JAM_OK;
    if (!jam_lock(h)) return 0;
    int result = 0;
    do {
        const std::int64_t slot =
            (static_cast<std::int64_t>(h.current) - base_number(h.info)) *
            static_cast<std::int64_t>(IDX_SIZE);
        if (slot < 0) {
            jam_error() = JAM_ERR_SEEK;
            break;
        }
        // The header is marked before the index record: if the second write fails, read_jam still
        // skips the message by its attribute.
        h.hdr.attribute |= JAM_DELETED;
        if (pwrite_jam_hdr(h.hdr_fd, h.idx.hdr_offset, h.hdr) != static_cast<long>(HDR_SIZE)) {
            jam_error() = JAM_ERR_WRITE;
            break;
        }
        // read_jam recognises a killed record by the offset field alone; the other field is set to
        // the same value.
        JamIdx killed{kJamNone, kJamNone};
        if (pwrite_jam_idx(h.idx_fd, slot, killed) != static_cast<long>(IDX_SIZE)) {
            jam_error() = JAM_ERR_WRITE;
            break;
        }
        if (!bump_hdrinfo(h, [](JamHdrInfo& i) {
                // A stored count of 0 stays 0 instead of wrapping to the largest value.
                if (i.active_msgs) --i.active_msgs;
                ++i.mod_counter;
            }))
            break;
        // Runs while the lock is held, so it must not call a function that locks this handle:
        // jam_lock starts by unlocking, and the jam_unlock at its end would drop the lock too.
        if (repair_lastread) repair_lastread();
        result = 1;
    } while (false);
    jam_unlock(h, true);
    return result;
}

std::string jam_lastread_path(const std::string& base_path) {
    return existing_or(base_path + ".jlr");
}

bool create_jam_base(const std::string& base_path) {
    std::vector<std::string> created;
    // Does not return, because fatal throws or ends the process; the code after each call relies
    // on that. Pass -1 when there is no descriptor left to close.
    auto fail = [&](const char* what, const std::string& name, int fd) {
        print_file_error(name);
        if (fd >= 0) ::close(fd);
        // A half-made base would stop every later run at its definition.
        for (const std::string& f : created) ::unlink(f.c_str());
        std::string text = strprintf("create_new_jambase: %s %s", what, name.c_str());
        write_log(0, "%s", text.c_str());
        fatal("\a" + text + "\n");
    };
    int hdr_fd = -1;
    // The header file comes last, so its descriptor stays open for the info block and
    // created.back() is its name in the error texts.
    for (const char* ext : {".jdt", ".jdx", ".jhr"}) {
        std::string name = creation_name(base_path + ext);
        // With O_EXCL an existing file makes the creation fail instead of being emptied. It is not
        // in the list by then, so the clean-up leaves it alone.
        int fd = open_fd(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) fail("error creating", name, -1);
        created.push_back(name);
        if (std::strcmp(ext, ".jhr") == 0)
            hdr_fd = fd;
        else
            ::close(fd);
    }
    JamHdrInfo info;
    set_jam_signature(info.signature);
    info.date_created = narrow_time32(std::time(nullptr));
    info.password_crc = kJamNone;
    info.base_msg_num = 1;
    if (store_jam_hdrinfo(hdr_fd, info) != static_cast<long>(HDRINFO_SIZE))
        fail("error wriing", created.back(), hdr_fd);
    // A write error can show up as late as the close. The descriptor is given up even then, hence
    // the -1.
    if (::close(hdr_fd) != 0) fail("error wriing", created.back(), -1);
    // Other JAM programs refuse a base without its lastread file.
    std::string jlr = creation_name(base_path + ".jlr");
    // A lastread file that is already there is kept as it is. If a new one cannot be made, the
    // three files above are removed again.
    if (!path_exists(jlr)) {
        int fd = open_fd(jlr, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) fail("error creating", jlr, -1);
        ::close(fd);
    }
    return true;
}

}  // namespace qordep
