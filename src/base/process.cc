#include "base/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/fd_limit.h"
#include "base/file_id.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/run_files.h"
#include "base/text.h"

namespace qordep {

namespace {

Phase current_phase = Phase::Running;
volatile std::sig_atomic_t pending_signal = 0;
// Set by the reader thread of the script host too.
std::atomic<bool> log_write_failed{false};
// The lock path and descriptor as plain values, so that a second signal can
// remove the lock file without touching the heap.
char lock_path_buf[4096] = {0};
int lock_fd_held = -1;

// The emergency table (see add_emergency_unlink).
constexpr int kEmergencySlots = 64;
constexpr std::size_t kEmergencyPathMax = 4096;
char emergency_paths[kEmergencySlots][kEmergencyPathMax];
int emergency_fds[kEmergencySlots];
volatile std::sig_atomic_t emergency_used[kEmergencySlots];

int find_emergency_slot(const std::string& path) {
    for (int i = 0; i < kEmergencySlots; ++i)
        if (emergency_used[i] && path == emergency_paths[i]) return i;
    return -1;
}

// Removes our lock file, but only while its name still leads to the file we
// hold: whatever else stands there now belongs to someone else.
void unlink_own_lock() {
    if (!lock_path_buf[0]) return;
    if (lock_fd_held < 0 || names_file(lock_path_buf, lock_fd_held)) ::unlink(lock_path_buf);
}

// The flags first: while the lock file stays, it names them.
void remove_lock_now() {
    emergency_unlink_all();
    unlink_own_lock();
}

extern "C" void on_signal(int sig) {
    if (pending_signal) {
        // A second signal means the user wants out now: leave no lock file.
        remove_lock_now();
        ::_exit(1);
    }
    pending_signal = sig;
}

std::string absolute(const std::string& name) {
    if (is_full_path(name)) return name;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return name;
    std::string cwd = buf;
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd + name;
}

}  // namespace

bool process_alive(unsigned long pid) {
    if (pid < 1 || pid > unsigned(INT_MAX) || pid_t(pid) == ::getpid()) return false;
    if (::kill(pid_t(pid), 0) == 0) return true;
    return errno == EPERM;
}

AppState& app() {
    static AppState state;
    return state;
}

bool add_emergency_unlink(const std::string& path, int fd) {
    if (path.size() >= kEmergencyPathMax) return false;
    for (int i = 0; i < kEmergencySlots; ++i) {
        if (emergency_used[i]) continue;
        std::memcpy(emergency_paths[i], path.c_str(), path.size() + 1);
        emergency_fds[i] = fd;
        emergency_used[i] = 1;
        return true;
    }
    return false;
}

bool has_emergency_unlink(const std::string& path) { return find_emergency_slot(path) >= 0; }

int emergency_unlink_fd(const std::string& path) {
    const int slot = find_emergency_slot(path);
    return slot >= 0 ? emergency_fds[slot] : -1;
}

void drop_emergency_unlink(const std::string& path) {
    int slot = find_emergency_slot(path);
    if (slot < 0) return;
    emergency_used[slot] = 0;
    if (emergency_fds[slot] >= 0) ::close(emergency_fds[slot]);
}

void emergency_unlink_all() {
    for (int i = 0; i < kEmergencySlots; ++i) {
        if (!emergency_used[i]) continue;
        // A file held open is removed only while its name still leads to
        // it: what stands there now is someone else's.
        const int fd = emergency_fds[i];
        if (fd < 0 || names_file(emergency_paths[i], fd)) ::unlink(emergency_paths[i]);
        if (fd >= 0) ::close(fd);
        emergency_used[i] = 0;
    }
}

int emergency_unlink_count() {
    int n = 0;
    for (int i = 0; i < kEmergencySlots; ++i) n += emergency_used[i] ? 1 : 0;
    return n;
}

Phase phase() { return current_phase; }

void set_phase(Phase p) { current_phase = p; }

void fatal(const std::string& stderr_text) {
    std::fflush(stdout);
    std::fputs(stderr_text.c_str(), stderr);
    std::fflush(stderr);
    fatal_silent();
}

void fatal_silent() {
    if (current_phase != Phase::Running) {
        // A fatal error inside the clean-up or the exit hook ends at once.
        remove_lock_now();
        std::fflush(stdout);
        ::_exit(1);
    }
    throw Fatal{};
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
}

bool signal_pending() { return pending_signal != 0; }

void note_log_failure() { log_write_failed = true; }

bool log_failed() { return log_write_failed; }

bool abort_pending() { return signal_pending() || log_failed(); }

void check_signals() {
    if (abort_pending() && current_phase == Phase::Running) fatal_silent();
}

namespace {

enum class FoundLock { None, Held, Removed, Unusable };

// Looks at a lock file that stands in the way. A run holds the advisory lock
// of its lock file for as long as it lasts, so a file whose lock can be taken
// is stale whatever process id it names: ids are reused, and a live process
// of that id may have nothing to do with us. Where the file system has no
// such locks, the recorded id decides. The files a stale one lists (what its
// run may have left) are added to `left`, when the file is the running
// user's own and nobody else may write it; else `untrusted` is set: whoever
// can write the directory a run starts in must not make it remove files.
FoundLock look_at_lock(const std::string& name, std::vector<RunFile>& left, bool& untrusted) {
    const UniqueFd file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.get();
    if (!file) {
        if (errno == ENOENT) return FoundLock::None;
        // Another user's lock that we cannot read is held, not stale.
        if (errno == EACCES) return FoundLock::Held;
        return FoundLock::Unusable;
    }
    bool stale;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int lock_errno = errno;
    // Its id, and the files its run listed (a few lines).
    std::string text;
    char buf[4096];
    for (ssize_t n; text.size() < (1u << 20) && (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    if (locked) {
        stale = true;
    } else if (lock_errno == EWOULDBLOCK) {
        stale = false;
    } else {
        unsigned long pid = 0;
        bool number = false;
        for (std::size_t i = 0; i < text.size() && is_digit(text[i]); ++i) {
            number = true;
            pid = pid * 10 + unsigned(text[i] - '0');
            if (pid > unsigned(INT_MAX)) break;
        }
        stale = !(number && process_alive(pid));
    }
    struct stat st;
    const bool own = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                     (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (stale && own)
        for (RunFile& f : parse_run_files(text)) left.push_back(std::move(f));
    else if (stale && !parse_run_files(text).empty())
        untrusted = true;
    FoundLock result = stale ? FoundLock::Removed : FoundLock::Held;
    // Remove the stale file only if it is still the one we read, so that
    // a second instance starting at the same moment keeps its fresh lock.
    // Its lock is ours until the name is gone.
    if (stale && names_file(name.c_str(), fd) && ::unlink(name.c_str()) != 0 && errno != ENOENT)
        result = FoundLock::Unusable;
    return result;
}

// Each round that does not end the search saw another run replace the lock
// file between two of our steps; this many mean something else is wrong.
constexpr int kLockRounds = 100;

}  // namespace

bool take_lock_file(const std::string& name) {
    AppState& a = app();
    // The new lock file is made complete under a temporary name, with our id
    // written and its advisory lock held, and only then put under the lock
    // name (never replacing a file there): no run can find it empty, or
    // unlocked while this run lives. It takes over the list of files a dead
    // run's lock file named, which stay listed until they are dealt with.
    std::string tmp;
    UniqueFd lfd;
    std::vector<RunFile> inherited;
    std::size_t inherited_written = 0;
    bool untrusted = false;
    long long id_line = 0, end = 0;
    auto drop_tmp = [&] {
        if (!lfd) return;
        ::unlink(tmp.c_str());
        if (names_file(name.c_str(), lfd.get())) ::unlink(name.c_str());
        lfd.reset();
    };
    const std::string cannot = "\acreateLockFile: cannot create lock file \"" + name + "\"\n";
    for (int round = 0;; ++round) {
        FoundLock found = look_at_lock(name, inherited, untrusted);
        if (found == FoundLock::Held) {
            drop_tmp();
            std::fputs("lock file found! exit...\n", stdout);
            fatal_silent();
        }
        if (found == FoundLock::Unusable || round == kLockRounds) {
            drop_tmp();
            fatal(cannot);
        }
        if (!lfd) {
            lfd = create_temp_beside(name, tmp);
            if (!lfd) fatal(cannot);
            std::string pid = strprintf("%u\n", unsigned(::getpid()));
            // A file system without advisory locks leaves the id to decide.
            bool locked = ::flock(lfd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
            if (!write_all(lfd.get(), pid) || !locked) {
                drop_tmp();
                fatal(cannot);
            }
            id_line = end = static_cast<long long>(pid.size());
        }
        if (inherited_written < inherited.size()) {
            const std::string more = format_run_files(std::vector<RunFile>(
                inherited.begin() + static_cast<long>(inherited_written), inherited.end()));
            if (!pwrite_all(lfd.get(), more, end)) {
                drop_tmp();
                fatal(cannot);
            }
            end += static_cast<long long>(more.size());
            inherited_written = inherited.size();
        }
        if (rename_noreplace(tmp, name) == 0) break;
        if (errno != EEXIST) {
            drop_tmp();
            fatal(cannot);
        }
        // Another run put its lock file there since we looked: look again.
    }
    std::string abs = absolute(name);
    std::snprintf(lock_path_buf, sizeof lock_path_buf, "%s", abs.c_str());
    // The run holds the lock file (and its lock) from here until
    // release_lock_file, or until the process ends.
    lock_fd_held = lfd.get();
    a.lock_fd = lfd.release();
    start_run_files(a.lock_fd, id_line, std::move(inherited), abs);
    return untrusted;
}

void release_lock_file() {
    AppState& a = app();
    if (a.lock_fd < 0) return;
    // The name goes first: while we hold its lock nobody else removes it.
    // It stays when it names files of this run that could not be removed.
    if (!stop_run_files()) unlink_own_lock();
    lock_path_buf[0] = 0;
    lock_fd_held = -1;
    ::close(a.lock_fd);
    a.lock_fd = -1;
}

// Starts the program of `argv` (an absolute path) as a child: standard input
// /dev/null, no descriptor of ours above standard error (the lock file,
// base files and the script host's pipe stay with us), `dir` as its
// working directory when not empty, the signals of kDefaults at their
// defaults (also when a script ignores them), none blocked, and the
// descriptor limit the run was started with (base/fd_limit.h), which no
// spawn attribute sets: hence fork and exec by hand. 0 with `pid` set, or
// the error of the step that failed (the program then never ran, and the
// child is reaped).
int spawn_program(pid_t& pid, const std::vector<std::string>& argv, const std::string& dir) {
    // Everything the child needs is made here: between fork and exec it may
    // only make system calls, as another thread can hold the allocator.
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    const char* const cwd = dir.empty() ? nullptr : dir.c_str();
    static const int kDefaults[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGQUIT, SIGPIPE, SIGCHLD};

    // The child's failure comes back through this pipe; exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // No handler of ours may run in the child before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) {
        int wfd = report[1];
        auto fail = [&wfd] {
            const int e = errno;
            (void)!::write(wfd, &e, sizeof e);
            ::_exit(127);
        };
        ::close(report[0]);
        // The report goes to descriptor 3; everything above it goes.
        if (wfd != 3) {
            if (::dup3(wfd, 3, O_CLOEXEC) != 3) fail();
            ::close(wfd);
            wfd = 3;
        }
        ::closefrom(4);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0) fail();
        if (null != 0) {
            if (::dup2(null, 0) != 0) fail();
            ::close(null);
        }
        if (cwd && ::chdir(cwd) != 0) fail();
        restore_started_fd_limit();
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa {};
            if (::sigaction(sig, nullptr, &sa) != 0) continue;  // the C library's own
            const bool listed = std::find(std::begin(kDefaults), std::end(kDefaults), sig) !=
                                std::end(kDefaults);
            // A handler of ours would be gone with exec anyway; until then
            // it must not run here.
            if (!listed && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
            struct sigaction def {};
            def.sa_handler = SIG_DFL;
            sigemptyset(&def.sa_mask);
            ::sigaction(sig, &def, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(v[0], v.data(), environ);
        fail();
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fork_error;
    }
    int error = 0;
    ssize_t n;
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof error)) return 0;  // exec closed the pipe
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) continue;
    return error;
}

}  // namespace qordep
