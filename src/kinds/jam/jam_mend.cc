// Mending the tail of a JAM base.
#include "kinds/jam/jam_mend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cut_aside.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "kinds/jam/jam_base.h"
#include "kinds/jam/jam_format.h"

namespace qordep {

namespace {

constexpr std::int64_t kInfoSize = HDRINFO_SIZE;
constexpr std::int64_t kHdrSize = HDR_SIZE;
constexpr std::int64_t kIdxSize = IDX_SIZE;
constexpr std::size_t kChunk = 64 * 1024;
// How much of ".jhr" behind the newest message an open looks at without
// the lock. Lost adds leave their headers right behind it, unless the
// newest messages were killed or rewritten since; a base that holds more
// than this of those is looked at whole only when it is mended anyway.
constexpr std::int64_t kLookBehind = 1 << 20;

struct Lengths {
    std::int64_t idx = -1, hdr = -1, txt = -1;
};

enum class Found { whole, killed, past_end, damaged };

bool all_zero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// The header image `b` found at `off`: past the end when it is zeros (a
// block that never reached the disk) or its subfields run past ".jhr".
Found header_found(const unsigned char* b, std::int64_t off, const Lengths& len, JamHdr& hdr) {
    if (all_zero(b, HDR_SIZE)) return Found::past_end;
    unpack_jam_hdr(b, hdr);
    if (!jam_signature_ok(hdr.signature) || hdr.revision != kJamRevision) return Found::damaged;
    if (off + kHdrSize + static_cast<std::int64_t>(hdr.subfield_len) > len.hdr)
        return Found::past_end;
    return Found::whole;
}

bool text_past_end(const JamHdr& hdr, const Lengths& len) {
    return hdr.txt_len != 0 &&
           static_cast<std::int64_t>(hdr.txt_offset) + static_cast<std::int64_t>(hdr.txt_len) >
               len.txt;
}

// What the record `idx` leads to; `end`: behind its header and subfields.
Found record_found(const JamHandle& h, const Lengths& len, const JamIdx& idx, std::int64_t& end) {
    if (idx.hdr_offset == kJamNone) return Found::killed;
    if (idx.hdr_offset == 0 && idx.user_crc == 0) return Found::past_end;  // zeros
    const std::int64_t off = idx.hdr_offset;
    if (off < kInfoSize) return Found::damaged;
    unsigned char b[HDR_SIZE];
    if (off + kHdrSize > len.hdr || !pread_all(h.hdr_fd(), b, HDR_SIZE, off))
        return Found::past_end;
    JamHdr hdr;
    const Found f = header_found(b, off, len, hdr);
    if (f != Found::whole) return f;
    if (text_past_end(hdr, len)) return Found::past_end;
    end = off + kHdrSize + hdr.subfield_len;
    return Found::whole;
}

// The newest index records, walked back from the end of ".jdx" to the
// newest whole message.
struct Tail {
    Lengths len;
    std::uint32_t base = 1;     // number of the first record
    std::uint64_t records = 0;  // whole records
    std::uint64_t keep = 0;     // records that stay: the rest point past the end
    bool damaged = false;       // the newest message kept is damaged otherwise
    std::int64_t hdr_end = kInfoSize;  // behind the header of the newest message kept

    bool cuts_records() const { return keep < records || len.idx % kIdxSize != 0; }
};

// `lengths`: those of .jhr, .jdt and .jdx when already known.
bool read_tail(const JamHandle& h, Tail& t, const std::int64_t* lengths = nullptr) {
    t = Tail{};
    t.len.idx = lengths ? lengths[2] : file_length(h.idx_fd());
    t.len.hdr = lengths ? lengths[0] : file_length(h.hdr_fd());
    t.len.txt = lengths ? lengths[1] : file_length(h.txt_fd());
    JamHdrInfo info;
    if (t.len.idx < 0 || t.len.hdr < 0 || t.len.txt < 0 ||
        pread_jam_hdrinfo(h.hdr_fd(), 0, info) != static_cast<long>(HDRINFO_SIZE))
        return false;
    t.base = info.base_msg_num == 0 ? 1 : info.base_msg_num;
    t.records = t.keep = static_cast<std::uint64_t>(t.len.idx / kIdxSize);
    // Backwards in growing pieces: mostly the newest record is whole.
    std::uint64_t hi = t.records, piece = 64;
    std::string buf;
    while (hi > 0) {
        const std::uint64_t lo = hi > piece ? hi - piece : 0;
        if (!pread_all(h.idx_fd(), buf, (hi - lo) * IDX_SIZE,
                       static_cast<std::int64_t>(lo * IDX_SIZE)))
            return false;
        for (std::uint64_t r = hi; r-- > lo;) {
            JamIdx idx;
            unpack_jam_idx(reinterpret_cast<const unsigned char*>(buf.data()) + (r - lo) * IDX_SIZE,
                           idx);
            switch (record_found(h, t.len, idx, t.hdr_end)) {
                case Found::killed:
                    break;
                case Found::past_end:
                    t.keep = r;
                    break;
                case Found::whole:
                    return true;
                case Found::damaged:
                    t.damaged = true;
                    return true;
            }
        }
        hi = lo;
        piece = std::min<std::uint64_t>(piece * 8, kChunk / IDX_SIZE);
    }
    return true;
}

// Reads ".jhr" forward in large pieces.
class Ahead {
public:
    Ahead(int fd, std::int64_t end) : fd_(fd), end_(end) {}
    // The `n` bytes at `off`; null when the file ends before them.
    const unsigned char* at(std::int64_t off, std::size_t n) {
        if (off + static_cast<std::int64_t>(n) > end_) return nullptr;
        const auto have = static_cast<std::int64_t>(buf_.size());
        if (off < from_ || off + static_cast<std::int64_t>(n) > from_ + have) {
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(std::max(n, kChunk), end_ - off));
            if (!pread_all(fd_, buf_, want, off)) {
                buf_.clear();
                return nullptr;
            }
            from_ = off;
        }
        return reinterpret_cast<const unsigned char*>(buf_.data()) + (off - from_);
    }

private:
    int fd_;
    std::int64_t end_;
    std::int64_t from_ = 0;
    std::string buf_;
};

// Calls `each(offset, header, end)` for the whole headers from `from` on,
// up to `limit`; the offset where a header could not be taken (cut short,
// zeros or damaged), or where the walk ended.
template <typename Each>
std::int64_t walk_headers(const JamHandle& h, const Lengths& len, std::int64_t from,
                          std::int64_t limit, Each each) {
    Ahead ahead(h.hdr_fd(), len.hdr);
    std::int64_t off = from;
    while (off < len.hdr && off < limit) {
        const unsigned char* b = ahead.at(off, HDR_SIZE);
        JamHdr hdr;
        if (!b || header_found(b, off, len, hdr) != Found::whole) return off;
        const std::int64_t end = off + kHdrSize + hdr.subfield_len;
        each(off, hdr, end);
        off = end;
    }
    return off;
}

// Whether a header that no record points at could be taken for a message:
// one a lost add left (not deleted), or one whose text is missing.
bool counts_or_points_past(const JamHdr& hdr, const Lengths& len) {
    return (hdr.attribute & JAM_DELETED) == 0 || text_past_end(hdr, len);
}

// The look without the lock: true when the tail needs mending. Headers
// behind the newest message that carry a number above it were left by
// adds whose records are missing (rewritten and killed ones carry their
// own numbers); that guess only decides whether to look closer.
bool needs_mending(const JamHandle& h, const Tail& t) {
    if (t.cuts_records()) return true;
    if (t.damaged || t.hdr_end >= t.len.hdr) return false;
    const std::uint64_t next = t.base + t.keep;
    bool suspect = false;
    const std::int64_t limit = t.hdr_end + kLookBehind;
    auto look = [&](std::int64_t, const JamHdr& hdr, std::int64_t) {
        const bool lost_add = (hdr.attribute & JAM_DELETED) == 0 && hdr.msg_num >= next;
        if (lost_add || text_past_end(hdr, t.len)) suspect = true;
    };
    const std::int64_t stop = walk_headers(h, t.len, t.hdr_end, limit, look);
    return suspect || (stop < t.len.hdr && stop < limit);
}

bool failed(JamHandle& h, int code, const char* ext) {
    write_log(0, "mend_jam: error writing *%s file\n", ext);
    note_write_failure();
    h.error = code;
    return false;
}

// The records kept: how many are messages (`live`), and the headers behind
// the newest message kept that they point at (rewritten messages), sorted.
bool read_kept_records(JamHandle& h, const Tail& t, std::uint32_t& live,
                       std::vector<std::uint32_t>& refs) {
    live = 0;
    std::string buf;
    for (std::uint64_t at = 0; at < t.keep;) {
        const std::uint64_t n = std::min<std::uint64_t>(t.keep - at, kChunk / IDX_SIZE);
        if (!pread_all(h.idx_fd(), buf, n * IDX_SIZE, static_cast<std::int64_t>(at * IDX_SIZE))) {
            h.error = JAM_ERR_READ;
            return false;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            JamIdx idx;
            unpack_jam_idx(reinterpret_cast<const unsigned char*>(buf.data()) + i * IDX_SIZE, idx);
            if (idx.hdr_offset == kJamNone) continue;
            ++live;
            if (idx.hdr_offset >= t.hdr_end) refs.push_back(idx.hdr_offset);
        }
        at += n;
    }
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    return true;
}

// Behind the newest message kept: the headers that no record points at
// and that would pass for a message or point past the end are cut from
// the end, unless a record points where the walk could not look; those
// before a header that stays are marked. Headers of killed messages and
// headers given up by a rewrite stay as they are. `hdr_len` gets the new
// length of ".jhr", `dead` the headers to mark.
void find_dead_headers(JamHandle& h, const Tail& t, const std::vector<std::uint32_t>& refs,
                       std::int64_t& hdr_len, std::vector<std::pair<std::int64_t, JamHdr>>& dead) {
    hdr_len = t.len.hdr;
    if (!t.damaged) {
        std::size_t met = 0;
        std::int64_t keep_end = t.hdr_end;
        walk_headers(h, t.len, t.hdr_end, t.len.hdr,
                     [&](std::int64_t off, const JamHdr& hdr, std::int64_t end) {
                         const bool used =
                             off <= static_cast<std::int64_t>(kJamNone) &&
                             std::binary_search(refs.begin(), refs.end(),
                                                static_cast<std::uint32_t>(off));
                         if (used) ++met;
                         if (!used && counts_or_points_past(hdr, t.len))
                             dead.emplace_back(off, hdr);
                         else
                             keep_end = end;
                     });
        if (met == refs.size()) hdr_len = keep_end;
    }
    dead.erase(std::remove_if(dead.begin(), dead.end(),
                              [&](const auto& d) { return d.first >= hdr_len; }),
               dead.end());
}

// The count first: a mend cut short is found again by the next open and
// comes to the same count. Records go before the headers they point at.
// `active_before` gets the count the header info had.
bool write_mend(JamHandle& h, const Tail& t, std::uint32_t live, std::int64_t hdr_len,
                std::vector<std::pair<std::int64_t, JamHdr>>& dead, std::uint32_t& active_before) {
    std::string raw;
    if (!pread_all(h.hdr_fd(), raw, HDRINFO_SIZE, 0)) {
        h.error = JAM_ERR_READ;
        return false;
    }
    JamHdrInfo info;
    unpack_jam_hdrinfo(reinterpret_cast<const unsigned char*>(raw.data()), info);
    active_before = info.active_msgs;
    info.active_msgs = live;
    ++info.mod_counter;
    if (pwrite_jam_hdrinfo(h.hdr_fd(), 0, info) != static_cast<long>(HDRINFO_SIZE))
        return failed(h, JAM_ERR_WRITE, ".jhr");
    for (auto& [off, hdr] : dead) {
        hdr.attribute |= JAM_DELETED;
        hdr.txt_len = 0;
        if (pwrite_jam_hdr(h.hdr_fd(), off, hdr) != static_cast<long>(HDR_SIZE))
            return failed(h, JAM_ERR_WRITE, ".jhr");
    }
    if (t.cuts_records() &&
        set_file_size(h.idx_fd(), static_cast<std::int64_t>(t.keep) * kIdxSize) != 0)
        return failed(h, JAM_ERR_WRITE, ".jdx");
    if (hdr_len < t.len.hdr && set_file_size(h.hdr_fd(), hdr_len) != 0)
        return failed(h, JAM_ERR_WRITE, ".jhr");
    // On the disk before anything else is written into the base: a later
    // add there and the old tail back after a power loss would give the
    // old records the new message's header or text.
    if (sync_file(h.idx_fd()) != 0) return failed(h, JAM_ERR_WRITE, ".jdx");
    if (sync_file(h.hdr_fd()) != 0) return failed(h, JAM_ERR_WRITE, ".jhr");
    return true;
}

// What the mend cuts or marks goes into the side file first, durable, with
// the texts of those headers that were messages: the text stays in ".jdt",
// but nothing points at it any more, and a pack drops it.
bool set_aside(const JamHandle& h, const Tail& t, std::int64_t hdr_len,
               const std::vector<std::pair<std::int64_t, JamHdr>>& dead, CutAside& aside) {
    const std::string &jhr = h.file_names[0], &jdt = h.file_names[1], &jdx = h.file_names[2];
    const std::int64_t idx_keep = static_cast<std::int64_t>(t.keep) * kIdxSize;
    if (t.cuts_records() &&
        !aside.add(h.idx_fd(), jdx, idx_keep, t.len.idx - idx_keep, "index-records"))
        return false;
    std::vector<JamHdr> texts;
    for (const auto& [off, hdr] : dead) {
        const std::int64_t len = std::min<std::int64_t>(kHdrSize + hdr.subfield_len, t.len.hdr - off);
        if (!aside.add(h.hdr_fd(), jhr, off, len, "header")) return false;
        texts.push_back(hdr);
    }
    if (hdr_len < t.len.hdr) {
        if (!aside.add(h.hdr_fd(), jhr, hdr_len, t.len.hdr - hdr_len, "headers")) return false;
        // The headers in that piece as far as they can be told apart: one
        // whose subfields run past the end still names its text.
        unsigned char b[HDR_SIZE];
        for (std::int64_t off = hdr_len;
             off + kHdrSize <= t.len.hdr && pread_all(h.hdr_fd(), b, HDR_SIZE, off);) {
            JamHdr hdr;
            unpack_jam_hdr(b, hdr);
            if (!jam_signature_ok(hdr.signature) || hdr.revision != kJamRevision) break;
            texts.push_back(hdr);
            off += kHdrSize + hdr.subfield_len;
        }
    }
    for (const JamHdr& hdr : texts) {
        if ((hdr.attribute & JAM_DELETED) != 0) continue;
        const std::int64_t from = hdr.txt_offset;
        const std::int64_t to = std::min<std::int64_t>(from + hdr.txt_len, t.len.txt);
        if (from < to && !aside.add(h.txt_fd(), jdt, from, to - from, "text")) return false;
    }
    return aside.keep();
}

void log_mend(const JamHandle& h, const Tail& t, std::uint32_t live, std::uint32_t active_before,
              std::int64_t hdr_len, std::size_t dead, const CutAside& aside) {
    std::vector<std::string> what;
    const std::uint64_t cut = t.records - t.keep;
    const long long idx_at = static_cast<long long>(t.keep * kIdxSize);
    if (cut == 1)
        what.push_back(strprintf("the index record of message %lu (offset %lld of *.jdx)",
                                 static_cast<unsigned long>(t.base + t.keep), idx_at));
    else if (cut > 1)
        what.push_back(strprintf("the index records of messages %lu to %lu (from offset %lld of "
                                 "*.jdx)",
                                 static_cast<unsigned long>(t.base + t.keep),
                                 static_cast<unsigned long>(t.base + t.records - 1), idx_at));
    if (t.len.idx % kIdxSize != 0) what.push_back("a piece of an index record");
    if (hdr_len < t.len.hdr)
        what.push_back(strprintf("%lld bytes of headers at the end of *.jhr (from offset %lld)",
                                 static_cast<long long>(t.len.hdr - hdr_len),
                                 static_cast<long long>(hdr_len)));
    std::string text = what.empty() ? std::string("nothing") : what[0];
    for (std::size_t i = 1; i < what.size(); ++i)
        text += (i + 1 == what.size() ? " and " : ", ") + what[i];
    if (dead != 0)
        text += strprintf("; marked %zu headers that no index record points at deleted", dead);
    write_log(0,
              "mend_jam: the newest writes to JAM base `%s' reached its files only in part: "
              "cut %s; active messages %u (were %u); what was cut is kept in `%s' from offset "
              "%lld\n",
              h.base_path.c_str(), text.c_str(), static_cast<unsigned>(live),
              static_cast<unsigned>(active_before), aside.path().c_str(),
              static_cast<long long>(aside.start()));
}

// The mend itself, under the lock, from a fresh look at the tail.
bool mend(JamHandle& h, const Tail& t) {
    std::uint32_t live = 0;
    std::vector<std::uint32_t> refs;
    if (!read_kept_records(h, t, live, refs)) return false;
    std::int64_t hdr_len = 0;
    std::vector<std::pair<std::int64_t, JamHdr>> dead;
    find_dead_headers(h, t, refs, hdr_len, dead);
    if (!t.cuts_records() && hdr_len == t.len.hdr && dead.empty()) return true;
    CutAside aside(h.base_path);
    if (!set_aside(h, t, hdr_len, dead, aside)) {
        const int err = errno;
        const std::string side = aside.path().empty() ? cut_aside_path(h.base_path) : aside.path();
        write_log(0, "mend_jam: what a mend of JAM base `%s' would cut could not be kept in `%s' "
                     "(%s): nothing cut\n",
                  h.base_path.c_str(), side.c_str(), std::strerror(err));
        note_write_failure();
        h.error = JAM_ERR_WRITE;
        return false;
    }
    std::uint32_t active_before = 0;
    if (!write_mend(h, t, live, hdr_len, dead, active_before)) return false;
    log_mend(h, t, live, active_before, hdr_len, dead.size(), aside);
    return true;
}

}  // namespace

bool mend_jam_tail(JamHandle& h, const std::int64_t* lengths) {
    Tail t;
    if (!read_tail(h, t, lengths) || !needs_mending(h, t)) return true;
    // Another program holds the base: it may be writing that tail now.
    if (lock_region(h.hdr_fd(), 0, 1) != 0) {
        write_log(2, "mend_jam: JAM base `%s' locked by another program, not looked at\n",
                  h.base_path.c_str());
        return true;
    }
    const bool ok = !read_tail(h, t) || !needs_mending(h, t) || mend(h, t);
    unlock_region(h.hdr_fd(), 0, 1);
    return ok;
}

}  // namespace qordep
