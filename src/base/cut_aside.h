// What a mend cuts from a message base is kept first in a file beside the
// base, "<base>.cut". The mends cut what points past the end of a base's
// files, which our own adds leave only when a power loss took their newest
// writes (their sources still hold that mail). Another program's mail can
// look the same: a header whose subfield length its writer got wrong, an
// index record written before the frame it names. Those bytes may be the
// only copy of a message, so they go into the side file, durable, before
// the base is cut.
//
// The side file only grows. Each piece is a line, its bytes, and a newline:
//
//   qordep cut 2024-05-01 12:34:56 +0200 what=headers offset=1300 length=276 file=msg/j.jhr
//   <the 276 bytes>
//
// The time is when the mend ran (local time and zone); `offset` (where the
// bytes lay in that file) and `length` are decimal; `what` is one word; the
// base file runs to the end of the line, as the run named it. A JAM and a
// Squish base of one name share the side file: each piece names its file.
// Pieces of one mend follow each other; one that a full disk cut short is
// taken back where that can be done, else the next line that begins with
// "qordep cut " starts the next piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"

namespace qordep {

// The side file of a base (its path without extension): "<base>.cut", or
// an existing case variant of it.
std::string cut_aside_path(const std::string& base_path);

// The pieces of one mend, appended under a lock on the side file (a mend
// of the base of the same name but the other kind may append at the same
// time). Nothing is opened until the first piece.
class CutAside {
public:
    explicit CutAside(std::string base_path);
    // Pieces added but not kept are taken back (as far as the file can be
    // cut back).
    ~CutAside();
    CutAside(const CutAside&) = delete;
    CutAside& operator=(const CutAside&) = delete;

    // Copies the `length` bytes at `offset` of `fd` (the base file named
    // `file`) into the side file behind a line that calls them `what`.
    // False (errno set) when the side file cannot be opened or written, or
    // the bytes read.
    bool add(int fd, const std::string& file, std::int64_t offset, std::int64_t length,
             const char* what);
    // Makes the pieces durable: the side file synced, then the directory
    // that holds its name. The base may be cut only after this returned
    // true. False (errno set) otherwise; the pieces are then taken back.
    bool keep();

    bool empty() const { return pieces_ == 0; }
    const std::string& path() const { return path_; }
    // Where the pieces of this mend begin in the side file.
    std::int64_t start() const { return start_; }

private:
    bool open();
    void take_back();

    std::string base_path_, path_, stamp_;
    UniqueFd fd_;
    std::int64_t start_ = 0, end_ = 0;
    std::size_t pieces_ = 0;
    bool failed_ = false;
};

}  // namespace qordep
