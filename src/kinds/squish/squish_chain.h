// The chains of a Squish ".sqd": the free chain (finding a hole, taking a
// frame off, freeing one) with what a run learnt about it, and the message
// chain (claiming room for a frame, linking it, moving and killing), each
// change a sequence of writes under the writers' lock that a failure puts
// back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "kinds/squish/squish_frames.h"

namespace qordep {

// What this process last learnt about the free chain of each base it
// changed: the largest room on it, valid while the base header is byte for
// byte the one written with it. Every change of the free chain, by any
// writer, changes the header (its free-chain ends or its counts), so a
// header that still matches means the chain is as it was. Without this,
// writing back a whole area of grown messages walks a free chain that grows
// by one frame per message. The Squish kind keeps one for the run.
struct SquishFreeHints {
    struct Hint {
        SqBaseBytes header{};
        std::uint32_t max_room = 0;
    };
    std::map<std::pair<dev_t, ino_t>, Hint> by_file;
    bool known = false;     // `max` holds for the chain being changed
    std::uint32_t max = 0;
};

// The hints go by the file of `sqd`: `sqd_id` when the caller knows it,
// else asked.
// Called with the base header just read at the start of a change.
void load_free_hint(SquishFreeHints& hints, int sqd, const unsigned char* header,
                    const FileId* sqd_id = nullptr);

// Called with the base header just written.
void save_free_hint(SquishFreeHints& hints, int sqd, const SqBaseBytes& header,
                    const FileId* sqd_id = nullptr);

// After a change that failed halfway nothing learnt about the chain holds.
void forget_free_hint(SquishFreeHints& hints, int sqd, const FileId* sqd_id = nullptr);

// Finds the first free frame whose room holds `need` bytes: `hole` 0 when
// none does; false on a damaged chain.
bool find_hole(int& error, SquishFreeHints& hints, int sqd, const SqBase& base, std::uint32_t need,
               std::uint32_t& hole, SqHdr& hole_hdr, std::int64_t file_len);

// Takes a free frame (header `hdr`) out of the free chain.
bool unlink_free(int& error, int sqd, SqBase& base, const SqHdr& hdr);

inline SqBaseBytes header_bytes(const SqBase& b) { return store_sqbase(b); }

// One change under the lock of the .sqd: the base header as the change
// wants it and as the file holds it.
struct SqChange {
    SqChange(SquishFreeHints& free_hints, int& error_code) : hints(free_hints), error(error_code) {}
    SquishFreeHints& hints;
    int& error;  // of the operation the change belongs to
    int sqd = -1;
    int sqi = -1;
    bool sqi_locked = false;  // the caller holds the lock on the whole .sqi
    std::string name;         // the base path, for the log ("" when unknown)
    unsigned rebuilds = 0;    // rebuild_sqbase runs during the change
    SqBase base;
    SqBase disk;
    // The lengths of the files as the change knows them under the lock (-1:
    // asked at each use). Only a change that keeps them up to date with its
    // own writes sets them; a rebuild forgets them.
    std::int64_t sqd_len = -1, sqi_len = -1;
    const FileId* sqd_id = nullptr;  // the file of `sqd`, when known

    std::int64_t sqd_length() const { return sqd_len >= 0 ? sqd_len : file_length(sqd); }
    std::int64_t sqi_length() const { return sqi_len >= 0 ? sqi_len : file_length(sqi); }
    void forget_lengths() { sqd_len = sqi_len = -1; }
    bool load() {
        if (!read_sqbase(error, sqd, base, hints, sqd_id)) return false;
        disk = base;
        return true;
    }
    bool write_header() {
        if (header_bytes(base) == header_bytes(disk)) return true;
        if (!update_sqbase(error, sqd, base, hints, sqd_id)) return false;
        disk = base;
        return true;
    }
    // Puts the header of the file back to `before` after a failed step.
    bool restore_header(const SqBase& before) {
        forget_free_hint(hints, sqd, sqd_id);
        if (!update_sqbase(error, sqd, before, hints, sqd_id)) return false;
        base = disk = before;
        return true;
    }
};

// Frame headers changed by a step, with what they held before, so that a
// step that fails halfway can put them back (latest first).
class SqJournal {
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
struct SqStep {
    SqChange& c;
    const SqBase before;
    SqJournal links;
    explicit SqStep(SqChange& change) : c(change), before(change.disk) {}
    bool write_header() {
        if (c.write_header()) return true;
        c.disk = SqBase{};  // unknown: the failed write may have landed
        return false;
    }
    // True when everything was put back.
    bool undo() {
        forget_free_hint(c.hints, c.sqd, c.sqd_id);
        if (header_bytes(c.disk) != header_bytes(before) && !c.restore_header(before)) return false;
        return links.undo(c.error, c.sqd);
    }
};

enum class SqOutcome {
    failed,           // nothing changed that counts (the files hold what they held)
    done,
    done_with_error,  // the change counts, but a later write failed (lost space)
};

// How a message moves to a new frame (`update_to_new_frame`).
struct FrameMove {
    std::uint32_t need = 0;  // used bytes
    SqHdr header;            // the new header's fields besides links, room and type
    std::function<bool(std::uint32_t frame)> write_used;
    // Makes the message's index record name frame `to` instead of frame
    // `from`; puts the record back itself when it fails.
    std::function<bool(std::uint32_t from, std::uint32_t to)> switch_index;
};

// Appends a frame (header `hdr`, already out of the message chain, the
// index and the count) to the end of the free chain, then writes the header
// with the chain's new ends. The frame becomes a free frame before the chain
// reaches it, so that a walk of the free chain never meets a message; when a
// write fails, the chain is put back and the frame stays lost space.
bool free_frame(SqChange& c, std::uint32_t frame, SqHdr hdr);

// Points the neighbours of message frame `h` in the chain (or the header at
// the chain's ends) past it: the next frame back at `back`, the previous
// one on to `on`.
bool relink_around(SqStep& s, const SqHdr& h, const SqHdr& prev, const SqHdr& next,
                   std::uint32_t back, std::uint32_t on);

// Whether message frame `f` (header `h`) is named back by its neighbours in
// the chain, or by the base header at either end; `prev` and `next` get the
// neighbours' headers.
bool links_agree(const SqChange& c, std::uint32_t f, const SqHdr& h, SqHdr& prev, SqHdr& next);

// Rebuilds the base of a change whose chains do not hold (rebuild_sqbase),
// when the whole .sqi can be locked for it; the change then starts from the
// new header.
bool repair_base(SqChange& c);

// Reads message frame `f` and its neighbours; a chain that does not hold
// around it is rebuilt once.
bool load_in_chain(SqChange& c, std::uint32_t f, SqHdr& h, SqHdr& prev, SqHdr& next);

// Finds a hole for `need` bytes; a free chain that cannot be walked is
// rebuilt once (rebuild_sqbase drops it).
bool find_hole_or_repair(SqChange& c, std::uint32_t need, std::uint32_t& hole, SqHdr& hole_hdr);

// Claims room for a new frame of `need` bytes: the first hole of the free
// chain large enough, taken off the chain with its ends in the header
// written, or the room at end_frame. With `reserve_end` the header also
// claims the room at the end at once (a change that links the frame before
// it counts it must not leave it where the next add would write). The
// header starts as the hole's, or with the room.
bool claim_frame(SqChange& c, std::uint32_t need, std::uint32_t& frame, SqHdr& hdr, const char* what,
                 bool short_hole_log, bool reserve_end);

// Whether a frame can be linked after last_frame: the header's offsets lie
// inside the file, and the last frame is a message frame that ends the
// chain and that the chain reaches (its previous frame names it, or it is
// the first as well). Else a new message would hang behind a frame that a
// walk of the chain from begin_frame never meets. `last` gets the header of
// the last frame when it holds.
bool chain_end_holds(SqChange& c, SqHdr& last);

// Killing (`free_frame` and the header step of `kill_squish_msg`): the frame
// leaves the message chain, the header stops counting it, and only then is
// it turned into a free frame and appended to the free chain.
SqOutcome kill_in_chain(SqChange& c, std::uint32_t frame);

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
SqOutcome move_frame(SqChange& c, std::uint32_t old, const FrameMove& m, std::uint32_t& now_at);

}  // namespace qordep
