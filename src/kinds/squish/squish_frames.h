// The frames of a Squish ".sqd": the writers' lock on byte 0, the base
// header and the frame headers read, checked and written, the message bytes
// of a frame, and a frame that a writer left half written. A step that fails
// sets `error`; one that succeeds leaves it, or sets it to what it met on the
// way.
#pragma once

#include <cstdint>
#include <string>

#include "base/file_id.h"
#include "base/fs.h"
#include "base/log.h"
#include "kinds/squish/squish_error.h"
#include "kinds/squish/squish_format.h"

namespace qordep {

struct SquishFreeHints;

inline constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;

// Offsets and lengths as the log lines print them.
inline unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

// Lock of byte 0 of the .sqd, held while a frame chain is being changed.
class SqdLock {
public:
    SqdLock(int& error, int fd, int fail_level) : fd_(fd) {
        if (lock_region(fd_, 0, 1) != 0) {
            write_log(fail_level, "error locking sqd file\n");
            error = SQE_LOCKED;
            return;
        }
        locked_ = true;
        write_log(3, "sqd file locked OK\n");
    }
    ~SqdLock() { release(); }
    SqdLock(const SqdLock&) = delete;
    SqdLock& operator=(const SqdLock&) = delete;
    bool locked() const { return locked_; }
    void release() {
        if (locked_) unlock_region(fd_, 0, 1);
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

// The same lock, waited for: taken where giving up would leave the files
// disagreeing (rebuilding a base, taking killed records out of the index).
// Other writers hold it only while they write one message.
bool wait_sqd_lock(int& error, int fd);

// Whether the room of a frame lies inside the file, and for a message frame
// whether its used bytes fit the room and hold at least the XMSG and the
// control information.
bool frame_fits(const SqHdr& h, std::uint32_t offset, std::int64_t file_len, bool message);

// A frame header as it lies in the file, without any check.
bool peek_SQHDR(int sqd, std::uint32_t offset, SqHdr& hdr);

// The unique number and the to name stored in the XMSG of a frame.
bool peek_xmsg(int sqd, std::uint32_t frame, XMsg& x);

// Whether an offset that the base header names lies past the end of the
// .sqd (0 names nothing).
bool past_end(std::uint32_t offset, std::uint64_t file_len);

bool header_past_end(const SqBase& base, std::uint64_t file_len);

// Whether an XMSG carries the message's unique number (older writers leave
// the field 0 and the bit clear; only the index has the number then).
bool has_umsgid(const XMsg& x);

// The base header; `sqd_id`, when known, spares asking which file `sqd` is
// (for the hints).
bool read_sqbase(int& error, int sqd, SqBase& base, SquishFreeHints& hints,
                 const FileId* sqd_id = nullptr);

bool update_sqbase(int& error, int sqd, const SqBase& base, SquishFreeHints& hints,
                   const FileId* sqd_id = nullptr);

bool read_frame_header(int& error, int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr);
// The same where the length of the .sqd is known.
bool read_frame_header(int& error, int sqd, std::uint32_t offset, int expected_type, SqHdr& hdr,
                       std::int64_t sqd_len);

bool write_frame_header(int& error, int sqd, std::uint32_t offset, const SqHdr& hdr);

// Writes the message bytes of a frame: XMSG, control information with its
// NUL, text with its NUL. `what` names the caller in the log lines.
bool write_message(int& error, int sqd, std::uint32_t frame, const XMsg& x, const std::string& ctrl,
                   const std::string& body, const char* what, bool text_on_stdout = false);

// Writes a new frame whole in one write: its header (marked as being
// written), then the message bytes as write_message lays them out. A failure
// is logged as the part it stopped in.
bool write_new_frame(int& error, int sqd, std::uint32_t frame, const SqHdr& hdr, const XMsg& x,
                     const std::string& ctrl, const std::string& body, const char* what);

// The room a message needs: XMSG, control information and text, each of the
// two strings with its NUL. False when it cannot be stored in a frame.
bool message_need(int& error, const std::string& ctrl, const std::string& body,
                  std::uint32_t& need);

// A frame whose header still says it is being written, while no writer
// holds the lock: its writer ended halfway. The lengths are taken again
// from the NULs that end the control information and the text, and the
// frame is a message frame again (what it holds is the old or the new
// message, or the new one over the end of the old).
bool close_left_frame(int& error, int sqd, std::uint32_t frame, SqHdr hdr);

// A frame still marked as being written while nobody holds the writers'
// lock was left by a writer that ended halfway: it is closed again so that
// the base stays readable (a live writer holds the lock, and then the frame
// is reported locked as before).
bool reopen_left_frame(int& error, int sqd, std::uint32_t frame, SqHdr& hdr);

}  // namespace qordep
