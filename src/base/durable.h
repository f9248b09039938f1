// Ordered durability. Mail written into a target (a new message file, a
// packet, a message base) is noted in the run's ledger; a source of such
// mail (a packet, a message, an intermediate packet) goes only once every
// target it fed is on the disk. So a power loss can cost mail only while its
// source still exists. A process that is killed loses nothing either way:
// the kernel keeps its writes.
//
// A source that is rewritten in place (a message of a base, a packet that
// keeps part of its messages) waits for a flush before it changes. A packet
// whose every message went elsewhere does not wait: it is renamed at once to
// a consumed name (base/consumed.h), which no scan takes for a packet, and
// removed once a flush that began after its last message was written has
// completed. Those flushes run in the background while the next packets are
// read: one flush covers every packet consumed since the last one began, and
// a flush starts as soon as the last one has completed and a consumed packet
// waits. A consumed packet whose flush failed gets its name back. The
// removal of a flush's packets is synced before the next flush begins: a
// power loss brings back, besides the packet being read, only the packets
// consumed since the last flush began and, until their removal is on the
// disk, that flush's own. A flush the run waits for itself leaves the
// packets to the background one, which syncs their removal without keeping
// the run waiting; the run's last flush removes the rest.
//
// The Session owns the run's ledger (DurableLedger) and hands it to the
// dispatcher, which gives it to every kind of area. An add reports what it
// wrote (DurableWrite) and the dispatcher notes it before anything else can
// ask for a source; the areas' write-backs note their own writes, and the
// transport functions are handed the ledger by their script functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace qordep {

// Where a source stands against the mail noted in the run: taken when the
// source is read, before any mail taken from it is written elsewhere.
struct DurableMark {
    std::uint64_t seq = 0;
};

// A file whose mail must reach the disk before a source of it goes: one
// written in place or appended to, or one that got its name now (then its
// directory, which holds the name, as well).
struct DurableWrite {
    std::string path;
    bool new_name = false;
    int fd = -1;    // in place: a descriptor of it that its writer keeps open, or -1
    UniqueFd file;  // a new name: its descriptor, handed over with the entry

    static DurableWrite in_place(std::string path, int fd = -1) {
        return DurableWrite{std::move(path), false, fd, UniqueFd()};
    }
    static DurableWrite named(std::string path, UniqueFd file = {}) {
        return DurableWrite{std::move(path), true, -1, std::move(file)};
    }
};

class DurableLedger {
public:
    DurableLedger();
    // Waits for a flush in progress; flushes nothing (the clean-up does).
    ~DurableLedger();
    DurableLedger(const DurableLedger&) = delete;
    DurableLedger& operator=(const DurableLedger&) = delete;

    // A file written in place or appended to. `fd`, when not -1, is an open
    // descriptor of it that the caller keeps: the flush goes through a copy
    // of it instead of opening the name again. No copy is made where the
    // pending notes already count so many files on its file system that a
    // background flush syncs that file system whole.
    void note_file(std::string path, int fd = -1);
    // A file that got its name now: the file and the directory holding it.
    // `file`, when it holds one, is a descriptor of that file handed over
    // to the ledger, which flushes through it; where note_file would make
    // no copy, it is closed at once.
    void note_new(std::string path, UniqueFd file = {});
    // Each entry as note_file or note_new, in their order; a borrowed
    // descriptor must still be open.
    void note(std::vector<DurableWrite> writes);

    DurableMark mark();

    // Makes everything noted durable, waiting for it, and settles every
    // consumed packet, their removal synced; false after logging what could
    // not be flushed. Syncs a file system whole where a background flush
    // would. Not for a source about to change: see flush_for_source.
    bool flush();

    // Before a source is removed or rewritten in place: makes everything
    // noted durable. False, after logging that the source is kept, when that
    // fails, and also when a flush failed since `since` that may have lost
    // mail noted after it: after a failed write-back the kernel reports the
    // error once and takes the pages as written, so a later flush of the
    // same files succeeds although that mail may never reach the disk. A
    // failure thus stays with every source that fed the files it lost, for
    // the rest of the run. The log names the source as `file`, or as its
    // message `msg` when that is not 0.
    bool flush_for_source(DurableMark since, const std::string& file, long msg = 0);

    // A packet whose every message was written elsewhere (or dropped): it is
    // renamed at once to its consumed name and removed once a flush covers
    // what was noted since `since`; when that flush fails it gets its name
    // back (logged as kept). False (logged with `delete_error`, which takes
    // the path and the system's error text) when it could not be renamed:
    // it then stays as it is.
    bool consume(DurableMark since, const std::string& path, const char* delete_error);

    // A consumed name of this run that the ledger still settles: not a
    // leftover of an earlier run.
    bool holds(const std::string& consumed_path);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qordep
