// The files a run makes that must not outlive it: the hidden temporary files
// written whole before they are renamed into place, and the busy flags it
// takes. Each is listed in the run's lock file, below the process id, from
// before it is made: a temporary file until it is renamed or removed, a busy
// flag for the rest of the run. A run that finds the lock file of a dead run
// thereby knows what that run may have left, and nothing else: whatever it
// removes was listed by a run of this program.
//
// A run also names there the one marked file (base/marked_file.h) it is
// writing at the moment, overwriting the name of the one before: a marked
// file that a dead run's lock file names was that run's own and unfinished,
// while the mark alone proves neither (any file may carry the sticky bit).
// The name is written without a flush, as a marked file's data is: after a
// power loss neither may be on the disk.
//
// The lock file then reads: the process id and LF, then one line per file,
// "tmp ", "bsy " or "new ", the absolute path and LF; the marked file's line
// comes last.
#pragma once

#include <string>
#include <vector>

namespace qordep {

enum class RunFileKind { Temp, Flag, Marked };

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
// No more entries (the lock file is released). Temporary files and marked
// files of this run still listed (whose removal failed) are removed now if
// they can be. True when some could not be, or when entries of the dead
// run were not dealt with: the lock file, which names them, is then to stay
// for the next run, as after a kill.
bool stop_run_files();

// Lists a temporary file or busy flag that is about to be made. A busy flag
// is listed once per run and made durable before it is made, so that after
// a power loss the lock file still names every flag the run may have left.
// A failed write of the lock file costs the listing, logged at level 0: a
// later run cannot clean that file up (nothing while no lock file is held).
void list_run_file(RunFileKind kind, const std::string& path);
// Names `path` as the marked file about to be written, in place of the one
// named before. False when it is not named (no lock file held, or the write
// failed): then no marked file may be written there.
bool name_marked_file(const std::string& path);
// The marked file named last (name_marked_file) could not be taken back
// after a failed write: it stays named until the run ends.
void keep_marked_named(const std::string& path);
// `path`, when it is the marked file named last, is no longer this run's to
// finish (its name was another program's file, or the run removed it): its
// line goes, so that a file that comes under that name later is never taken
// for one a dead run left.
void forget_marked_file(const std::string& path);
// Whether the dead run whose lock file this run replaced named `path` as
// the marked file it was writing, and it has not been dealt with yet.
bool dead_run_named_marked(const std::string& path);
// The file is gone, renamed, or (a dead run's entry) dealt with.
void unlist_run_file(RunFileKind kind, const std::string& path);

// The entries of the dead run whose lock file this run replaced that are
// still listed (not dealt with yet).
std::vector<RunFile> inherited_run_files();

// Removes a temporary file a dead run listed, when it is still a regular
// file under a hidden temporary name: 1 removed, 0 nothing to remove, -1
// when the removal failed (errno tells why).
int remove_dead_temp_file(const std::string& path);

}  // namespace qordep
