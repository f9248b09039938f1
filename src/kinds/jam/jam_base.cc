// JAM base operations.
#include "kinds/jam/jam_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "kinds/jam/jam_mend.h"
#include "kinds/jam/jam_text.h"

namespace qordep {

namespace {

constexpr std::uint64_t kMaxOffset = 0xffffffffULL;

// The run-time library's error text for a file name, as perror prints it.
void print_file_error(const std::string& name) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
    std::fflush(stderr);
}

std::string existing_or(const std::string& path) {
    std::optional<std::string> found = find_name(path);
    return found ? *found : path;
}

std::uint32_t base_number(const JamHdrInfo& info) {
    return info.base_msg_num == 0 ? 1 : info.base_msg_num;
}

// The time_t whose local time value is `v`.
std::time_t from_local_value(LocalTime v) {
    std::time_t t = static_cast<std::time_t>(v - (to_local_value(static_cast<std::time_t>(v)) - v));
    return static_cast<std::time_t>(v - (to_local_value(t) - t));
}

bool write_fail(JamHandle& h, int code) {
    h.error = code;
    return false;
}

std::string hdrinfo_image(const JamHdrInfo& info) {
    unsigned char buf[HDRINFO_SIZE];
    pack_jam_hdrinfo(info, buf);
    return std::string(reinterpret_cast<const char*>(buf), HDRINFO_SIZE);
}

std::string hdr_image(const JamHdr& hdr) {
    unsigned char buf[HDR_SIZE];
    pack_jam_hdr(hdr, buf);
    return std::string(reinterpret_cast<const char*>(buf), HDR_SIZE);
}

std::string idx_image(const JamIdx& idx) {
    unsigned char buf[IDX_SIZE];
    pack_jam_idx(idx, buf);
    return std::string(reinterpret_cast<const char*>(buf), IDX_SIZE);
}

// The writes of one change to a base that readers can see, each with what it
// replaced, so that a change that fails halfway is taken back in reverse
// order. Bytes appended behind every reference (a new header or text) are
// not recorded: until the index points at them no reader sees them.
class JamChange {
public:
    // A failure sets `error` (the handle's).
    JamChange(const char* op, int& error) : op_(op), error_(error) {}

    // Writes `data` at `offset`, in place or extending the file.
    bool put(int fd, const char* ext, std::int64_t offset, const std::string& data) {
        const std::int64_t old_len = file_length(fd);
        if (old_len < 0) return fail(JAM_ERR_SEEK);
        std::string old;
        if (offset < old_len) {
            const std::int64_t keep =
                std::min<std::int64_t>(old_len - offset, static_cast<std::int64_t>(data.size()));
            if (!pread_all(fd, old, static_cast<std::size_t>(keep), offset))
                return fail(JAM_ERR_READ);
        }
        return put_known(fd, ext, offset, data, old_len, std::move(old));
    }

    // The same where the caller, holding the lock, knows the file's length
    // and the bytes that `data` replaces.
    bool put_known(int fd, const char* ext, std::int64_t offset, const std::string& data,
                   std::int64_t old_len, std::string old) {
        steps_.push_back(Step{fd, ext, offset, old_len, std::move(old)});
        if (!pwrite_all(fd, data, offset)) return failed_write(ext);
        return true;
    }

    // Writes bytes that nothing refers to yet.
    bool append(int fd, const char* ext, std::int64_t offset, const std::string& data) {
        if (!pwrite_all(fd, data, offset)) return failed_write(ext);
        return true;
    }

    // Puts back what every recorded write replaced, newest first.
    void take_back() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            if (file_length(it->fd) > it->old_len && set_file_size(it->fd, it->old_len) != 0) {
                write_log(0, "%s: error truncating *%s file\n", op_, it->ext);
                note_write_failure();
            }
            if (!it->old.empty() && !pwrite_all(it->fd, it->old, it->offset)) {
                write_log(0, "%s: error writing *%s file\n", op_, it->ext);
                note_write_failure();
            }
        }
        steps_.clear();
    }

    // A write failed and taking the change back failed too: it stays.
    void report_kept(std::uint32_t number, const char* what) const {
        write_log(0, "%s: could not take the change back, message %u stays %s\n", op_,
                  static_cast<unsigned>(number), what);
    }

private:
    struct Step {
        int fd;
        const char* ext;
        std::int64_t offset;
        std::int64_t old_len;
        std::string old;
    };

    bool failed_write(const char* ext) {
        write_log(0, "%s: error writing *%s file\n", op_, ext);
        note_write_failure();
        return fail(JAM_ERR_WRITE);
    }

    bool fail(int code) {
        error_ = code;
        return false;
    }

    const char* op_;
    int& error_;
    std::vector<Step> steps_;
};

// Header and subfields at the index record's header offset and the text at
// the header's text offset, both behind every reference, then the index
// record at its slot: readers see the message only once it is complete.
// Without `body` the header keeps the text it points at.
// `idx_len`, when not negative, is the length of ".jdx" under the lock.
bool write_jam_msg(JamHandle& h, JamChange& change, std::int64_t idx_offset,
                   const std::string& subfields, const std::string* body,
                   std::int64_t idx_len = -1) {
    if (body && !change.append(h.txt_fd(), ".jdt", h.hdr.txt_offset, *body)) return false;
    if (!change.append(h.hdr_fd(), ".jhr", h.idx.hdr_offset, hdr_image(h.hdr) + subfields))
        return false;
    // A new record at the end replaces nothing.
    if (idx_len >= 0 && idx_offset >= idx_len)
        return change.put_known(h.idx_fd(), ".jdx", idx_offset, idx_image(h.idx), idx_len, {});
    return change.put(h.idx_fd(), ".jdx", idx_offset, idx_image(h.idx));
}

// Applies `edit` to the header info read under the lock (`raw`: its bytes
// as stored; `hdr_len`: the length of ".jhr" now) and writes it.
template <typename F>
bool write_hdrinfo(JamHandle& h, JamChange& change, const std::string& raw, std::int64_t hdr_len,
                   F edit) {
    JamHdrInfo info;
    unpack_jam_hdrinfo(reinterpret_cast<const unsigned char*>(raw.data()), info);
    edit(info);
    if (!change.put_known(h.hdr_fd(), ".jhr", 0, hdrinfo_image(info), hdr_len, raw)) return false;
    h.info = info;
    return true;
}

// Reads the header info again under the lock, applies `edit` and writes it.
template <typename F>
bool bump_hdrinfo(JamHandle& h, JamChange& change, F edit) {
    std::string raw;
    const std::int64_t hdr_len = file_length(h.hdr_fd());
    if (hdr_len < static_cast<std::int64_t>(HDRINFO_SIZE)) return write_fail(h, JAM_ERR_SEEK);
    if (!pread_all(h.hdr_fd(), raw, HDRINFO_SIZE, 0)) return write_fail(h, JAM_ERR_READ);
    return write_hdrinfo(h, change, raw, hdr_len, edit);
}

// The index record stored at `idx_offset`, as a reader finds it.
std::optional<JamIdx> stored_idx(const JamHandle& h, std::int64_t idx_offset) {
    JamIdx idx;
    if (pread_jam_idx(h.idx_fd(), idx_offset, idx) != static_cast<long>(IDX_SIZE))
        return std::nullopt;
    return idx;
}

// Takes a failed add or rewrite back; true when the index record that made
// it visible stands all the same: then the change stays, and that is said.
bool stands_after_take_back(const JamHandle& h, JamChange& change, std::int64_t idx_offset,
                            const char* what) {
    change.take_back();
    std::optional<JamIdx> idx = stored_idx(h, idx_offset);
    if (!idx || idx->user_crc != h.idx.user_crc || idx->hdr_offset != h.idx.hdr_offset)
        return false;
    change.report_kept(h.hdr.msg_num, what);
    return true;
}

// Whether the file holds exactly `bytes` at `offset`.
bool stored_bytes_are(int fd, std::int64_t offset, const std::string& bytes) {
    std::string now;
    return pread_all(fd, now, bytes.size(), offset) && now == bytes;
}

// Whether readers no longer find the message of `idx_offset`: its index
// record is killed, or its header carries the deleted bit.
bool gone_from_base(const JamHandle& h, std::int64_t idx_offset) {
    std::optional<JamIdx> idx = stored_idx(h, idx_offset);
    if (!idx) return true;
    if (idx->hdr_offset == kJamNone) return true;
    JamHdr hdr;
    if (pread_jam_hdr(h.hdr_fd(), idx->hdr_offset, hdr) != static_cast<long>(HDR_SIZE))
        return false;
    return (hdr.attribute & JAM_DELETED) != 0;
}

// The lengths of the three files, each taken once. A base kept open between
// adds whose names no longer lead to its files was replaced, renamed aside
// or removed by another program: then false with JAM_ERR_REPLACED, and
// nothing may be written into it (the names are opened again).
bool current_lengths(JamHandle& h, std::int64_t& idx_len, std::int64_t& hdr_len,
                     std::int64_t& txt_len) {
    std::int64_t* lens[3] = {&hdr_len, &txt_len, &idx_len};  // in the order of file_names
    const int fds[3] = {h.hdr_fd(), h.txt_fd(), h.idx_fd()};
    for (int i = 0; i < 3; ++i) {
        if (!h.check_replaced) {
            *lens[i] = file_length(fds[i]);
            continue;
        }
        *lens[i] = length_if_same_file(h.file_names[i].c_str(), h.file_ids[i]);
        if (*lens[i] < 0) {
            h.error = JAM_ERR_REPLACED;
            return false;
        }
    }
    return true;
}

void prepare_new_header(JamHdr& hdr) {
    set_jam_signature(hdr.signature);
    hdr.revision = kJamRevision;
    hdr.password_crc = kJamNone;
}

}  // namespace

JamHandle::~JamHandle() { close_jam(*this); }

bool jam_lock(JamHandle& h) {
    if (h.locked) unlock_region(h.hdr_fd(), 0, 1);
    h.locked = false;
    if (lock_region(h.hdr_fd(), 0, 1) != 0) {
        write_log(0, "error locking JAM base\n");
        h.error = JAM_ERR_LOCK;
        return false;
    }
    h.locked = true;
    write_log(3, "JAM base locked OK\n");
    return true;
}

void jam_unlock(JamHandle& h, bool log_result) {
    int rc = unlock_region(h.hdr_fd(), 0, 1);
    h.locked = false;
    if (!log_result) return;
    if (rc == 0)
        write_log(3, "JAM base unlocked OK\n");
    else
        write_log(0, "error unlocking JAM base\n");
}

namespace {

// One change of the base: the handle's error is cleared and the lock taken
// first (nothing on disk changes unless it is held); the lock goes when the
// change is done, whatever it returned.
template <typename Result, typename Change>
Result locked_change(JamHandle& h, const char* who, bool log_unlock, Change change_fn) {
    h.error = JAM_OK;
    if (!jam_lock(h)) return Result{};
    JamChange change(who, h.error);
    const Result result = change_fn(change);
    jam_unlock(h, log_unlock);
    return result;
}

// Where the current message's index record stands; false (JAM_ERR_SEEK)
// for a number below the base's first.
bool current_index_offset(JamHandle& h, std::int64_t& offset) {
    offset = (static_cast<std::int64_t>(h.current) - base_number(h.info)) *
             static_cast<std::int64_t>(IDX_SIZE);
    if (offset >= 0) return true;
    h.error = JAM_ERR_SEEK;
    return false;
}

}  // namespace

bool open_jam(const std::string& base_path, JamHandle& h) {
    close_jam(h);
    struct File {
        const char* ext;
        UniqueFd JamHandle::*file;
        const char* error;
    };
    static const File files[] = {
        {".jhr", &JamHandle::hdr_file, "openJAM: error opening *.jhr file"},
        {".jdt", &JamHandle::txt_file, "openJAM: error opening *.jdt file"},
        {".jdx", &JamHandle::idx_file, "openJAM: error opening *.jdx file"},
    };
    int i = 0;
    // Which files are open and how long they are, asked once: the look at
    // the tail below takes the lengths, an add into a base kept open checks
    // its names against the files (watch_jam_names).
    std::int64_t lengths[3];
    h.file_ids_taken = true;
    for (const File& f : files) {
        std::string name = base_path + f.ext;
        // The exact name first; only when it is missing is the directory
        // searched for a case variant.
        UniqueFd fd = open_fd(name, O_RDWR);
        if (!fd && errno == ENOENT) {
            name = existing_or(name);
            fd = open_fd(name, O_RDWR);
        }
        if (!fd) {
            print_file_error(name);
            close_jam(h);
            write_log(0, "%s", f.error);
            return false;
        }
        if (!file_id_of(fd.get(), h.file_ids[i], &lengths[i])) h.file_ids_taken = false;
        h.*(f.file) = std::move(fd);
        h.file_names[i++] = std::move(name);
    }
    h.base_path = base_path;
    // Before anything is read or added: the tail a power loss may have left.
    if (!mend_jam_tail(h, h.file_ids_taken ? lengths : nullptr)) {
        close_jam(h);
        return false;
    }
    return true;
}

bool open_jam_base(const std::string& base_path, JamHandle& h) {
    if (!open_jam(base_path, h)) return false;
    if (pread_jam_hdrinfo(h.hdr_fd(), 0, h.info) != static_cast<long>(HDRINFO_SIZE)) {
        h.error = JAM_ERR_READ;
        close_jam(h);
        return false;
    }
    if (h.info.base_msg_num == 0) h.info.base_msg_num = 1;
    h.records = std::max<std::int64_t>(0, file_length(h.idx_fd())) /
                static_cast<std::int64_t>(IDX_SIZE);
    h.read_count = 0;
    h.current = 0;
    h.idx_len = h.hdr_len = h.txt_len = -1;
    return true;
}

bool watch_jam_names(JamHandle& h) {
    if (!h.file_ids_taken) return false;
    h.check_replaced = true;
    return true;
}

void close_jam(JamHandle& h) {
    for (UniqueFd* file : {&h.hdr_file, &h.txt_file, &h.idx_file}) file->reset();
    h.locked = false;
    h.idx_len = h.hdr_len = h.txt_len = -1;
}

namespace {

// What a look at the next index record came to.
enum class JamLook {
    message,  // its header and texts are in the handle
    passed,   // killed, deleted, or older than the area's time: the next one
    stale,    // a check against the lengths asked before failed
    failed,
};

// Reads the next index record and, for a message, its header, subfields and
// text into the handle; `code` gets the error of a stale or failed look.
JamLook look_at_next(JamHandle& h, std::uint32_t base, LocalTime* maxts, int& code) {
    // Reading goes to the end of the index, whatever the active count
    // says: an add or kill cut short between its index record and the
    // header info leaves that count off by one, and a message must not
    // vanish with it.
    const std::int64_t idx_len =
        std::min(h.idx_len, h.records * static_cast<std::int64_t>(IDX_SIZE));
    const std::int64_t idx_off =
        (static_cast<std::int64_t>(h.current) + 1 - base) * static_cast<std::int64_t>(IDX_SIZE);
    code = JAM_ERR_END;
    if (idx_off < 0 || idx_off + static_cast<std::int64_t>(IDX_SIZE) > idx_len)
        return idx_off >= 0 && idx_off + static_cast<std::int64_t>(IDX_SIZE) > h.idx_len
                   ? JamLook::stale
                   : JamLook::failed;
    ++h.current;
    JamIdx idx;
    code = JAM_ERR_READ;
    if (pread_jam_idx(h.idx_fd(), idx_off, idx) != static_cast<long>(IDX_SIZE))
        return JamLook::stale;
    // A killed record has no header; the receiver CRC alone would also
    // hide live messages to an empty name (its CRC is all ones too).
    if (idx.hdr_offset == kJamNone) return JamLook::passed;
    if (static_cast<std::int64_t>(idx.hdr_offset) + static_cast<std::int64_t>(HDR_SIZE) >
        h.hdr_len) {
        code = JAM_ERR_SEEK;
        return JamLook::stale;
    }
    JamHdr hdr;
    if (pread_jam_hdr(h.hdr_fd(), idx.hdr_offset, hdr) != static_cast<long>(HDR_SIZE))
        return JamLook::stale;
    if (!jam_signature_ok(hdr.signature)) {
        code = JAM_ERR_SIGNATURE;
        return JamLook::failed;
    }
    if (hdr.revision != kJamRevision) {
        code = JAM_ERR_REVISION;
        return JamLook::failed;
    }
    if (hdr.attribute & JAM_DELETED) {
        write_log(4, "jam read: del attr set, but index != 0xffff");
        return JamLook::passed;
    }
    ++h.read_count;
    const std::uint32_t t = hdr.date_processed ? hdr.date_processed
                            : hdr.date_received ? hdr.date_received
                                                : hdr.date_written;
    if (h.use_since) {
        if (static_cast<LocalTime>(t) <= h.since) return JamLook::passed;
        if (maxts && static_cast<LocalTime>(t) > *maxts) *maxts = t;
    }
    // Lengths come from the file: they must lie inside it before anything
    // is allocated or read.
    const std::int64_t sub_off = static_cast<std::int64_t>(idx.hdr_offset) + HDR_SIZE;
    if (sub_off + static_cast<std::int64_t>(hdr.subfield_len) > h.hdr_len ||
        static_cast<std::int64_t>(hdr.txt_offset) + static_cast<std::int64_t>(hdr.txt_len) >
            h.txt_len)
        return JamLook::stale;
    if (!pread_all(h.hdr_fd(), h.subfield_buf, hdr.subfield_len, sub_off) ||
        !pread_all(h.txt_fd(), h.text_buf, hdr.txt_len, hdr.txt_offset))
        return JamLook::stale;
    h.idx = idx;
    h.hdr = hdr;
    h.msg_time = t;
    return JamLook::message;
}

}  // namespace

int read_jam(JamHandle& h, MsgRec& rec, TextLines& lines, LocalTime* maxts) {
    lines.clear();
    const std::uint32_t base = base_number(h.info);
    if (h.current == 0) h.current = base - 1;
    bool asked_now = false;
    auto ask_lengths = [&] {
        // Taken first: what is added after it is dated no earlier.
        h.looked_at = stamp_clock_now();
        h.idx_len = file_length(h.idx_fd());
        h.hdr_len = file_length(h.hdr_fd());
        h.txt_len = file_length(h.txt_fd());
        asked_now = true;
    };
    if (h.idx_len < 0 || h.hdr_len < 0 || h.txt_len < 0) ask_lengths();
    for (;;) {
        if (h.current == 0xffffffffu) {
            h.error = JAM_ERR_END;
            return 0;
        }
        const std::uint32_t started_at = h.current;
        const std::int32_t read_before = h.read_count;
        int code = JAM_OK;
        const JamLook look = look_at_next(h, base, maxts, code);
        if (look == JamLook::passed) continue;
        // A check against lengths asked before this call may be out of date:
        // the message is tried once more with fresh ones, from where it began.
        if (look == JamLook::stale && !asked_now) {
            h.current = started_at;
            h.read_count = read_before;
            ask_lengths();
            continue;
        }
        if (look != JamLook::message) {
            h.error = code;
            return 0;
        }
        decode_jam_message(h.hdr, h.subfield_buf, h.text_buf, rec, lines);
        rec.time = from_local_value(h.hdr.date_written);
        rec.date = unix_to_fts_date(rec.time);
        rec.attr = jam_attr_to_fts(h.hdr.attribute);
        return 1;
    }
}

void header_from_message(const MsgRec& rec, JamHdr& hdr, bool processed_now) {
    hdr.date_written = narrow_time32(to_local_value(rec.time));
    if (processed_now) hdr.date_processed = narrow_time32(now_local_value());
    // Bits that neither the attribute word nor the FLAGS line carries (the
    // message type among them) stay as stored: without the net bit a
    // netmail would lose its points on the next read.
    hdr.attribute = (hdr.attribute & ~jam_mapped_attr_bits()) | fts_attr_to_jam(rec.attr);
}

std::uint32_t add_jam_msg(JamHandle& h, const MsgRec& rec, const TextLines& text) {
    // The lengths are taken under the lock: another program adding meanwhile
    // would otherwise get the same offsets.
    using Number = std::uint32_t;
    return locked_change<Number>(h, "add_jam_msg", false, [&](JamChange& change) -> Number {
        // Read once under the lock: it is what the add counts up.
        std::string raw_info;
        if (!pread_all(h.hdr_fd(), raw_info, HDRINFO_SIZE, 0)) {
            h.error = JAM_ERR_READ;
            return 0;
        }
        JamHdrInfo info;
        unpack_jam_hdrinfo(reinterpret_cast<const unsigned char*>(raw_info.data()), info);
        std::int64_t idx_len, hdr_len, txt_len;
        if (!current_lengths(h, idx_len, hdr_len, txt_len)) return 0;
        // A record cut short by an earlier failure is overwritten.
        const std::uint64_t slot = static_cast<std::uint64_t>(idx_len) / IDX_SIZE;
        const std::uint64_t num = slot + base_number(info);
        std::string subfields, body;
        prepare_new_header(h.hdr);
        text_to_jam(text, rec, h.hdr, h.idx, subfields, body);
        if (num > kMaxOffset || static_cast<std::uint64_t>(hdr_len) > kMaxOffset ||
            static_cast<std::uint64_t>(txt_len) > kMaxOffset) {
            h.error = JAM_ERR_WRITE;
            return 0;
        }
        h.hdr.msg_num = static_cast<std::uint32_t>(num);
        h.idx.hdr_offset = static_cast<std::uint32_t>(hdr_len);
        h.hdr.txt_offset = static_cast<std::uint32_t>(txt_len);
        const std::int64_t idx_offset = static_cast<std::int64_t>(slot * IDX_SIZE);
        const std::int64_t hdr_len_after =
            hdr_len + static_cast<std::int64_t>(HDR_SIZE + subfields.size());
        if (write_jam_msg(h, change, idx_offset, subfields, &body, idx_len) &&
            write_hdrinfo(h, change, raw_info, hdr_len_after, [](JamHdrInfo& i) {
                ++i.active_msgs;
                ++i.mod_counter;
            }))
            return h.hdr.msg_num;
        // A message the header info does not count is taken out again, so
        // that a failed add is one that did not happen.
        return stands_after_take_back(h, change, idx_offset, "added") ? h.hdr.msg_num : 0;
    });
}

std::uint32_t update_jam_msg(JamHandle& h, const MsgRec& rec, const TextLines& text) {
    using Number = std::uint32_t;
    return locked_change<Number>(h, "update_jam_msg", true, [&](JamChange& change) -> Number {
        std::int64_t slot = 0;
        if (!current_index_offset(h, slot)) return 0;
        const JamIdx old_idx = h.idx;
        JamHdr stored;
        if (pread_jam_hdr(h.hdr_fd(), old_idx.hdr_offset, stored) != static_cast<long>(HDR_SIZE)) {
            h.error = JAM_ERR_READ;
            return 0;
        }
        std::string subfields, body;
        JamHdr hdr = h.hdr;
        JamIdx idx = h.idx;
        text_to_jam(text, rec, hdr, idx, subfields, body);
        // A changed text never overwrites the old one: it goes behind
        // everything, and the header that points at it is the commit. An
        // unchanged text stays where it is.
        std::string old_text;
        const bool same_text =
            body.size() == stored.txt_len &&
            pread_all(h.txt_fd(), old_text, stored.txt_len, stored.txt_offset) && old_text == body;
        const std::int64_t hdr_len = file_length(h.hdr_fd());
        const std::int64_t txt_len = file_length(h.txt_fd());
        if (hdr_len < 0 || txt_len < 0 || static_cast<std::uint64_t>(hdr_len) > kMaxOffset ||
            static_cast<std::uint64_t>(txt_len) > kMaxOffset) {
            h.error = JAM_ERR_WRITE;
            return 0;
        }
        hdr.txt_offset = same_text ? stored.txt_offset : static_cast<std::uint32_t>(txt_len);
        const std::string* new_text = same_text ? nullptr : &body;
        auto restore = [&] {
            h.hdr = stored;
            h.idx = old_idx;
        };
        // Unchanged subfields: the header stays in place, and the one write
        // of its 76 bytes switches the message from old to new. Subfields
        // are never written over while a header refers to them: a write cut
        // short there would leave the new header with old subfields.
        std::string old_subfields;
        if (subfields.size() == stored.subfield_len &&
            pread_all(h.hdr_fd(), old_subfields, stored.subfield_len,
                      static_cast<std::int64_t>(old_idx.hdr_offset) + HDR_SIZE) &&
            old_subfields == subfields) {
            h.hdr = hdr;
            h.idx = idx;
            const std::string image = hdr_image(hdr);
            if ((!new_text || change.append(h.txt_fd(), ".jdt", hdr.txt_offset, *new_text)) &&
                change.put(h.hdr_fd(), ".jhr", idx.hdr_offset, image) &&
                bump_hdrinfo(h, change, [](JamHdrInfo& i) { ++i.mod_counter; }))
                return h.hdr.msg_num;
            change.take_back();
            if (stored_bytes_are(h.hdr_fd(), idx.hdr_offset, image)) {
                change.report_kept(h.hdr.msg_num, "rewritten");
                return h.hdr.msg_num;
            }
            restore();
            return 0;
        }
        // Changed subfields: the new header goes behind everything that is
        // referenced, and the index record is switched to it in one write;
        // the old header is given up only once the index points at the new.
        idx.hdr_offset = static_cast<std::uint32_t>(hdr_len);
        h.hdr = hdr;
        h.idx = idx;
        JamHdr given_up = stored;
        given_up.attribute |= JAM_DELETED;
        given_up.txt_len = 0;
        if (write_jam_msg(h, change, slot, subfields, new_text) &&
            change.put(h.hdr_fd(), ".jhr", old_idx.hdr_offset, hdr_image(given_up)) &&
            bump_hdrinfo(h, change, [](JamHdrInfo& i) { ++i.mod_counter; }))
            return h.hdr.msg_num;
        if (stands_after_take_back(h, change, slot, "rewritten")) return h.hdr.msg_num;
        restore();
        return 0;
    });
}

int kill_jam_msg(JamHandle& h, const std::function<void()>& repair_lastread) {
    return locked_change<int>(h, "kill_jam_msg", true, [&](JamChange& change) -> int {
        std::int64_t slot = 0;
        if (!current_index_offset(h, slot)) return 0;
        JamHdr killed = h.hdr;
        if (pread_jam_hdr(h.hdr_fd(), h.idx.hdr_offset, killed) != static_cast<long>(HDR_SIZE)) {
            h.error = JAM_ERR_READ;
            return 0;
        }
        killed.attribute |= JAM_DELETED;
        // A kill that cannot be completed (the active count included) is
        // taken back: the message stays where it was and the caller says so.
        if (!change.put(h.hdr_fd(), ".jhr", h.idx.hdr_offset, hdr_image(killed)) ||
            !change.put(h.idx_fd(), ".jdx", slot, idx_image(JamIdx{kJamNone, kJamNone})) ||
            !bump_hdrinfo(h, change, [](JamHdrInfo& i) {
                if (i.active_msgs) --i.active_msgs;
                ++i.mod_counter;
            })) {
            change.take_back();
            if (!gone_from_base(h, slot)) return 0;
            change.report_kept(h.current, "killed");
        }
        h.hdr.attribute |= JAM_DELETED;
        if (repair_lastread) repair_lastread();
        return 1;
    });
}

std::string jam_lastread_path(const std::string& base_path) {
    return existing_or(base_path + ".jlr");
}

Status create_jam_base(const std::string& base_path, bool leftovers) {
    std::vector<std::string> created;
    auto fail = [&](const char* what, const std::string& name) {
        print_file_error(name);
        // A half-made base would stop every later run at its definition.
        for (const std::string& f : created) ::unlink(f.c_str());
        std::string text = strprintf("create_new_jambase: %s %s", what, name.c_str());
        write_log(0, "%s", text.c_str());
        return Status::fatal("\a" + text + "\n");
    };
    // The header file comes last and whole: until it stands, the base is
    // one that is still to be made (a run killed meanwhile leaves empty
    // message and index files, which the next one takes up).
    for (const char* ext : {".jdt", ".jdx"}) {
        if (leftovers && find_name(base_path + ext)) continue;
        const std::string name = creation_name(base_path + ext);
        if (!open_fd(name, O_WRONLY | O_CREAT | O_EXCL, 0666)) return fail("error creating", name);
        created.push_back(name);
    }
    JamHdrInfo info;
    set_jam_signature(info.signature);
    info.date_created = narrow_time32(std::time(nullptr));
    info.password_crc = kJamNone;
    info.base_msg_num = 1;
    std::string image(HDRINFO_SIZE, '\0');
    pack_jam_hdrinfo(info, reinterpret_cast<unsigned char*>(image.data()));
    const std::optional<std::string> old_hdr =
        leftovers ? find_name(base_path + ".jhr") : std::nullopt;
    const std::string hdr = old_hdr ? *old_hdr : creation_name(base_path + ".jhr");
    // A header file cut short by a run killed while it made the base (as
    // it was made before) holds no mail: its header information is written
    // in place, where a program that opened it meanwhile finds it too.
    bool written = false;
    if (old_hdr) {
        const UniqueFd fd = open_fd(hdr, O_WRONLY);
        written = fd && pwrite_all(fd.get(), image, 0);
    } else {
        written = write_file_new(hdr, image);
    }
    if (!written) return fail(errno == EEXIST ? "error creating" : "error wriing", hdr);
    // Other JAM programs refuse a base without its lastread file.
    const std::string jlr = base_path + ".jlr";
    if (!find_name(jlr) && !open_fd(jlr, O_WRONLY | O_CREAT | O_EXCL, 0666))
        return fail("error creating", jlr);
    return Status();
}

bool jam_base_unmade(const std::string& base_path) {
    // A base is made in the order ".jdt", ".jdx", ".jhr" (here, and by the
    // runs before, which wrote the header information into an empty
    // ".jhr"): what a run killed on the way leaves holds no mail, for mail
    // lives in the index and the texts.
    const std::optional<std::string> txt = find_name(base_path + ".jdt");
    const std::optional<std::string> idx = find_name(base_path + ".jdx");
    const std::optional<std::string> hdr = find_name(base_path + ".jhr");
    const std::optional<std::uint64_t> empty(0);
    if (!txt || regular_file_size(*txt) != empty) return false;
    if (idx && regular_file_size(*idx) != empty) return false;
    if (!hdr) return true;
    const std::optional<std::uint64_t> size = regular_file_size(*hdr);
    return idx && size && *size < HDRINFO_SIZE;
}

}  // namespace qordep
