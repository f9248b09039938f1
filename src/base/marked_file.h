// A new file written in place under its final name, marked as unfinished
// until it is whole. The mark is the sticky bit. A process that writes
// marked files into a directory holds a shared lock on that directory (byte
// 0, through a descriptor kept open), taken before its first file there;
// the kernel drops it when the process ends. Before it creates a marked
// file, it names it in its lock file (base/run_files.h).
//
// The mark alone proves nothing: a sysop's `chmod -R a+t`, a restore that
// keeps modes or a network file system may give it to any file. So a
// listing that finds a marked file reads it as any other when it is whole
// for its kind. One that is not whole goes only when a dead run's lock file
// names it and no other process holds the directory's lock (its writer
// died: a kill); while another process holds it, the file may still be
// being written. A marked file that is neither whole nor named is left
// alone and passed over (after a power loss the name may not have reached
// the disk: the rule for short files from before the boot, base/leftovers.h,
// still applies to it). A whole file that a dead run names lost only its
// mark to the kill: the mark is taken off.
//
// This costs a writer a mode change on the open file and a write of the
// lock file (no flush) per file, less than writing an unnamed file and
// linking it in, and per directory one lock and one status call (whether
// the file system keeps the mark, and the mode the directory gives new
// files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "base/fd.h"
#include "base/fs.h"

namespace qordep {

// The directories a run writes marked files into, each with its lock held
// until the object is cleared or dropped.
class MarkedDirs {
public:
    // Takes the lock on `dir` (ending in "/") unless held already; false
    // when the file system keeps no lock there (write no marked file then).
    bool hold(const std::string& dir);
    // The descriptor that holds the lock on `dir`, or -1.
    int held(const std::string& dir) const;
    // The file system of `dir` keeps no mark: no marked file is written
    // there (and its lock goes).
    void refuse(const std::string& dir) {
        held_.erase(dir);
        refused_.insert(dir);
    }
    void clear() {
        held_.clear();
        refused_.clear();
        modes_.clear();
    }
    // The mode new files get in `dir` once the mark is off, learned from
    // the first file written there (unset until then).
    std::optional<mode_t>& new_file_mode(const std::string& dir) { return modes_[dir]; }

private:
    std::unordered_map<std::string, UniqueFd> held_;
    std::unordered_map<std::string, std::optional<mode_t>> modes_;
    std::unordered_set<std::string> refused_;
};

class MarkedFile {
public:
    enum class Result {
        Ok,
        Taken,         // the name exists
        Unsupported,   // the file system keeps no mark: nothing left
        CreateFailed,  // errno tells why; nothing left
        WriteFailed    // errno tells why; nothing left as far as possible (left_behind)
    };

    MarkedFile() = default;
    MarkedFile(const MarkedFile&) = delete;
    MarkedFile& operator=(const MarkedFile&) = delete;
    ~MarkedFile();

    // Creates `path` (which must not exist) with `mode` less the umask,
    // writes `data` and takes the mark off. The caller holds the lock on
    // the directory (MarkedDirs). `dir_mode`: the mode the directory gives
    // such a file, when known; learned here otherwise.
    Result write(const std::string& path, const std::string& data, mode_t mode,
                 std::optional<mode_t>& dir_mode);
    Result write(const std::string& path, const std::string& data, mode_t mode = 0666) {
        std::optional<mode_t> unknown;
        return write(path, data, mode, unknown);
    }
    // After Ok: the descriptor of the whole file, handed to the caller.
    UniqueFd release_fd();
    // After a failure: the unfinished file could not be taken back and
    // stays, marked.
    bool left_behind() const { return left_; }

private:
    UniqueFd fd_;
    bool left_ = false;
};

enum class MarkFound {
    None,      // no mark, or whole: a file like any other
    Removed,   // the unfinished file of a writer that died: the file is gone
    Unfinished // may still be being written, or not known as this program's
};

// Whether the open file `fd` of `size` bytes is whole for its kind.
using WholeTest = bool (*)(int fd, std::uint64_t size);

// Judges the marked files of one listing of `dir` (ending in "/"). Whether
// another process writes into the directory is asked once, after the
// listing: a writer whose file the listing saw held the lock by then.
class MarkedFileCheck {
public:
    // `ours`: the directories this process writes into (its own lock does
    // not count as another writer's), or null.
    MarkedFileCheck(std::string dir, const MarkedDirs* ours, WholeTest whole)
        : dir_(std::move(dir)), ours_(ours), whole_(whole) {}
    // Removes the file of the listing `e` when it is the unfinished file of
    // a writer that died, logged at level 0 with `who` first.
    MarkFound remove_if_writer_died(const DirEntry& e, const char* who);

private:
    enum class Writers { Unknown, None, Others };
    Writers others_writing();

    std::string dir_;
    const MarkedDirs* ours_;
    WholeTest whole_;
    Writers writers_ = Writers::Unknown;
};

// The marked file that the lock file of the dead run this run replaced
// names (run_files.h), dealt with as a listing of its directory would deal
// with it; its entry goes once that is done.
MarkFound settle_dead_runs_marked_file(const std::string& path, WholeTest whole, const char* who);

}  // namespace qordep
