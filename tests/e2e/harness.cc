/*
 * Gives a test its own directory tree and runs the binary there as a child process. Sandbox keeps
 * the child's environment in a map, which the fault and clock settings edit, so they affect only
 * processes started afterwards. Running forks the child and collects its output through two pipes;
 * next_line() and finish() both drive pump(), which does the reading and notices the exit. The
 * free functions at the end cut logs into lines and search them.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qordep::test {

namespace fs = std::filesystem;

// Only PATH is taken over from the test's own environment, so the user's settings cannot change a
// result. Home and work end in a slash because names are appended to them directly.
Sandbox::Sandbox() : dir_("qordep-e2e"), root_(dir_.path()) {
    home_ = dir_.mkdir("home") + "/";
    work_ = dir_.mkdir("work") + "/";
    const char* path = std::getenv("PATH");
    env_["PATH"] = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    env_["HOME"] = root_;
    env_["QORDEP"] = home_;
    env_["TZ"] = "UTC";
}

void Sandbox::inject_faults(const std::string& dir, long at, const std::string& mode,
                            const std::string& count_file) {
    env_["QORDEP_FAULT_DIR"] = dir;
    env_["QORDEP_FAULT_AT"] = std::to_string(at);
    env_["QORDEP_FAULT_MODE"] = mode;
    env_["QORDEP_FAULT_COUNT"] = count_file;
    set_preloads();
}

// The change number is 0, so no write fails and only the sync with the given number does. It is
// set after inject_faults(), which fills in the other settings.
void Sandbox::fail_sync(const std::string& dir, long at) {
    inject_faults(dir, 0, "enospc", root_ + "fault-count");
    env_["QORDEP_FAULT_SYNC_AT"] = std::to_string(at);
}

// A frozen clock survives this: set_preloads() puts its shim back on its own.
void Sandbox::clear_faults() {
    for (const char* v : {"QORDEP_FAULT_DIR", "QORDEP_FAULT_AT", "QORDEP_FAULT_MODE",
                          "QORDEP_FAULT_COUNT", "QORDEP_FAULT_TRACE", "QORDEP_FAULT_SYNC_AT",
                          "QORDEP_FAULT_SYNC_DELAY_MS"})
        env_.erase(v);
    set_preloads();
}

void Sandbox::freeze_clock(long long at) {
    if (at == 0)
        env_.erase("QORDEP_FROZEN_CLOCK");
    else
        env_["QORDEP_FROZEN_CLOCK"] = std::to_string(at);
    set_preloads();
}

// Rebuilds LD_PRELOAD from the settings present in the map, so it has to run after each change to
// them. With both shims active the value is the two paths joined by a colon.
void Sandbox::set_preloads() {
    std::string preload;
    if (env_.count("QORDEP_FAULT_DIR")) preload = QORDEP_FAULT_SHIM;
    if (env_.count("QORDEP_FROZEN_CLOCK"))
        preload += std::string(preload.empty() ? "" : ":") + QORDEP_CLOCK_SHIM;
    if (preload.empty()) {
        env_.erase("LD_PRELOAD");
        env_.erase("ASAN_OPTIONS");
        return;
    }
    env_["LD_PRELOAD"] = preload;
    // A sanitized binary wants its runtime first; the shims do not mind.
    env_["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
}

// An absolute name passes through unchanged, which lets the file helpers reach the work directory
// as well as the home.
std::string Sandbox::path(const std::string& name) const {
    if (!name.empty() && name[0] == '/') return name;
    return home_ + name;
}

void Sandbox::write_file(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

void Sandbox::make_dir(const std::string& name) const { fs::create_directories(path(name)); }

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Sandbox::exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(path(name).c_str(), &st) == 0;
}

// A missing file reads as empty, so a test that must tell the two apart also needs exists().
std::string Sandbox::read_file(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    if (!f) return std::string();
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A directory that cannot be opened gives an empty list. The names are sorted because directory
// order is unspecified.
std::vector<std::string> Sandbox::list_dir(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path(name), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Sandbox::log_lines() const {
    std::vector<std::string> lines = split_lines(log());
    for (auto& l : lines) l = strip_time(l);
    return lines;
}

Running Sandbox::start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{QORDEP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    return Running(argv, env, work_);
}

RunResult Sandbox::run_shell(const std::string& command, const std::string& dir) const {
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    return Running({"/bin/bash", "-c", command}, env, dir.empty() ? work_ : dir).finish();
}

void Sandbox::put_binary_on_path() {
    const std::string bin = dir_.mkdir("bin");
    fs::create_symlink(QORDEP_BINARY, bin + "/qordep");
    env_["PATH"] = bin + ":" + env_["PATH"];
}

Running::Running(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s,
                 const std::string& dir) {
    // The strings are copied because execve wants mutable pointers, and both arrays are built
    // before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<std::string> args = argv_s, envs = env_s;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the original descriptors at the exec; the copies made by dup2 do not
    // inherit the flag and stay open as 0, 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        // Exit code 126 means the directory could not be entered and 127 that the program could
        // not be started. _exit skips the exit handlers inherited from the test process.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed its write ends by now; with one still open, reading would not reach
    // the end of the output.
    pid_ = pid;
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
    open_[0] = open_[1] = true;
}

Running::~Running() {
    // The whole process group is killed, so children of the binary go too. Once the process is
    // reaped its number may belong to another one and must not be signalled.
    if (!reaped_) {
        ::killpg(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    for (int fd : fds_) ::close(fd);
}

void Running::kill(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
}

void Running::pump(int wait_ms) {
    // The exit is checked before polling: if the process was already gone and the poll finds
    // nothing, its output has been read completely.
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    pollfd pfd[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
        if (open_[i]) {
            pfd[n] = {fds_[i], POLLIN, 0};
            // Remembers which stream each entry belongs to: with only stderr open, entry 0 stands
            // for stream 1.
            which[n++] = i;
        }
    }
    if (n == 0) return;
    std::string* sinks[2] = {&result_.out, &result_.err};
    char buf[65536];
    const int rc = ::poll(pfd, nfds_t(n), wait_ms);
    if (rc == 0 && reaped_) {
        // The process is gone and nothing more is waiting: whoever still
        // holds the pipes is a child it left behind.
        open_[0] = open_[1] = false;
        return;
    }
    for (int j = 0; rc > 0 && j < n; ++j) {
        if (pfd[j].revents == 0) continue;
        const ssize_t got = ::read(pfd[j].fd, buf, sizeof buf);
        if (got > 0) {
            sinks[which[j]]->append(buf, std::size_t(got));
        } else if (got == 0 || errno != EINTR) {
            // End of file and read errors both close the stream for good; an interrupted read is
            // simply tried again on the next call.
            open_[which[j]] = false;
        }
    }
}

// Waits until a full line has arrived and returns false once stdout is closed, so a last line
// without a newline is not delivered. The text stays in the result, and finish() still returns it
// whole.
bool Running::next_line(std::string& line) {
    for (;;) {
        const std::size_t nl = result_.out.find('\n', line_pos_);
        if (nl != std::string::npos) {
            line = result_.out.substr(line_pos_, nl - line_pos_);
            line_pos_ = nl + 1;
            return true;
        }
        if (!open_[0]) return false;
        pump(reaped_ ? 0 : 50);
    }
}

RunResult Running::finish() {
    while (open_[0] || open_[1]) pump(reaped_ ? 0 : 50);
    // Waiting comes only after both pipes are drained, because a child blocked on a full pipe
    // would not exit.
    if (!reaped_) {
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    RunResult result = result_;
    if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.term_signal = WTERMSIG(status_);
    return result;
}

// "12:34:56  text" gives "text"; a line without such a stamp comes back unchanged.
std::string strip_time(const std::string& line) {
    // "hh:mm:ss  "
    if (line.size() >= 10 && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
        line[9] == ' ') {
        for (int i : {0, 1, 3, 4, 6, 7})
            if (line[std::size_t(i)] < '0' || line[std::size_t(i)] > '9') return line;
        return line.substr(10);
    }
    return line;
}

// A newline at the end adds no empty last line, while empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

int count_equal(const std::vector<std::string>& lines, const std::string& line) {
    return int(std::count(lines.begin(), lines.end(), line));
}

int count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

int index_of(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : int(it - lines.begin());
}

std::string minimal_config(const std::string& extra) {
    return "MAINADDRESS 2:5020/1@fidonet\n" + extra;
}

}  // namespace qordep::test
