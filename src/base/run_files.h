// The files a run makes that must not outlive it: the hidden temporary files
// written whole before they are renamed into place, and the busy flags it
// takes. Each is listed in the run's lock file, below the process id, from
// before it is made: a temporary file until it is renamed or removed, a busy
// flag for the rest of the run. A run that finds the lock file of a dead run
// thereby knows what that run may have left, and nothing else: whatever it
// removes was listed by a run of this program.
//
// The lock file then reads: the process id and LF, then one line per file,
// "tmp " or "bsy ", the absolute path and LF.
#pragma once

#include <string>
#include <vector>

namespace qordep {

enum class RunFileKind { Temp, Flag };

struct RunFile {
    RunFileKind kind = RunFileKind::Temp;
    std::string path;  // absolute
};

// The entries of a lock file's text; its first line (the process id) and
// lines that are no entry are passed over.
std::vector<RunFile> parse_run_files(const std::string& lock_text);
// The lines of the entries, as the lock file holds them.
std::string format_run_files(const std::vector<RunFile>& files);

// From now on entries go into the lock file `lock_path`, open on `fd`,
// whose first `offset` bytes (the process id line) stay; `inherited` (the
// entries of a dead run's lock file, already written behind them) is listed
// first and is handed out by inherited_run_files().
void start_run_files(int fd, long long offset, std::vector<RunFile> inherited,
                     const std::string& lock_path);
// No more entries (the lock file is released). Temporary files still
// listed (whose removal failed) are removed now if they can be.
void stop_run_files();

// Lists a file that is about to be made. A busy flag is listed once per run
// and made durable before it is made, so that after a power loss the lock
// file still names every flag the run may have left. Best effort: a failed
// write of the lock file costs only the listing (nothing while no lock
// file is held).
void list_run_file(RunFileKind kind, const std::string& path);
// The file is gone, renamed, or (a dead run's entry) dealt with.
void unlist_run_file(RunFileKind kind, const std::string& path);

// The entries of the dead run whose lock file this run replaced.
std::vector<RunFile> inherited_run_files();

// Removes a temporary file a dead run listed, when it is still a regular
// file under a hidden temporary name: 1 removed, 0 nothing to remove, -1
// when the removal failed (errno tells why).
int remove_dead_temp_file(const std::string& path);

}  // namespace qordep
