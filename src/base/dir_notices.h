// The kernel's notices of changes to watched directories (inotify), for
// callers that keep what one listing of a directory told them and must learn
// of every entry made in it since, by this process or any other.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/fd.h"

namespace qordep {

// Whether every change to the directory open as `dir_fd` passes through this
// kernel, so that its notices miss nothing. Network and user-space file
// systems do not: another machine's changes raise no notice here.
bool notices_see_every_change(int dir_fd);

// One notice queue and its watches. A queue is made at the first watch; a
// process made by fork() does not read its parent's queue (that would take
// notices the parent needs) and starts without watches.
class DirNotices {
public:
    // What the queue says of watch `wd`: an entry `name` made or removed
    // (`mask` holds the IN_* bits). wd -1 speaks of every watch: with
    // IN_Q_OVERFLOW, notices were dropped (the watches stand); with
    // IN_IGNORED, the queue failed or was left to the parent of fork(), and
    // every watch is gone.
    using Handler = std::function<void(int wd, std::uint32_t mask, std::string_view name)>;

    // Watches the directory open as `dir_fd` itself, whatever happens to its
    // path afterwards, for the changes in `mask`; the watch number, or -1
    // when notices are not to be had for it.
    int watch(int dir_fd, std::uint32_t mask);
    void unwatch(int wd);
    // Hands every notice queued so far to `handler`. The kernel queues a
    // notice before the call that made the change returns, so afterwards the
    // caller knows of every change that completed before this call began.
    void drain(const Handler& handler);
    // Drops the queue and every watch.
    void reset();

private:
    // False (the queue dropped, the loss handed on) in a child of fork().
    bool own_process(const Handler* handler);
    void all_gone(const Handler* handler);

    UniqueFd fd_;
    int pid_ = 0;
    bool disabled_ = false;  // no queue to be had: nothing is watched
    bool loss_untold_ = false;  // the parent's queue was dropped unseen
};

}  // namespace qordep
