// Process state, reached from a signal handler, the abort path or any writer
// of mail: the lock file, fatal errors, signals, the phase of the run, the
// files a signal must not leave behind and whether a write of mail failed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qordep {

// Thrown by fatal(); caught where the abort path can run safely.
struct Fatal {};

// Prints the text on standard error (as is) and takes the abort path.
[[noreturn]] void fatal(const std::string& stderr_text);
// Takes the abort path without a message of its own.
[[noreturn]] void fatal_silent();

struct AppState {
    int lock_fd = -1;
    // A write of mail failed somewhere (already logged there): the run
    // must not end with 0.
    bool mail_write_failed = false;
};
AppState& app();

inline bool lock_held() { return app().lock_fd >= 0; }

// Called where an add, kill, write-back, index write, packet rewrite or the
// removal of a source packet failed, after logging it: the exit code becomes 2.
inline void note_write_failure() { app().mail_write_failed = true; }

// Where the process is; a fatal error while cleaning or exiting ends at once.
enum class Phase { Running, Cleaning, Exiting };
Phase phase();
void set_phase(Phase p);

// Takes the lock file; the files a dead run's lock file listed are taken
// over (run_files.h: inherited_run_files). True when a dead run's lock file
// listed files but was not the running user's own or could be written by
// others: its list was not taken over.
bool take_lock_file(const std::string& name);
// Removes our lock file (only while its name still leads to the file we
// hold) and closes it; nothing happens while no lock is held.
void release_lock_file();

// Signals only record themselves; this runs the abort path at a safe point.
// A failed write to the log is acted on the same way.
void check_signals();
void install_signal_handlers();
bool signal_pending();

// A write to the log failed (from any thread). The run ends through the
// abort path at the next safe point, with its whole clean-up, and with exit
// code 1 also when the failure came during the clean-up of a normal end.
// Log lines are best effort from then on: they are tried, and a failure
// changes nothing more.
void note_log_failure();
bool log_failed();
// A signal or a failed log write waits for the abort path.
bool abort_pending();

// Files this run made that must go with it even when a second signal, or a
// fatal error inside the clean-up, ends the process at once (the busy flags).
// The paths live in plain buffers that a signal handler can walk without the
// heap; the lock file is removed on those paths too (after them). A file
// may come with a descriptor of it that the run keeps open until the file
// goes (a busy flag holds its lock so): it is then removed only while its
// name still leads to that file, and the descriptor is closed with it.
// False when the path is too long or the table is full.
bool add_emergency_unlink(const std::string& path, int fd = -1);
bool has_emergency_unlink(const std::string& path);
// The descriptor recorded with the path, or -1.
int emergency_unlink_fd(const std::string& path);
// Forgets the path without removing the file; its descriptor is closed.
void drop_emergency_unlink(const std::string& path);
// Removes every recorded file and empties the table. Async-signal-safe.
void emergency_unlink_all();
int emergency_unlink_count();

// True when a process of that id lives (EPERM: it lives, another user's);
// never for our own id or one out of range.
bool process_alive(unsigned long pid);

// Starts the program of `argv` (an absolute path) as a child: standard
// input /dev/null, no descriptor of ours above standard error, `dir` as its
// working directory when not empty, the usual signals at their defaults and
// none blocked, and the descriptor limit the run was started with. 0 with
// `pid` set, or the error of the step that failed (the program then never
// ran, and the child is reaped).
int spawn_program(pid_t& pid, const std::vector<std::string>& argv, const std::string& dir);

}  // namespace qordep
