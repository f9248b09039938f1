// An open Squish area: opening (and mending) its base, reading message by
// message, putting the selection back to its start, and closing it with the
// records of the messages killed meanwhile taken out of the index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/fd.h"
#include "message/message.h"
#include "kinds/squish/squish_chain.h"
#include "kinds/squish/squish_error.h"
#include "kinds/squish/squish_format.h"

namespace qordep {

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
    LocalTime msg_time = 0;     // the current message's time, as compared with since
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
// Puts the selected area back before its first message.
bool rewind_squish_area(SquishAreaState& area);
// Takes the records of the messages killed during the selection out of the
// .sqi (as it is now on disk, so that records other writers appended
// meanwhile stay) and releases the lock on the index.
bool flush_killed_index(SquishAreaState& area);
// flush_killed_index (a failure is logged and counts as a failed write of mail), then
// closes both files.
void close_squish_area(SquishAreaState& area);

}  // namespace qordep
