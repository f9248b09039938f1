#include "kinds/squish/squish_mend.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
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

}  // namespace qordep
