// Busy flags: an empty file beside a node's outbound files whose existence
// tells every program that someone works on that node. Taken by exclusive
// creation. Every flag this run creates is recorded in the process's
// emergency table, and the clean-up (the abort path and a second signal
// included) removes the ones still held; a flag this run did not create is
// never removed.
#pragma once

#include <string>

namespace qordep {

struct Config;

// True while busy flags are ignored (IGNOREBSY, -b, IgnoreBsy): the outbound
// reader and writers then neither create, test nor remove them.
bool busy_flags_ignored(const Config& cfg);

// 1 when the flag was created (or flags are ignored), 0 when the node is busy
// or the flag cannot be created (the latter is logged at level 0).
int create_bsy(const Config& cfg, const std::string& flag_path);
// Removes a flag this run created (also after IgnoreBsy switched on since);
// a failure is logged at level 0. Flags of other programs are left alone.
void remove_bsy(const std::string& flag_path);
// Whether the flag file exists (isBusy tests it even while flags are ignored).
bool bsy_exists(const std::string& flag_path);

// Removes every flag this run still holds. Safe inside a signal handler.
void remove_held_busy_flags();
// How many flags this run holds now.
int held_busy_flags();

}  // namespace qordep
