// Squish areas: opening, reading, adding, writing back and killing messages,
// the index of the selected area and the error codes of the base.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "base/datetime.h"
#include "base/fd.h"
#include "message/message.h"
#include "kinds/squish/squish_format.h"

namespace qordep {

// Error codes of the Squish operations (SquishAreaState::error, or the
// `error` an operation on bare descriptors is given).
enum SqError : int {
    SQE_OK = 0, SQE_MEMORY = 1, SQE_SQD_SEEK = 4, SQE_SQD_READ = 5, SQE_SQD_WRITE = 6,
    SQE_BAD_ID = 7, SQE_BAD_TYPE = 8, SQE_SQI_SEEK = 11, SQE_SQI_READ = 12, SQE_SQI_WRITE = 13,
    SQE_BAD_OFS = 14, SQE_BAD_UMSGID = 15, SQE_XMSG_READ = 17, SQE_CTRL_READ = 18,
    SQE_TEXT_READ = 19, SQE_FRAME_LOCKED = 23, SQE_LOCKED = 24, SQE_END = 25,
    // A base kept open was replaced under its names by another program:
    // nothing was written, the base is to be opened again.
    SQE_REPLACED = -2
};
// Prints the text of `code` on standard output.
void print_sq_error(int code);
std::string sq_error_text(int code);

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

// The state of a selected (or briefly opened) Squish area.
struct SquishAreaState {
    UniqueFd sqd;  // declared first: the .sqi (and its lock) goes first
    UniqueFd sqi;
    XMsg xmsg;                  // header of the current message
    std::int32_t position = 0;  // index entries passed; current = position - 1
    std::int32_t count = 0;     // index entries to read
    std::uint32_t cur_off = 0;  // frame of the current message, 0 when none
    std::vector<SqIdx> index;   // selected area: the whole .sqi in memory
    // Records of the messages killed during the selection: they stay in the
    // .sqi until the close takes them out (every other change of the index
    // is written at once).
    std::vector<SqIdx> killed;
    bool selected = false;      // a selection (its killed records leave the .sqi at close)
    bool idx_locked = false;    // the whole .sqi is locked by this selection
    std::uint32_t prev_live = 0;  // umsgid of the last live entry before the current
    bool use_since = false;     // a time-stamp file is in use
    LocalTime since = 0;        // the area's stored time
    std::string tag;
    std::string base_path;
    std::string file_names[2];  // .sqd and .sqi as opened
    SquishFreeHints* hints = nullptr;  // set by open_squish_area
    int error = SQE_OK;                // code of the last error an operation on it met
};

// Opens "%s.sqd" and "%s.sqi" for reading and writing; false (both closed)
// when either cannot be opened.
// The exact names are tried first, then case variants; `names`, when
// given, gets the two names opened.
bool open_squish_files(const std::string& tag, const std::string& base_path, UniqueFd& sqd,
                       UniqueFd& sqi, std::string* names = nullptr);
// Opens the base and loads its index (locking the whole .sqi when it has
// messages). A base whose index and header disagree (a writer that ended
// halfway) is rebuilt first (rebuild_sqbase). False on failure with
// area.error set; nothing stays open then.
bool open_squish_area(const std::string& tag, const std::string& base_path,
                        SquishAreaState& area, SquishFreeHints& hints);
// Reads the next message into area.xmsg and `text`; false at the end
// (area.error 25) or on failure.
bool read_sq(SquishAreaState& area, TextLines& text, LocalTime* maxts);
void xmsg_to_msg(const XMsg& x, MsgRec& rec);
// `x` keeps its fields that the record does not carry (high attribute bits,
// utc_ofs, replyto, replies, umsgid).
void msg_to_xmsg(const MsgRec& rec, XMsg& x);
// Splits a text into the control information (head kludges without line
// ends) and the stored text. A part that received no line is left empty.
void split_control_text(const TextLines& text, std::string& ctrl, std::string& body);
// Appends a message: the frame, then its .sqi record, then the link from the
// last frame, then the base header that counts it. `selected` is the
// selected area when the handles are its own (its in-memory index then takes
// the entry too), else null. Returns high_msg after the add, 0 on failure;
// `error` gets the code of the last error met (also when only the removal
// of the first message above max_msg failed). `still_the_base`, when given
// (handles kept open between adds), is asked under the lock: false when
// the base's names no longer lead to the files open, which are then not
// written (0 with SQE_REPLACED). `name` (the base path) is for the log of
// a mend; a selected area gives its own.
std::uint32_t add_squish_msg(SquishFreeHints& hints, int sqd, int sqi,
                             SquishAreaState* selected, XMsg x, const std::string& ctrl,
                             const std::string& body, int& error,
                             const std::function<bool()>& still_the_base = {},
                             const std::string& name = {});
// Rewrites the current message of `area` from area.xmsg, ctrl and body.
bool update_squish_msg(SquishAreaState& area, const std::string& ctrl, const std::string& body);
// Kills the message whose frame is area.cur_off.
bool kill_squish_msg(SquishAreaState& area);
// Puts the selected area back before its first message.
bool rewind_squish_area(SquishAreaState& area);
// Takes the records of the messages killed during the selection out of the
// .sqi (as it is now on disk, so that records other writers appended
// meanwhile stay) and releases the lock on the index.
bool flush_killed_index(SquishAreaState& area);
// flush_killed_index (a failure is logged and counts as a failed write of mail), then
// closes both files.
void close_squish_area(SquishAreaState& area);

// Internal steps, visible for packing and the tests. A step that fails sets
// `error`; one that succeeds leaves it, or sets it to what it met on the way.
bool read_sqbase(int& error, int sqd, SqBase& base, SquishFreeHints& hints);
bool update_sqbase(int& error, int sqd, const SqBase& base, SquishFreeHints& hints);
bool read_frame_header(int& error, int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr);
bool write_frame_header(int& error, int sqd, std::uint32_t offset, const SqHdr& hdr);
// The index of `sqi`, locked: its whole records up to the first one with
// offset 0 or number 0xFFFFFFFF (`error` then says which). False with
// `error` set when it cannot be read or locked.
bool load_squish_index(int& error, int sqi, std::vector<SqIdx>& index);
// Brings a base whose files disagree back to one consistent state, the
// caller holding the lock of the .sqd and of the whole .sqi. Kept: every
// record whose frame holds its message (a frame left half written is closed
// again), then every frame of the message chain that no record names, each
// after the nearest named frame before it; the chain is relinked in that
// order, the index rewritten and the header counts, ends and unique number
// set to match. A free chain that does not hold is dropped (its frames are
// lost space, not messages). `name` is for the log; `index` gets the result.
bool rebuild_sqbase(int& error, int sqd, int sqi, const std::string& name,
                    std::vector<SqIdx>* index, SquishFreeHints& hints);

}  // namespace qordep
