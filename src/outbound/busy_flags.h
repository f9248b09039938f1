// Busy flags: a file beside a node's outbound files whose existence tells
// every program that someone works on that node. Taken by exclusive
// creation.
//
// A flag this program makes holds, as a mailer's does, the process id and
// LF, and then "qordep" and LF; it is on disk whole before it gets its name,
// and the run holds a lock on it for as long as it has it. So a flag of this
// program that nobody holds is one a dead run left (killed, or cut off by a
// power loss): the next run that wants the node, or that finds the dead
// run's lock file, removes it. Any other flag (a mailer's, an empty one, one
// this program cannot open for writing) is never touched.
//
// Every flag this run creates is recorded in the process's emergency table
// and listed in its lock file (run_files.h); the clean-up (the abort path
// and a second signal included) removes the ones still held:
// remove_held_busy_flags() is the one call for that.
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

// Removes the flag at `path` when it is one that a dead run of this program
// left (logged at level 1): 1 removed, 0 nothing there or not such a flag
// (left alone), -1 when the removal failed (logged at level 0).
int remove_dead_bsy(const std::string& path);

// Removes every flag this run still holds. Safe inside a signal handler.
void remove_held_busy_flags();
// How many flags this run holds now.
int held_busy_flags();

}  // namespace qordep
