// End-to-end test support: a temporary home and working directory, files
// written into them, and runs of the real binary with its exit code, standard
// output and standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qordep::test {

struct RunResult {
    int exit_code = -1;     // -1 when the process did not exit normally
    int term_signal = 0;    // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// A run of the binary that goes on while the test acts: reads its standard
// output line by line, sends it signals, then collects its end. A run still
// going when this is destroyed is killed.
class Running {
public:
    Running(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& dir);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    int pid() const { return pid_; }
    // The next line of standard output, without its LF; false at end of file
    // or when the process has ended without writing one.
    bool next_line(std::string& line);
    // Sends `sig` to the process itself.
    void kill(int sig) const;
    // Waits for the end; `out` holds all of standard output, the lines
    // already taken included. Children the run left behind may hold its
    // pipes: once the process is gone, what the pipes hold is taken and they
    // are not waited for.
    RunResult finish();

private:
    // Reaps the process if it ended, and reads what the pipes have, waiting
    // up to `wait_ms` for something to happen (only to look at the process
    // again now and then: nothing is decided by the clock).
    void pump(int wait_ms);

    int pid_ = -1;
    int fds_[2] = {-1, -1};  // standard output, standard error
    bool open_[2] = {false, false};
    bool reaped_ = false;
    int status_ = 0;
    std::size_t line_pos_ = 0;
    RunResult result_;
};

class Sandbox {
public:
    // Creates <tmp>/qordep-e2e-XXXXXX with home/ and work/ below it. The
    // environment starts as PATH, HOME, QORDEP (the home) and TZ=UTC.
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }  // ends in "/"
    const std::string& work() const { return work_; }  // ends in "/"

    // A name that is not absolute is taken under the home directory.
    std::string path(const std::string& name) const;
    // Writes bytes; parent directories are created.
    void write_file(const std::string& name, const std::string& bytes) const;
    void write_config(const std::string& text) const { write_file("qordep.cfg", text); }
    // A script file in the home directory (name given with its extension).
    void write_script(const std::string& name, const std::string& text) const {
        write_file(name, text);
    }
    void make_dir(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::string read_file(const std::string& name) const;  // "" when missing
    std::vector<std::string> list_dir(const std::string& name) const;  // sorted names

    // The log file (home/qordep.log) as bytes, and its lines with the
    // "hh:mm:ss  " prefix removed where a line has one.
    std::string log() const { return read_file("qordep.log"); }
    std::vector<std::string> log_lines() const;

    // Environment of the runs: set or replace a variable, remove one.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
    void unset_env(const std::string& name) { env_.erase(name); }

    // Runs under the fault-injection shim: the `at`th change of a file below
    // `dir` fails with ENOSPC ("enospc"), fails with every later one ("full"),
    // or ends the process with SIGKILL ("kill"); `at` 0 only counts. The
    // number of changes counted is kept in `count_file`.
    void inject_faults(const std::string& dir, long at, const std::string& mode,
                       const std::string& count_file);
    // Runs under the shim with the `at`th fsync (or fdatasync, syncfs,
    // waiting sync_file_range) of a file or directory below `dir` failing
    // with EIO and every other one succeeding at once, without syncing (as
    // the later ones do after a write-back error); `at` 0: none fails.
    void fail_sync(const std::string& dir, long at);
    void clear_faults();
    // Runs with a wall clock that reads `at` (seconds since the epoch) all
    // through the run; 0 lets it run again. Files still get the kernel's
    // times.
    void freeze_clock(long long at);

    // Runs the binary with these arguments in the working directory until it
    // ends. A hang is caught by the test runner's limit, not here: how long a
    // run takes depends on the machine.
    RunResult run(const std::vector<std::string>& args) const { return start(args).finish(); }
    // The same run, left going (see Running).
    Running start(const std::vector<std::string>& args) const;
    // A bash command line run with the same environment, in `dir` (default:
    // the working directory), until it ends.
    RunResult run_shell(const std::string& command, const std::string& dir = "") const;
    // Puts the binary on PATH as `qordep`, as an installed program is.
    void put_binary_on_path();

private:
    // LD_PRELOAD and ASAN_OPTIONS for the shims the environment asks for.
    void set_preloads();

    TempDir dir_;  // removed with everything below it when the sandbox goes
    std::string root_, home_, work_;
    std::map<std::string, std::string> env_;
};

// The line without a leading "hh:mm:ss  ".
std::string strip_time(const std::string& line);
// Splits at LF; a final LF gives no empty last element.
std::vector<std::string> split_lines(const std::string& text);
// Number of elements equal to `line`, and of lines that contain `part`.
int count_equal(const std::vector<std::string>& lines, const std::string& line);
int count_containing(const std::vector<std::string>& lines, const std::string& part);
// Index of the first element equal to `line`, or -1.
int index_of(const std::vector<std::string>& lines, const std::string& line);

// A configuration with a main address and nothing else, plus `extra` lines.
std::string minimal_config(const std::string& extra = "");

}  // namespace qordep::test
