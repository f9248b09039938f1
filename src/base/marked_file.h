// A new file written in place under its final name, marked as unfinished
// until it is whole. The mark is the sticky bit, which no program gives a
// data file. A process that writes marked files into a directory holds a
// shared lock on that directory (byte 0, through a descriptor kept open),
// taken before its first file there; the kernel drops it when the process
// ends. So a listing that finds a marked file while no other process holds
// the lock knows that the file's writer died (a kill, a power loss): the
// file is no one's any more and goes. While another process holds it, a
// marked file may still be being written and is left alone.
//
// This costs a writer a mode change on the open file per file, less than
// writing an unnamed file and linking it in, and per directory one lock and
// one status call (whether the file system keeps the mark, and the mode the
// directory gives new files).
#pragma once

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
        WriteFailed    // errno tells why; nothing left as far as possible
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

private:
    UniqueFd fd_;
};

enum class MarkFound {
    None,      // no mark: a file like any other
    Removed,   // the mark of a writer that died: the file is gone
    Unfinished // may still be being written, or not to be judged from here
};

// Judges the marked files of one listing of `dir` (ending in "/"). Whether
// another process writes into the directory is asked once, after the
// listing: a writer whose file the listing saw held the lock by then.
class MarkedFileCheck {
public:
    // `ours`: the directories this process writes into (its own lock does
    // not count as another writer's), or null.
    MarkedFileCheck(std::string dir, const MarkedDirs* ours) : dir_(std::move(dir)), ours_(ours) {}
    // Removes the file of the listing `e` when it carries the mark of a
    // writer that died, logged at level 0 with `who` first.
    MarkFound remove_if_writer_died(const DirEntry& e, const char* who);

private:
    enum class Writers { Unknown, None, Others };
    Writers others_writing();

    std::string dir_;
    const MarkedDirs* ours_;
    Writers writers_ = Writers::Unknown;
};

}  // namespace qordep
