// Files that a crash left unfinished, told from the listing of their
// directory and removed. A power loss keeps only what was flushed: a file
// that got its name shortly before it may come back empty, its name on the
// disk but not its data. Such a file is mail nobody will ever finish; left
// alone, every scan would report it and peers would read it as a message.
// Only what can be proved to be such a leftover is removed, each logged at
// level 0 with its name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/fs.h"

namespace qordep {

// The time of the machine's last boot, in seconds since the epoch; 0 when
// it cannot be told (then no file counts as older than the boot).
std::time_t boot_time();

// A regular file shorter than `min_size` bytes (the smallest sound file of
// its kind) whose last change predates the last boot: whoever wrote it
// ended with that boot, so no process can still be writing it.
bool left_by_power_loss(const DirEntry& e, std::uint64_t min_size);

// Removes the file `e` of directory `dir` (ending in "/") when it is such a
// leftover and still the file listed; true when it is gone. `who` begins
// the log line.
bool remove_power_loss_leftover(const std::string& dir, const DirEntry& e, std::uint64_t min_size,
                                const char* who);

}  // namespace qordep
