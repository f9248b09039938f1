// Fault injection for the crash-safety tests, preloaded into the binary with
// LD_PRELOAD. It counts the calls that change files below one directory
// (write, pwrite, writev, ftruncate, fchmod, rename, link, unlink and their
// *at forms)
// and, at the Nth of them, either makes it fail with ENOSPC or ends the process
// with SIGKILL before the call runs. Nothing else is touched: the log, the
// lock file and standard error stay outside the counted directory.
//
// Environment:
//   QORDEP_FAULT_DIR    absolute directory whose files are counted (required)
//   QORDEP_FAULT_AT     1-based number of the call to hit; unset or 0: count only
//   QORDEP_FAULT_MODE   "enospc" (default), "full" (the Nth and every later call
//                       fails, as on a full disk) or "kill"
//   QORDEP_FAULT_COUNT  file that always holds the number of calls counted so far
//   QORDEP_FAULT_TRACE  file that gets one line per counted call (for debugging)
//
// A write of two bytes or more that is hit first writes half of its bytes and
// returns that short count; the next counted write then fails. This is what a
// disk filling up in the middle of a write looks like to the program.
//
// Apart from those, the calls that wait for a file or directory below the
// directory to reach the disk (fsync, fdatasync, syncfs, and sync_file_range
// when it waits) can be answered here, counted on their own:
//   QORDEP_FAULT_SYNC_AT  1-based number of such a call that fails with EIO;
//                         every other one returns 0 (0: all of them). So the
//                         later ones succeed, as they do on Linux after a
//                         write-back error: the kernel reports it once and
//                         takes the pages as written. None of them syncs: a
//                         test of what the program does with the answers
//                         need not wait for the disk.
//   QORDEP_FAULT_SYNC_DELAY_MS  with QORDEP_FAULT_SYNC_AT: each such call
//                         is answered only after this many milliseconds, as
//                         on a disk that syncs slowly. Its trace line is
//                         written when it is answered: a sync in the trace
//                         before a change had ended before it.
// Unset, those calls run untouched.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

char g_dir[PATH_MAX];
std::size_t g_dir_len = 0;
long g_at = 0;
std::atomic<long> g_count{0};
enum class Mode { enospc, full, kill } g_mode = Mode::enospc;
bool g_fail_next_write = false;
int g_count_fd = -1;
int g_trace_fd = -1;
bool g_ready = false;
bool g_sync_answered = false;
long g_sync_at = 0;
long g_sync_delay_ms = 0;
std::atomic<long> g_sync_count{0};
char g_fd_path[PATH_MAX];  // the file of the last descriptor looked at, for the trace

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t raw_pwrite(int fd, const void* buf, size_t n, off_t off) {
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buf, n, off));
}

__attribute__((constructor)) void init() {
    const char* dir = getenv("QORDEP_FAULT_DIR");
    if (!dir || !*dir) return;
    if (!realpath(dir, g_dir)) std::snprintf(g_dir, sizeof g_dir, "%s", dir);
    g_dir_len = std::strlen(g_dir);
    while (g_dir_len > 1 && g_dir[g_dir_len - 1] == '/') g_dir[--g_dir_len] = '\0';
    if (const char* at = getenv("QORDEP_FAULT_AT")) g_at = std::strtol(at, nullptr, 10);
    if (const char* at = getenv("QORDEP_FAULT_SYNC_AT")) {
        g_sync_answered = true;
        g_sync_at = std::strtol(at, nullptr, 10);
    }
    if (const char* ms = getenv("QORDEP_FAULT_SYNC_DELAY_MS"))
        g_sync_delay_ms = std::strtol(ms, nullptr, 10);
    if (const char* m = getenv("QORDEP_FAULT_MODE")) {
        if (std::strcmp(m, "full") == 0) g_mode = Mode::full;
        else if (std::strcmp(m, "kill") == 0) g_mode = Mode::kill;
    }
    if (const char* c = getenv("QORDEP_FAULT_COUNT"))
        g_count_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, c,
                                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (const char* t = getenv("QORDEP_FAULT_TRACE"))
        g_trace_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, t,
                                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // Children (archivers) are not ours to break.
    unsetenv("LD_PRELOAD");
    g_ready = true;
}

bool under_dir(const char* path) {
    if (!path) return false;
    char buf[PATH_MAX];
    if (path[0] != '/') {
        if (!getcwd(buf, sizeof buf)) return false;
        std::size_t l = std::strlen(buf);
        std::snprintf(buf + l, sizeof buf - l, "/%s", path);
        path = buf;
    }
    return std::strncmp(path, g_dir, g_dir_len) == 0 &&
           (path[g_dir_len] == '/' || path[g_dir_len] == '\0');
}

bool fd_under_dir(int fd) {
    if (fd < 0 || fd == g_count_fd || fd == g_trace_fd) return false;
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    std::memcpy(g_fd_path, target, static_cast<std::size_t>(n) + 1);
    return target[0] == '/' && under_dir(target);
}

bool at_path_under_dir(int dirfd, const char* path) {
    if (!path) return false;
    if (path[0] == '/' || dirfd == AT_FDCWD) return under_dir(path);
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    std::size_t l = static_cast<std::size_t>(n);
    std::snprintf(target + l, sizeof target - l, "/%s", path);
    return under_dir(target);
}

enum class Verdict { pass, fail, half };

enum class SyncVerdict { run, succeed, fail };

// What becomes of a sync of `fd`. The flush threads sync at the same time:
// nothing here is shared but the counter and the trace.
SyncVerdict sync_verdict(const char* op, int fd) {
    if (!g_ready || !g_sync_answered || fd < 0 || fd == g_count_fd || fd == g_trace_fd)
        return SyncVerdict::run;
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return SyncVerdict::run;
    target[n] = '\0';
    if (target[0] != '/' || !under_dir(target)) return SyncVerdict::run;
    const long nth = ++g_sync_count;
    if (g_sync_delay_ms > 0) {
        timespec left{g_sync_delay_ms / 1000, g_sync_delay_ms % 1000 * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    if (g_trace_fd >= 0) {
        char line[PATH_MAX + 64];
        const int l = std::snprintf(line, sizeof line, "sync %ld %s %s\n", nth, op, target);
        syscall(SYS_write, g_trace_fd, line, static_cast<size_t>(l));
    }
    return nth == g_sync_at ? SyncVerdict::fail : SyncVerdict::succeed;
}

// The answer of a sync call: -1 with EIO, 0, or what `call` gives.
template <typename F>
int answer_sync(const char* op, int fd, F call) {
    switch (sync_verdict(op, fd)) {
    case SyncVerdict::fail: errno = EIO; return -1;
    case SyncVerdict::succeed: return 0;
    case SyncVerdict::run: break;
    }
    return call();
}

// Counts one call; tells the caller whether it runs, fails or runs halfway.
Verdict count(const char* op, const char* what, bool is_write, size_t len) {
    // The flush thread removes packets while the main thread writes.
    const long nth = ++g_count;
    if (g_count_fd >= 0) {
        // The file never goes back to a smaller number.
        static std::mutex mu;
        static long written = 0;
        std::lock_guard<std::mutex> lock(mu);
        if (nth > written) {
            char num[32];
            int l = std::snprintf(num, sizeof num, "%ld\n", nth);
            syscall(SYS_ftruncate, g_count_fd, 0);
            raw_pwrite(g_count_fd, num, static_cast<size_t>(l), 0);
            written = nth;
        }
    }
    if (g_trace_fd >= 0) {
        char line[PATH_MAX + 64];
        int l = std::snprintf(line, sizeof line, "%ld %s %s %zu\n", nth, op, what ? what : "", len);
        syscall(SYS_write, g_trace_fd, line, static_cast<size_t>(l));
    }
    if (is_write && g_fail_next_write) {
        g_fail_next_write = false;
        return Verdict::fail;
    }
    if (g_at <= 0 || nth < g_at) return Verdict::pass;
    if (nth > g_at) return g_mode == Mode::full ? Verdict::fail : Verdict::pass;
    if (g_mode == Mode::kill) {
        syscall(SYS_kill, getpid(), SIGKILL);
        _exit(137);
    }
    if (is_write && len >= 2) {
        g_fail_next_write = true;
        return Verdict::half;
    }
    return Verdict::fail;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (g_ready && fd_under_dir(fd)) {
        Verdict v = count("write", g_fd_path, true, n);
        if (v == Verdict::fail) { errno = ENOSPC; return -1; }
        if (v == Verdict::half) return next(fd, buf, n / 2);
    }
    return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (g_ready && fd_under_dir(fd)) {
        Verdict v = count("pwrite", g_fd_path, true, n);
        if (v == Verdict::fail) { errno = ENOSPC; return -1; }
        if (v == Verdict::half) return next(fd, buf, n / 2, off);
    }
    return next(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    return pwrite(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (g_ready && fd_under_dir(fd)) {
        // Never split: a failure is a failure of the whole vector.
        Verdict v = count("writev", g_fd_path, true, 0);
        if (v != Verdict::pass) { errno = ENOSPC; return -1; }
    }
    return next(fd, iov, cnt);
}

int ftruncate(int fd, off_t len) {
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    if (g_ready && fd_under_dir(fd) && count("ftruncate", g_fd_path, false, 0) != Verdict::pass) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd, len);
}

int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

// A mode change finishes a file that was marked unfinished while written.
int fchmod(int fd, mode_t mode) {
    static auto next = real<int (*)(int, mode_t)>("fchmod");
    if (g_ready && fd_under_dir(fd) && count("fchmod", g_fd_path, false, 0) != Verdict::pass) {
        errno = EIO;
        return -1;
    }
    return next(fd, mode);
}

int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    if (g_ready && (under_dir(from) || under_dir(to)) &&
        count("rename", to, false, 0) != Verdict::pass) {
        errno = ENOSPC;
        return -1;
    }
    return next(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    if (g_ready && (at_path_under_dir(fd1, from) || at_path_under_dir(fd2, to)) &&
        count("renameat", to, false, 0) != Verdict::pass) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (g_ready && (at_path_under_dir(fd1, from) || at_path_under_dir(fd2, to)) &&
        count("renameat2", to, false, 0) != Verdict::pass) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd1, from, fd2, to, flags);
}

int link(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("link");
    if (g_ready && under_dir(to) && count("link", to, false, 0) != Verdict::pass) {
        errno = ENOSPC;
        return -1;
    }
    return next(from, to);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (g_ready && at_path_under_dir(fd2, to) && count("linkat", to, false, 0) != Verdict::pass) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd1, from, fd2, to, flags);
}

int unlink(const char* path) {
    static auto next = real<int (*)(const char*)>("unlink");
    if (g_ready && under_dir(path) && count("unlink", path, false, 0) != Verdict::pass) {
        errno = EIO;
        return -1;
    }
    return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    if (g_ready && at_path_under_dir(dirfd, path) &&
        count("unlinkat", path, false, 0) != Verdict::pass) {
        errno = EIO;
        return -1;
    }
    return next(dirfd, path, flags);
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    return answer_sync("fsync", fd, [&] { return next(fd); });
}

int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    return answer_sync("fdatasync", fd, [&] { return next(fd); });
}

int syncfs(int fd) {
    static auto next = real<int (*)(int)>("syncfs");
    return answer_sync("syncfs", fd, [&] { return next(fd); });
}

// Only a call that waits reports write-back errors; one that merely starts
// the writes runs untouched.
int sync_file_range(int fd, off64_t from, off64_t n, unsigned int flags) {
    static auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (!(flags & SYNC_FILE_RANGE_WAIT_AFTER)) return next(fd, from, n, flags);
    return answer_sync("sync_file_range", fd, [&] { return next(fd, from, n, flags); });
}

}  // extern "C"
