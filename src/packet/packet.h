// Reading and writing type 2+ packets (layout in msgbase/pkt_format.h): the
// reader state of one packet, outbound packet or flow file, loading and
// checking a packet, unpacking its messages, packing a message, and
// rewriting or quarantining a packet after it was read. Used by packet areas
// (msgbase/pkt_area.h) and by the outbound readers and writers.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/status.h"
#include "message/message.h"
#include "packet/pkt_format.h"

namespace qordep {

// `pkt_area_state`. The data buffer holds the file's bytes after its header;
// [0, length) are the messages (the terminator is not counted). A message
// read last lies in [msg_start, cursor). Messages kept for the rewrite are
// collected in `kept`.
struct PktAreaState {
    std::vector<std::string> files;  // full paths found by the area scan
    int index = -1;                  // position in `files`; -1 before the first
    PktHdr hdr;
    PktMsgHdr msghdr;
    std::array<char, PKT_DATE_SIZE> date{};
    // The time of the date text `timed_date` (as fts_date_to_unix reads it),
    // found when the message was read: the message's time while `date` is
    // still that text.
    std::array<char, PKT_DATE_SIZE> timed_date{};
    std::time_t date_time = 0;
    Addr pkt_dest, pkt_orig;
    std::string from, to, subject;  // at most 35, 35, 71
    std::string cur_path;           // the file being read
    std::size_t msg_start = 0;
    std::size_t cursor = 0;
    std::string data;
    std::size_t length = 0;
    std::string kept;
    int counter = 0;        // messages read from the area so far
    bool advanced = false;  // the reader moved on to the next file by itself
    bool loaded = false;    // `data` holds the file `cur_path`
    int loaded_index = -1;  // its position in `files`
    int hdr_index = -1;     // the position of the file whose header `hdr` holds
    DurableMark loaded_at;  // taken before the file was loaded

    int count() const { return static_cast<int>(files.size()); }
    bool exhausted() const { return cursor >= length; }
    // Keeps the current message in its file as read: its raw bytes go to the
    // rewrite buffer. False when the buffer cannot grow.
    bool keep_current_raw() noexcept {
        try {
            kept.append(data, msg_start, cursor - msg_start);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // Drops the loaded file's buffers (the file itself is untouched).
    void unload();
};

enum class PktLoad {
    Ok,          // loaded; an empty packet has length 0
    Unreadable,  // could not be opened or read: the file may be sound
    Damaged      // short header, no type 2, bad length or terminator
};

// Fills the state's packet destination and origin from its header: zones
// from offsets 46 and 48; a point sender's net from the auxiliary net.
// Domains are left as they are.
void set_pkt_addrs_from_hdr(PktAreaState& st);

// Reads 58 bytes; the header is filled only when all came. Bytes read.
int read_pkt_hdr(int fd, PktHdr& hdr);
// Opens the packet and reads its header into the state (logging its
// "Opening 2+ Pkt" line); the open descriptor, or nothing (see `why`).
UniqueFd open_packet(const std::string& path, PktAreaState& st, PktLoad* why = nullptr);
// Reads the whole packet into the state and checks its length and
// terminator. The state's cursor, message start and kept part start at 0.
PktLoad read_pkt_data(const std::string& path, PktAreaState& st);
// Unpacks the message at the cursor; false when it is damaged.
bool read_pkt_msg(PktAreaState& st, TextLines& out);
// The header of an intermediate packet; nullopt (logged) on failure.
std::optional<PktHdr> read_packet_header_file(const std::string& path);

// Copies the message just unpacked into `rec` (zones 0: parsing recovers them).
// Its time is the one read_pkt_msg found for the date: TZ must not change
// between the two.
void pkt_msg_to_cur(const PktAreaState& st, MsgRec& rec);
// Fills the packed-message header, date, names and subject from a message;
// the cost stays as the state holds it.
void fill_pkt_msghdr(const MsgRec& rec, PktAreaState& st);

// A subject of a file-attach message as packed: each word keeps only its
// file name ("/", "\" and a drive colon end a directory part).
std::string attach_subject_names(const std::string& subject);
// The bytes of one packed message: fixed part, the three strings cut to 35,
// 35 and 71 characters with their zero bytes, the text and its zero byte.
// With `file_attach` the subject keeps only the file names.
std::string pack_pkt_msg(const PktAreaState& st, const TextLines& text, bool file_attach);
// Its size with a terminator behind it.
std::size_t packed_msg_size(const PktAreaState& st, const TextLines& text, bool file_attach);

// Rewrites a file after reading: for a packet the state's header, the kept
// part, the unread rest and the terminator (a flow file: kept part and
// rest only). A packet with nothing kept and nothing unread is removed, a
// flow file is rewritten empty. The new content replaces the file only when
// it was written whole. False on failure (logged, and the run ends with 2).
// With `consume` a packet with nothing left does not wait for the mail taken
// from it to reach the disk: it is consumed (base/durable.h).
// The flush and the consuming go through `ledger`, the run's.
bool rewrite_packet_file(DurableLedger& ledger, const std::string& path, const PktAreaState& st,
                         bool flow_file = false, bool consume = false);

// The length of the whole packed messages that `data` holds from `from` on:
// an intermediate packet (no terminator) whose last append was cut off
// ends in part of a message, which is not counted.
std::size_t whole_msgs_length(const std::string& data, std::size_t from);

// What the areas that read packets and outbound files (one loaded file at a
// time) share: the reader state and the write-back, kill and close of the
// current message, in terms of the two things each does its own way.
class PacketFileReader {
public:
    virtual ~PacketFileReader() = default;

protected:
    // Rewrites the loaded file from what was kept and unloads it; `who`
    // names the caller for its log lines. False when the file could not be
    // rewritten (logged; it stays as it was).
    virtual bool finish_file(const char* who) = 0;
    // Writes a changed message anew, away from its file; false on failure,
    // a status that is not ok when the run must end (logged).
    virtual Result<bool> write_changed(const Config& cfg, const MsgRec& msg,
                                       const TextLines& text) = 0;

    // The kill of the current message: it is done once the file is
    // rewritten without it, when its last message was handled. False when
    // the rewrite failed.
    bool kill_current();
    // The write-back of the current message. A changed one is written anew
    // (its failure is logged with `write_error`); an unchanged one, or one
    // that could not be written, stays in its file as read (logged with
    // `low_memo` when that fails). Once the file's last message was handled
    // the file is finished. False when the message was not written back; a
    // status that is not ok, from write_changed, leaves everything as it is.
    Result<bool> update_current(const Config& cfg, const MsgRec& msg, const TextLines& text,
                                const char* write_error, const char* low_memo);
    // An area closed with its file still loaded: the file is finished.
    void close_loaded();
    // The loaded file's packet addresses become those of the area (known
    // to the text engine from now on).
    void publish_addrs() {
        addrs_.orig = st_.pkt_orig;
        addrs_.dest = st_.pkt_dest;
        addrs_.known = true;
    }

    PktAreaState st_;
    PacketAddrs addrs_;  // as published last
};

// Renames a damaged packet or outbound file: the last extension of its name
// becomes ".bad"; when that name is taken, "<dir>/<8 hex digits>.bad". An
// existing file is never replaced. The new name, or "" when none worked.
std::string rename_bad_pkt(const std::string& path);

}  // namespace qordep
