#include "kinds/squish/squish_mend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/cut_aside.h"
#include "base/fd.h"
#include "base/file_id.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "kinds/squish/squish_chain.h"

namespace qordep {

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


// What a rebuild works with: the base as it found it, what it keeps, and
// the new index and header it writes.
struct Rebuild {
    Rebuild(int& error_code, int sqd_fd, int sqi_fd) : error(error_code), sqd(sqd_fd), sqi(sqi_fd) {}
    int& error;
    int sqd, sqi;
    SqBase base;  // the header as read
    std::int64_t file_len = 0, sqi_len = 0;
    std::vector<SqIdx> held;  // the records of the .sqi
    // Every frame that will be a message frame, with its header.
    std::unordered_map<std::uint32_t, SqHdr> frames;
    std::vector<std::uint32_t> left_open;  // named, but left being written
    std::vector<SqIdx> kept;               // records whose frame holds their message
    std::vector<SqIdx> cut;                // for the log
    std::vector<std::size_t> cut_at;       // where each of them stands in the .sqi
    std::unordered_set<std::uint32_t> kept_ids;
    std::vector<std::uint32_t> chain;      // the message chain as it can be walked
    std::unordered_map<std::uint32_t, std::vector<SqIdx>> after;  // key 0: before all
    std::unordered_set<std::uint32_t> unnumbered;  // frames whose XMSG carries no number
    std::size_t taken_back = 0, other_copies = 0;  // for the log
    std::vector<SqIdx> result;  // the new index
    SqBase nb;                  // the new header
    bool free_dropped = false;
    std::vector<SqIdx> renumbered;  // frames whose XMSG gets a new number
    std::string kept_aside;         // for the log: where the cut bytes went
};

// The lengths of both files and the whole records of the .sqi.
bool read_held_records(Rebuild& r) {
    r.file_len = file_length(r.sqd);
    r.sqi_len = file_length(r.sqi);
    if (r.file_len < 0 || r.sqi_len < 0) {
        r.error = SQE_SQI_READ;
        return false;
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(r.sqi_len) / SQIDX_SIZE * SQIDX_SIZE);
    if (!data.empty() &&
        pread_full(r.sqi, data.data(), data.size(), 0) != static_cast<long long>(data.size())) {
        write_log(2, "fill_idx_list: error reading sqi file\n");
        r.error = SQE_SQI_READ;
        return false;
    }
    r.held.reserve(data.size() / SQIDX_SIZE);
    for (std::size_t at = 0; at < data.size(); at += SQIDX_SIZE)
        r.held.push_back(load_sqidx(&data[at]));
    return true;
}

// 1. The records whose frame holds their message, in index order.
void keep_whole_records(Rebuild& r) {
    r.kept.reserve(r.held.size());
    auto cut = [&r](const SqIdx& rec) {
        r.cut_at.push_back(static_cast<std::size_t>(&rec - r.held.data()));
        r.cut.push_back(rec);
    };
    for (const SqIdx& rec : r.held) {
        if (rec.umsgid == SQIDX_DELETED || r.frames.count(rec.ofs)) {
            cut(rec);
            continue;
        }
        SqHdr h;
        XMsg x;
        if (!peek_SQHDR(r.sqd, rec.ofs, h) || h.id != SQHDR_ID ||
            (h.frame_type != FRAME_MSG && h.frame_type != FRAME_UPDATE) ||
            !frame_fits(h, rec.ofs, r.file_len, h.frame_type == FRAME_MSG) ||
            h.frame_length < XMSG_SIZE + 2 || !peek_xmsg(r.sqd, rec.ofs, x) ||
            (has_umsgid(x) && x.umsgid != rec.umsgid)) {
            cut(rec);
            continue;
        }
        if (h.frame_type == FRAME_UPDATE) r.left_open.push_back(rec.ofs);
        r.frames.emplace(rec.ofs, h);
        r.kept.push_back(rec);
        r.kept_ids.insert(rec.umsgid);
    }
}

// 2. The message chain, forward from its first frame and, past a break,
// backward from its last.
void walk_message_chain(Rebuild& r) {
    std::unordered_set<std::uint32_t> seen;
    const std::uint64_t limit = std::uint64_t(r.file_len) / SQHDR_SIZE + 1;
    auto walk = [&](std::uint32_t start, bool forward, std::vector<std::uint32_t>& out) {
        std::uint64_t steps = 0;
        for (std::uint32_t off = start; off != 0 && steps++ < limit;) {
            SqHdr h;
            if (!peek_SQHDR(r.sqd, off, h) || h.id != SQHDR_ID || h.frame_type != FRAME_MSG ||
                !frame_fits(h, off, r.file_len, true) || !seen.insert(off).second)
                break;
            out.push_back(off);
            off = forward ? h.next_frame : h.prev_frame;
        }
    };
    std::vector<std::uint32_t> back;
    walk(r.base.begin_frame, true, r.chain);
    walk(r.base.last_frame, false, back);
    r.chain.insert(r.chain.end(), back.rbegin(), back.rend());
}

// 3. Chain frames no record names, each after the nearest named frame
// before it. A frame whose number a record already has is the other
// copy of a message whose move to a new frame did not finish: the one
// the index names stays.
void take_back_chain_frames(Rebuild& r) {
    std::uint32_t anchor = 0;
    for (std::uint32_t off : r.chain) {
        if (r.frames.count(off)) {
            anchor = off;
            continue;
        }
        SqHdr h;
        XMsg x;
        if (!peek_SQHDR(r.sqd, off, h) || !peek_xmsg(r.sqd, off, x)) continue;
        if (has_umsgid(x) && r.kept_ids.count(x.umsgid)) {
            ++r.other_copies;
            continue;
        }
        ++r.taken_back;
        r.frames.emplace(off, h);
        // Without a number of its own the frame gets the next one below.
        std::uint32_t id = has_umsgid(x) ? x.umsgid : SQIDX_DELETED;
        if (id != SQIDX_DELETED) r.kept_ids.insert(id);
        r.after[anchor].push_back(SqIdx{off, id, squish_hash(field_text(x.to))});
        if (!has_umsgid(x)) r.unnumbered.insert(off);
    }
    r.result.reserve(r.kept.size() + r.chain.size());
    auto put_after = [&](std::uint32_t key) {
        auto it = r.after.find(key);
        if (it != r.after.end()) r.result.insert(r.result.end(), it->second.begin(), it->second.end());
    };
    put_after(0);
    for (const SqIdx& rec : r.kept) {
        r.result.push_back(rec);
        put_after(rec.ofs);
    }
}

// A free chain that does not hold up to its last frame is dropped: its
// frames become lost space, and no later add can write over a message
// through it. The end of the last free frame kept (0 when none).
std::uint64_t keep_free_chain(Rebuild& r) {
    SqBase& nb = r.nb;
    std::uint64_t free_end = 0;
    bool holds = true;
    std::uint32_t prev = 0;
    std::uint64_t limit = std::uint64_t(r.file_len) / SQHDR_SIZE + 1;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t off = nb.first_free; off != 0 && holds;) {
        SqHdr h;
        holds = limit-- > 0 && peek_SQHDR(r.sqd, off, h) && h.id == SQHDR_ID &&
                h.frame_type == FRAME_FREE && frame_fits(h, off, r.file_len, false) &&
                h.prev_frame == prev && !r.frames.count(off) && seen.insert(off).second;
        if (holds)
            free_end = std::max<std::uint64_t>(free_end,
                                               std::uint64_t(off) + SQHDR_SIZE + h.frame_length);
        prev = off;
        off = h.next_frame;
    }
    if (!holds || prev != nb.last_free) {
        r.free_dropped = nb.first_free != 0 || nb.last_free != 0;
        nb.first_free = nb.last_free = 0;
        free_end = 0;
    }
    return free_end;
}

// 4. The header that goes with them.
void set_new_header(Rebuild& r) {
    SqBase& nb = r.nb = r.base;
    nb.num_msg = nb.high_msg = static_cast<std::uint32_t>(r.result.size());
    nb.begin_frame = r.result.empty() ? 0 : r.result.front().ofs;
    nb.last_frame = r.result.empty() ? 0 : r.result.back().ofs;
    const std::uint64_t free_end = keep_free_chain(r);
    // The next frame appended goes past every frame kept, but not past the
    // end of the file: what a header names beyond it never reached the disk.
    std::uint64_t end = std::max<std::uint64_t>(
        std::min<std::uint64_t>(nb.end_frame, std::uint64_t(r.file_len)), SQBASE_SIZE);
    end = std::max(end, free_end);
    std::uint32_t top_id = 0;
    for (const SqIdx& rec : r.result) {
        const SqHdr& h = r.frames.at(rec.ofs);
        end = std::max<std::uint64_t>(end, std::uint64_t(rec.ofs) + SQHDR_SIZE + h.frame_length);
        if (rec.umsgid != SQIDX_DELETED) top_id = std::max(top_id, rec.umsgid);
    }
    nb.end_frame = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kMaxOffset));
    if (top_id < SQIDX_DELETED - 1 && nb.uid <= top_id) nb.uid = top_id + 1;
    // A frame with no usable number gets the next one; its XMSG too when
    // it claims to carry one.
    for (SqIdx& rec : r.result)
        if (rec.umsgid == SQIDX_DELETED) {
            rec.umsgid = nb.uid++;
            if (!r.unnumbered.count(rec.ofs)) r.renumbered.push_back(rec);
        }
}

// 5. What the index loses goes into the side file first, durable: the
// records cut, a piece of a record at its end, and the frames of the
// records cut that no record keeps (a frame another program wrote only in
// part may hold the only copy of its message). Nothing is written into the
// base when that fails.
bool set_aside(Rebuild& r, const std::string& name) {
    const std::int64_t whole = std::int64_t(r.held.size() * SQIDX_SIZE);
    if (r.cut.empty() && r.sqi_len == whole) return true;
    const std::string sqd_name = path_of_open_file(r.sqd, name + ".sqd");
    const std::string sqi_name = path_of_open_file(r.sqi, name + ".sqi");
    CutAside aside(name.empty() ? sqd_name.substr(0, sqd_name.rfind('.')) : name);
    bool ok = true;
    for (std::size_t i = 0; ok && i < r.cut.size(); ++i)
        ok = aside.add(r.sqi, sqi_name, std::int64_t(r.cut_at[i] * SQIDX_SIZE), SQIDX_SIZE,
                       "index-record");
    if (ok && r.sqi_len > whole)
        ok = aside.add(r.sqi, sqi_name, whole, r.sqi_len - whole, "index-record");
    std::unordered_set<std::uint32_t> copied;
    for (const SqIdx& rec : r.cut) {
        SqHdr h;
        if (!ok || rec.ofs < SQBASE_SIZE || std::int64_t(rec.ofs) >= r.file_len ||
            r.frames.count(rec.ofs) || !copied.insert(rec.ofs).second ||
            !peek_SQHDR(r.sqd, rec.ofs, h) || h.id != SQHDR_ID)
            continue;
        const std::int64_t len = std::min<std::int64_t>(SQHDR_SIZE + std::int64_t(h.frame_length),
                                                        r.file_len - rec.ofs);
        ok = aside.add(r.sqd, sqd_name, rec.ofs, len, "frame");
    }
    if (!ok || !aside.keep()) {
        const int err = errno;
        write_log(0, "rebuild_sqbase: what a rebuild of squish base %s would cut could not be "
                     "kept in `%s' (%s): nothing cut\n",
                  name.empty() ? "(unnamed)" : name.c_str(), aside.path().c_str(),
                  std::strerror(err));
        note_write_failure();
        r.error = SQE_SQI_WRITE;
        return false;
    }
    r.kept_aside = strprintf("what was cut is kept in `%s' from offset %lld", aside.path().c_str(),
                             static_cast<long long>(aside.start()));
    return true;
}

// 6a. Frames left half written, new numbers, and the message chain in
// index order.
bool write_frames(Rebuild& r, bool& changed) {
    for (std::uint32_t off : r.left_open) {
        if (!close_left_frame(r.error, r.sqd, off, r.frames.at(off))) return false;
        changed = true;
    }
    for (const SqIdx& rec : r.renumbered) {
        unsigned char b[4];
        put_le32(b, rec.umsgid);
        if (!pwrite_all(r.sqd, b, 4, std::uint64_t(rec.ofs) + SQHDR_SIZE + 214)) {
            r.error = SQE_SQD_WRITE;
            return false;
        }
        changed = true;
    }
    const std::vector<SqIdx>& result = r.result;
    for (std::size_t i = 0; i < result.size(); ++i) {
        SqHdr h;
        if (!peek_SQHDR(r.sqd, result[i].ofs, h)) {
            r.error = SQE_SQD_READ;
            return false;
        }
        const std::uint32_t prev = i ? result[i - 1].ofs : 0;
        const std::uint32_t next = i + 1 < result.size() ? result[i + 1].ofs : 0;
        if (h.prev_frame == prev && h.next_frame == next) continue;
        h.prev_frame = prev;
        h.next_frame = next;
        if (!write_frame_header(r.error, r.sqd, result[i].ofs, h)) return false;
        changed = true;
    }
    return true;
}

// 6b. The index, when it is not already the new one.
bool write_index(Rebuild& r, bool& changed) {
    const std::vector<SqIdx>& result = r.result;
    bool same_index =
        result.size() == r.held.size() && r.sqi_len == std::int64_t(r.held.size() * SQIDX_SIZE);
    for (std::size_t i = 0; same_index && i < result.size(); ++i)
        same_index = result[i].ofs == r.held[i].ofs && result[i].umsgid == r.held[i].umsgid &&
                     result[i].hash == r.held[i].hash;
    if (same_index) return true;
    std::string data;
    data.reserve(result.size() * SQIDX_SIZE);
    for (const SqIdx& rec : result) {
        auto b = store_sqidx(rec);
        data.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    if (!data.empty() && !pwrite_all(r.sqi, data.data(), data.size(), 0)) {
        write_log(2, "write_SQIDX: error writing *.sqi\n");
        r.error = SQE_SQI_WRITE;
        return false;
    }
    if (set_file_size(r.sqi, std::int64_t(data.size())) != 0) {
        r.error = SQE_SQI_WRITE;
        return false;
    }
    changed = true;
    return true;
}

void log_rebuild(const Rebuild& r, const std::string& name) {
    const char* shown = name.empty() ? "(unnamed)" : name.c_str();
    std::string what = mended_text(r.cut, r.taken_back, r.other_copies, r.base, r.nb,
                                   std::uint64_t(r.file_len), r.free_dropped);
    if (!r.kept_aside.empty()) what += "; " + r.kept_aside;
    if (!what.empty())
        write_log(0, "rebuild_sqbase: squish base %s mended: %s\n", shown, what.c_str());
    write_log(0,
              "rebuild_sqbase: squish base %s rebuilt: %lu messages (the index held %lu "
              "records, the header counted %lu)\n",
              shown, ul(r.result.size()), ul(r.held.size()), ul(r.base.num_msg));
}

}  // namespace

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

bool rebuild_sqbase(int& error, int sqd, int sqi, const std::string& name,
                    std::vector<SqIdx>* index, SquishFreeHints& hints) {
    Rebuild r(error, sqd, sqi);
    if (!read_sqbase(error, sqd, r.base, hints) || !read_held_records(r)) return false;
    keep_whole_records(r);
    walk_message_chain(r);
    take_back_chain_frames(r);
    set_new_header(r);
    // Writes: what is cut into the side file, frames left half written, the
    // message chain in index order, the index, then the header.
    bool changed = false;
    if (!set_aside(r, name) || !write_frames(r, changed) || !write_index(r, changed))
        return false;
    if (header_bytes(r.nb) != header_bytes(r.base)) {
        forget_free_hint(hints, sqd);
        if (!update_sqbase(error, sqd, r.nb, hints)) return false;
        changed = true;
    }
    if (changed) log_rebuild(r, name);
    if (index) *index = std::move(r.result);
    return true;
}

}  // namespace qordep
