// An open JAM base: opening, reading message by message, adding, rewriting
// and killing under the base lock, converting between a stored message and
// the current message, and creating an empty base.
//
// The base lock is byte 0 of ".jhr", taken without waiting; it is the lock
// that other JAM programs take, so a base they hold makes a change fail with
// error 15 and the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/address.h"
#include "base/datetime.h"
#include "base/fd.h"
#include "base/file_id.h"
#include "base/status.h"
#include "kinds/jam/jam_format.h"
#include "message/message.h"

namespace qordep {

// Error codes of the JAM operations (JamHandle::error).
enum JamError : int {
    JAM_OK = 0, JAM_ERR_SEEK = 7, JAM_ERR_READ = 9, JAM_ERR_WRITE = 10, JAM_ERR_LOCK = 15,
    JAM_ERR_END = 18, JAM_ERR_SIGNATURE = 19, JAM_ERR_REVISION = 20, JAM_ERR_MEMORY = -1,
    // A base kept open was replaced under its names (another program packed
    // it into new files): nothing was written, the base is to be opened again.
    JAM_ERR_REPLACED = -2,
};

struct JamHandle {
    UniqueFd hdr_file, txt_file, idx_file;  // .jhr, .jdt and .jdx
    std::int32_t read_count = 0;   // messages taken by reading (msgnum)
    std::uint32_t current = 0;     // number of the index record visited last
    // Index records when the base was opened: reading ends there, so that
    // mail added during a scan (into the area scanned) is not read again.
    std::int64_t records = 0;
    LocalTime since = 0;           // the area's stored time
    bool use_since = false;        // a time-stamp file is open: skip older messages
    LocalTime msg_time = 0;        // the current message's time, as compared with since
    std::time_t looked_at = 0;     // the clock just before the lengths were last asked
    JamIdx idx;                    // index record of the current message
    JamHdr hdr;                    // header of the current message
    JamHdrInfo info;
    std::string subfield_buf, text_buf;  // read buffers, kept for their capacity
    std::string base_path;
    std::string file_names[3];     // .jhr, .jdt and .jdx as opened
    // The lengths of .jdx, .jhr and .jdt as reading last asked them (-1: not
    // yet). Reading trusts them until a bound check fails or a read comes
    // back short; then it asks again and tries that message once more. So a
    // base that we or a peer grew or cut back reads as if the lengths were
    // asked for every message, without three system calls a message.
    std::int64_t idx_len = -1, hdr_len = -1, txt_len = -1;
    bool locked = false;           // the base lock is held
    // Kept open between adds (watch_jam_names): an add first makes sure,
    // under the lock, that the base's names still lead to the files open
    // (JAM_ERR_REPLACED when not), and takes their lengths from the same
    // look-ups.
    bool check_replaced = false;
    FileId file_ids[3];            // of file_names, as opened
    bool file_ids_taken = false;   // all three could be asked
    // How the last operation on the handle failed (JamError); an add,
    // update or kill starts it at JAM_OK.
    int error = JAM_OK;

    JamHandle() = default;
    JamHandle(const JamHandle&) = delete;
    JamHandle& operator=(const JamHandle&) = delete;
    ~JamHandle();
    bool is_open() const { return static_cast<bool>(hdr_file); }
    int hdr_fd() const { return hdr_file.get(); }
    int txt_fd() const { return txt_file.get(); }
    int idx_fd() const { return idx_file.get(); }
};

// Opens "<base>.jhr", ".jdt" and ".jdx" (the exact name, else an existing
// case variant of each) and mends the tail a power loss may have left
// (jam_mend.h); false after closing those already opened.
bool open_jam(const std::string& base_path, JamHandle& h);
// open_jam, then the header info and the reading state.
bool open_jam_base(const std::string& base_path, JamHandle& h);
// Keeps the open base for later adds: remembers which files its names led
// to when it was opened. False when that could not be asked.
bool watch_jam_names(JamHandle& h);
void close_jam(JamHandle& h);

// The next message: its index record and header into the handle, its
// addresses, names, date and attribute into `rec` and its text into `lines`;
// 0 with h.error set (18 at the end), `rec` then untouched. `maxts`, when
// given, rises to the time of a message taken while the time filter is on.
int read_jam(JamHandle& h, MsgRec& rec, TextLines& lines, LocalTime* maxts = nullptr);

// Sets the header's dates (written: the record's; processed: now, or as
// stored unless `processed_now`) and the attribute bits the record carries.
// A message written back keeps its date processed: that date is its time to
// a scan with a time-stamp file, and a change is no new mail.
void header_from_message(const MsgRec& rec, JamHdr& hdr, bool processed_now = true);

// Appends a message of the handle's header (see header_from_message), the
// record's addresses and names and `text`; its number, or 0 with h.error
// set.
std::uint32_t add_jam_msg(JamHandle& h, const MsgRec& rec, const TextLines& text);
// Rewrites the handle's current message the same way; its number, or 0.
std::uint32_t update_jam_msg(JamHandle& h, const MsgRec& rec, const TextLines& text);
// Deletes the handle's current message; `repair_lastread` runs under the
// lock after the base is updated. 1, or 0 with h.error set.
int kill_jam_msg(JamHandle& h, const std::function<void()>& repair_lastread);

// The lastread file of a base: an existing case variant of "<base>.jlr".
std::string jam_lastread_path(const std::string& base_path);

// Creates an empty base (".jdt", ".jdx", ".jhr" and an empty ".jlr"); none
// of the files may exist, unless `leftovers`: then it finishes a base that
// a killed run left unmade (jam_base_unmade). The header file comes last,
// whole. On failure the files this call made are removed, the error is
// reported and logged, and the status is fatal with its text.
Status create_jam_base(const std::string& base_path, bool leftovers = false);
// The files at `base_path` are what a run killed while it made the base
// left: an empty ".jdt", then maybe an empty ".jdx", then maybe a ".jhr"
// shorter than its header information. They hold no mail.
bool jam_base_unmade(const std::string& base_path);

// Base lock helpers (byte 0 of ".jhr").
bool jam_lock(JamHandle& h);
void jam_unlock(JamHandle& h, bool log_result);

}  // namespace qordep
