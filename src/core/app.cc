#include "core/app.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/macro.h"
#include "core/path.h"
#include "core/recode.h"
#include "core/text.h"

namespace qordep {

namespace {

Phase current_phase = Phase::Running;
volatile std::sig_atomic_t pending_signal = 0;
// The lock path as a plain buffer, so that a second signal can remove it
// without touching the heap.
char lock_path_buf[4096] = {0};

void remove_lock_now() {
    if (lock_path_buf[0]) ::unlink(lock_path_buf);
    if (auto remove_flags = cleanup_hooks().remove_busy_flags) remove_flags();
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

// True when the recorded process still lives (EPERM: it lives, another user's).
bool process_alive(unsigned long pid) {
    if (pid < 1 || pid > unsigned(INT_MAX) || pid_t(pid) == ::getpid()) return false;
    if (::kill(pid_t(pid), 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace

AppState& app() {
    static AppState state;
    return state;
}

CleanupHooks& cleanup_hooks() {
    static CleanupHooks hooks;
    return hooks;
}

Phase phase() { return current_phase; }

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

void check_signals() {
    if (pending_signal && current_phase == Phase::Running) fatal_silent();
}

void take_lock_file() {
    AppState& a = app();
    const std::string& name = a.lock_file;
    struct stat st_before {};
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Another user's lock that we cannot read is held, not stale.
        std::fputs("lock file found! exit...\n", stdout);
        fatal_silent();
    }
    if (fd >= 0) {
        char buf[64] = {0};
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::fstat(fd, &st_before);
        ::close(fd);
        unsigned long pid = 0;
        bool number = false;
        for (ssize_t i = 0; i < n && is_digit(buf[i]); ++i) {
            number = true;
            pid = pid * 10 + unsigned(buf[i] - '0');
            if (pid > unsigned(INT_MAX)) break;
        }
        if (number && process_alive(pid)) {
            std::fputs("lock file found! exit...\n", stdout);
            fatal_silent();
        }
        // Remove the stale file only if it is still the one we read, so that
        // a second instance starting at the same moment keeps its fresh lock.
        struct stat st_now {};
        if (::stat(name.c_str(), &st_now) == 0 && st_now.st_dev == st_before.st_dev &&
            st_now.st_ino == st_before.st_ino)
            ::unlink(name.c_str());
    }
    int lfd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lfd >= 0 && lfd <= 2) {
        int moved = ::fcntl(lfd, F_DUPFD_CLOEXEC, 3);
        ::close(lfd);
        lfd = moved;
    }
    if (lfd < 0) fatal("\acreateLockFile: cannot create lock file \"" + name + "\"\n");
    std::string abs = absolute(name);
    std::snprintf(lock_path_buf, sizeof lock_path_buf, "%s", abs.c_str());
    a.lock_path_taken = abs;
    a.lock_fd = lfd;
    std::string pid = strprintf("%u\n", unsigned(::getpid()));
    if (::write(lfd, pid.data(), pid.size()) != ssize_t(pid.size())) {
        // A lock without its id would look stale to the next run; give up.
        ::close(lfd);
        a.lock_fd = -1;
        ::unlink(lock_path_buf);
        lock_path_buf[0] = 0;
        fatal("\acreateLockFile: cannot create lock file \"" + name + "\"\n");
    }
}

void do_cleanup() {
    Phase saved = current_phase;
    current_phase = Phase::Cleaning;
    CleanupHooks& h = cleanup_hooks();
    if (h.write_back_current) h.write_back_current();
    if (h.close_area) h.close_area();
    if (h.remove_busy_flags) h.remove_busy_flags();
    if (h.free_config) h.free_config();
    free_global_vars();
    free_user_macros();
    free_recode_tables();
    log_runtime();
    AppState& a = app();
    if (a.lock_fd >= 0) {
        ::close(a.lock_fd);
        a.lock_fd = -1;
        if (!a.lock_path_taken.empty()) ::unlink(a.lock_path_taken.c_str());
        lock_path_buf[0] = 0;
    }
    current_phase = saved;
}

void final_cleanup() {
    write_log(2, "doing cleanup...\n");
    do_cleanup();
}

void abort_path() {
    CleanupHooks& h = cleanup_hooks();
    // The script host's pipe is drained first, so that a fatal message a
    // script function wrote reaches the log before "program aborted ".
    if (h.restore_stderr) h.restore_stderr();
    write_log(0, "program aborted \n");
    current_phase = Phase::Cleaning;
    final_cleanup();
    current_phase = Phase::Exiting;
    if (h.exit_hook) h.exit_hook();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace qordep
