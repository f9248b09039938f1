/*
 * Changes the two frame chains inside a .sqd: the chain of messages and the chain of free frames.
 * An SqChange carries the header being worked on through a whole operation, while an SqStep groups
 * link writes with the header write so that they can be undone together. Killing takes a frame out
 * of the message chain and then puts it on the free chain; moving claims a frame, fills it,
 * switches the index, relinks the neighbours and only then frees the old frame. Links are checked
 * before they are changed, and a chain that does not hold is rebuilt once. SquishFreeHints
 * remembers the largest free frame, which saves walking a chain that has no room.
 */
#include "kinds/squish/squish_chain.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "base/fd.h"
#include "kinds/squish/squish_mend.h"

namespace qordep {

namespace {

// Device and inode identify the base, so two names for one file share a hint. An id handed in
// saves the fstat.
bool base_key(int sqd, const FileId* sqd_id, std::pair<dev_t, ino_t>& key) {
    if (sqd_id) {
        key = {sqd_id->dev, sqd_id->ino};
        return true;
    }
    struct stat st;
    if (fstat(sqd, &st) != 0) return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

void load_free_hint(SquishFreeHints& hints, int sqd, const unsigned char* header,
                    const FileId* sqd_id) {
    hints.known = false;
    std::pair<dev_t, ino_t> key;
    if (!base_key(sqd, sqd_id, key)) return;
    auto it = hints.by_file.find(key);
    if (it == hints.by_file.end()) return;
    // Taken, not kept: only a change that ends with its header written
    // leaves a hint behind.
    SquishFreeHints::Hint hint = it->second;
    hints.by_file.erase(it);
    // The hint holds only while the header on disk is byte for byte the one it was saved with; any
    // difference means the chain may have changed, and it is walked again.
    if (std::memcmp(hint.header.data(), header, SQBASE_SIZE) != 0) return;
    hints.known = true;
    hints.max = hint.max_room;
}

void save_free_hint(SquishFreeHints& hints, int sqd, const SqBaseBytes& header,
                    const FileId* sqd_id) {
    std::pair<dev_t, ino_t> key;
    if (!base_key(sqd, sqd_id, key)) return;
    // With no known maximum an older entry must go as well, or a later load could take it for
    // current.
    if (!hints.known) {
        hints.by_file.erase(key);
        return;
    }
    hints.by_file[key] = SquishFreeHints::Hint{header, hints.max};
}

// For use after a failed write, when the free chain on disk may no longer match what was
// remembered about it.
void forget_free_hint(SquishFreeHints& hints, int sqd, const FileId* sqd_id) {
    hints.known = false;
    std::pair<dev_t, ino_t> key;
    if (base_key(sqd, sqd_id, key)) hints.by_file.erase(key);
}

// Takes the first free frame that is large enough, not the best fit: with 300, 900 and 600 free, a
// need of 500 gets the 900. Finding none is a success with `hole` at 0; false means the chain
// could not be followed. hole_hdr has meaning only when `hole` is not 0.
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
        if (!read_frame_header(error, sqd, off, FRAME_FREE, hole_hdr, file_len)) {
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
    // The whole chain was walked, so the maximum is exact. If it is 900, a later need of 950
    // returns at once, while a need of 900 still walks.
    hints.known = true;
    hints.max = max_room;
    return true;
}

// Writes the neighbours to disk but changes the ends of the chain only in `base`, so the caller
// must write the header afterwards. Taking out the only free frame sets both ends to 0.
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

// Appends the frame to the end of the free chain: first its own header, then the link from the old
// last frame, then the base header. `hdr` is a copy, so the caller's keeps its message links.
bool free_frame(SqChange& c, std::uint32_t frame, SqHdr hdr) {
    SqStep step(c);
    // last_free counts only when first_free is set; an empty chain gives the frame no predecessor.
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
        // Keeps a known maximum true now that a frame has joined. Where it is unknown the value
        // goes unused until find_hole sets it afresh.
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

// `back` becomes the previous link of the following frame and `on` the next link of the preceding
// one. In A B C, killing B passes A and C, so A and C name each other; moving B to N passes N
// twice, so both name N. At an end of the chain the header field changes instead, in memory only,
// and the caller writes it or undoes the step.
bool relink_around(SqStep& s, const SqHdr& h, const SqHdr& prev, const SqHdr& next,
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

// A frame at an end must be the one the header names there; elsewhere the neighbour must point
// back to it. `prev` and `next` are filled only where the matching link is not 0, which is also
// the only case in which relink_around uses them.
bool links_agree(const SqChange& c, std::uint32_t f, const SqHdr& h, SqHdr& prev, SqHdr& next) {
    if (h.prev_frame == f || h.next_frame == f) return false;
    if (h.prev_frame == 0 ? c.base.begin_frame != f
                          : !read_frame_header(c.error, c.sqd, h.prev_frame, FRAME_MSG, prev,
                                               c.sqd_length()) ||
                                prev.next_frame != f)
        return false;
    if (h.next_frame == 0 ? c.base.last_frame != f
                          : !read_frame_header(c.error, c.sqd, h.next_frame, FRAME_MSG, next,
                                               c.sqd_length()) ||
                                next.prev_frame != f)
        return false;
    return true;
}

// Frame headers and holes read before this call may be stale afterwards. Callers read them again,
// or compare `rebuilds` to learn that it ran.
bool repair_base(SqChange& c) {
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
    c.forget_lengths();
    // A lock that was already held when the repair began stays with its holder.
    if (locked_here) unlock_region(c.sqi, 0, 0);
    return ok && c.load();
}

// Repairs at most once: if the links still disagree after a rebuild, the operation fails with
// SQE_BAD_TYPE. A frame that cannot be read at all in the first place fails without a rebuild.
bool load_in_chain(SqChange& c, std::uint32_t f, SqHdr& h, SqHdr& prev, SqHdr& next) {
    if (!read_frame_header(c.error, c.sqd, f, FRAME_MSG, h)) return false;
    if (links_agree(c, f, h, prev, next)) return true;
    write_log(2, "squish frame %08lX: the message chain does not hold around it\n", ul(f));
    if (!repair_base(c) || !read_frame_header(c.error, c.sqd, f, FRAME_MSG, h)) return false;
    if (links_agree(c, f, h, prev, next)) return true;
    c.error = SQE_BAD_TYPE;
    return false;
}

bool find_hole_or_repair(SqChange& c, std::uint32_t need, std::uint32_t& hole, SqHdr& hole_hdr) {
    if (find_hole(c.error, c.hints, c.sqd, c.base, need, hole, hole_hdr, c.sqd_length()))
        return true;
    // When the repair fails too, the caller is told what was wrong with the free chain, not why
    // the repair failed.
    const int code = c.error;
    if (!repair_base(c)) {
        c.error = code;
        return false;
    }
    return find_hole(c.error, c.hints, c.sqd, c.base, need, hole, hole_hdr, c.sqd_length());
}

bool claim_frame(SqChange& c, std::uint32_t need, std::uint32_t& frame, SqHdr& hdr, const char* what,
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
        // The frame leaves the free chain on disk before anything is written into it, so it is
        // never both free and in use.
        if (!unlink_free(c.error, c.sqd, c.base, hole_hdr) || !c.write_header()) {
            forget_free_hint(c.hints, c.sqd, c.sqd_id);
            return false;
        }
        frame = hole;
        // The hole is handed over whole: for a need of 500 its length may be 900, and the caller
        // has to keep that length in the new header.
        hdr = hole_hdr;
        return true;
    }
    write_log(3, "hole not found, adding msg to sqbase\n");
    // Added up in 64 bits so that the limit test sees the true sum: 4294967000 plus 1000 would
    // wrap to 704 in 32 bits.
    std::uint64_t end = std::uint64_t(c.base.end_frame) + SQHDR_SIZE + need;
    // An end_frame inside the base header would put the new frame on top of it.
    if (c.base.end_frame < SQBASE_SIZE || end > kMaxOffset) {
        write_log(2, "%s: no room at the end of *.sqd (end_frame %08lX)\n", what,
                  ul(c.base.end_frame));
        c.error = SQE_SQD_WRITE;
        return false;
    }
    frame = c.base.end_frame;
    c.base.end_frame = static_cast<std::uint32_t>(end);
    // Without reserve_end the new end is only in memory, and the caller has to write the header
    // itself.
    if (reserve_end && !c.write_header()) {
        forget_free_hint(c.hints, c.sqd, c.sqd_id);
        return false;
    }
    hdr = SqHdr{};
    hdr.frame_length = need;
    return true;
}

// Looks only at the last frame and its neighbour, not the whole chain. `last` is filled for a
// chain with messages; an empty one holds when begin_frame is 0 as well.
bool chain_end_holds(SqChange& c, SqHdr& last) {
    const std::int64_t len = c.sqd_length();
    if (len < 0 || header_past_end(c.base, std::uint64_t(len))) return false;
    if (c.base.last_frame == 0) return c.base.begin_frame == 0;
    const int code = c.error;  // a failed check is not the operation's error
    SqHdr prev, next;
    const bool holds =
        read_frame_header(c.error, c.sqd, c.base.last_frame, FRAME_MSG, last, len) &&
        last.next_frame == 0 && links_agree(c, c.base.last_frame, last, prev, next);
    c.error = code;
    return holds;
}

// `failed` means the kill did not go through; done_with_error means the message has left the chain
// but its frame did not reach the free chain. The index is not touched here.
SqOutcome kill_in_chain(SqChange& c, std::uint32_t frame) {
    SqHdr h, prev, next;
    if (!load_in_chain(c, frame, h, prev, next)) return SqOutcome::failed;
    SqStep step(c);
    if (!relink_around(step, h, prev, next, h.prev_frame, h.next_frame)) {
        step.undo();
        return SqOutcome::failed;
    }
    --c.base.num_msg;
    --c.base.high_msg;
    if (!step.write_header()) {
        step.undo();
        return SqOutcome::failed;
    }
    return free_frame(c, frame, h) ? SqOutcome::done : SqOutcome::done_with_error;
}

// now_at is set only when the index ends up naming the new frame, so after `failed` it keeps the
// caller's value.
SqOutcome move_frame(SqChange& c, std::uint32_t old, const FrameMove& m, std::uint32_t& now_at) {
    SqHdr h, prev, next;
    if (!load_in_chain(c, old, h, prev, next)) return SqOutcome::failed;
    std::uint32_t frame;
    SqHdr placed;
    const unsigned rebuilds = c.rebuilds;
    if (!claim_frame(c, m.need, frame, placed, "update_to_new_frame", false, true))
        return SqOutcome::failed;
    // A rebuild for the free chain may have relinked the message chain.
    if (c.rebuilds != rebuilds && !load_in_chain(c, old, h, prev, next)) return SqOutcome::failed;
    write_log(3, "writing new msg at frame off: %08lX\n", ul(frame));
    SqHdr nh = m.header;
    nh.id = SQHDR_ID;
    nh.prev_frame = h.prev_frame;
    nh.next_frame = h.next_frame;
    // A hole of 900 taken for a need of 500 stays 900 long, so the spare room is not lost.
    nh.frame_length = std::max(m.need, placed.frame_length);
    // The frame is marked as an update until its contents are written, so a half-filled copy does
    // not pass for a message. The index is switched only after the type has become FRAME_MSG.
    nh.frame_type = FRAME_UPDATE;
    if (!write_frame_header(c.error, c.sqd, frame, nh) || !m.write_used(frame))
        return SqOutcome::failed;
    nh.frame_type = FRAME_MSG;
    if (!write_frame_header(c.error, c.sqd, frame, nh) || !m.switch_index(old, frame))
        return SqOutcome::failed;

    SqStep step(c);
    if (!relink_around(step, h, prev, next, frame, frame) || !step.write_header()) {
        const int code = c.error;
        // Back to the old frame, the index last.
        if (step.undo() && m.switch_index(frame, old)) {
            c.error = code;
            return SqOutcome::failed;
        }
        // The index names the new copy; the chain is relinked to it when
        // the base is next opened. The old frame is left as it is.
        c.error = code;
        now_at = frame;
        return SqOutcome::done_with_error;
    }
    now_at = frame;
    // The old frame is freed last, because until the relinking is written it is the copy to fall
    // back on.
    return free_frame(c, old, h) ? SqOutcome::done : SqOutcome::done_with_error;
}

}  // namespace qordep
