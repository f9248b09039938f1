// Process state: home directory, counters, the lock file, fatal errors and
// the abort path, signals and the clean-up.
#pragma once

#include <string>

namespace qordep {

// Thrown by fatal(); caught where the abort path can run safely.
struct Fatal {};

// Prints the text on standard error (as is) and takes the abort path.
[[noreturn]] void fatal(const std::string& stderr_text);
// Takes the abort path without a message of its own.
[[noreturn]] void fatal_silent();

struct AppState {
    std::string home;             // QordePath: empty or ending in "/"
    std::string config_name = "qordep.cfg";
    std::string lock_file = "qordep.bsy";
    int lock_fd = -1;
    long start_time = 0;
    int msgs_read = 0;
    int msgs_written = 0;
    std::string tz_message;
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

void take_lock_file();
void final_cleanup();
void do_cleanup();
// Abort path: "program aborted ", clean-up, exit hook, exit(1).
[[noreturn]] void abort_path();

// Signals only record themselves; this runs the abort path at a safe point.
void check_signals();
void install_signal_handlers();
bool signal_pending();

// Hooks that later subsystems fill in, so that the clean-up can reach them
// without the core depending on every subsystem.
struct CleanupHooks {
    void (*write_back_current)() = nullptr;  // clean-up step 1
    void (*close_area)() = nullptr;          // clean-up step 2
    // Removes the busy flags this run still holds; must be safe inside a
    // signal handler (a second signal ends the run at once).
    void (*remove_busy_flags)() = nullptr;
    void (*free_config)() = nullptr;         // steps 3 to 9
    void (*restore_stderr)() = nullptr;      // before the abort path logs
    void (*exit_hook)() = nullptr;           // after the clean-up
};
CleanupHooks& cleanup_hooks();

}  // namespace qordep
