#include "base/durable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/process.h"
#include "base/fs.h"
#include "base/log.h"

namespace qordep {

namespace {

// A noted file: its name, and a descriptor of it when one was handed over.
struct Noted {
    std::string path;
    int fd = -1;
};

// Descriptors handed over are kept up to this many; beyond, the file is
// opened again by name at the flush, so a long run cannot run out of them.
constexpr std::size_t kMaxHeldFds = 256;

struct Ledger {
    std::vector<Noted> files, dirs;
    std::unordered_set<std::string> seen_files, seen_dirs;
    std::size_t held = 0;
    // Flushes of the run that failed.
    unsigned long failed_flushes = 0;
    bool empty() const { return files.empty() && dirs.empty(); }
    std::size_t size() const { return files.size() + dirs.size(); }
    void clear() {
        for (const Noted& f : files)
            if (f.fd >= 0) ::close(f.fd);
        files.clear();
        dirs.clear();
        seen_files.clear();
        seen_dirs.clear();
        held = 0;
    }
};

Ledger& ledger() {
    static Ledger l;
    return l;
}

// A long run without any removal (mail created, never moved) flushes now and
// then, so that the ledger stays small.
constexpr std::size_t kMaxNoted = 4096;

void flush_if_full() {
    if (ledger().size() % kMaxNoted == 0) flush_durable();
}

// Notes `path` unless it is noted already: true when it is new.
bool first_note(const std::string& path) { return ledger().seen_files.insert(path).second; }

// Notes a new entry with `fd`, which the ledger owns from now on (-1: none).
void push_file(const std::string& path, int fd) {
    Ledger& l = ledger();
    if (fd >= 0) ++l.held;
    l.files.push_back(Noted{path, fd});
}

bool may_hold() { return ledger().held < kMaxHeldFds; }

void add_dir(const std::string& path) {
    Ledger& l = ledger();
    if (l.seen_dirs.insert(path).second) l.dirs.push_back(Noted{path, -1});
}

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool flush_failed(const std::string& path) {
    write_log(0, "error flushing `%s' to disk: %s\n", path.c_str(), std::strerror(errno));
    note_write_failure();
    return false;
}

// Helper threads for the fsyncs of one flush: each fsync waits for the disk,
// and waits that overlap share the journal's commits. They are started once
// and wait between flushes, so a flush per source packet creates no thread;
// and a flush waits only for the fsyncs, not for helpers that a busy machine
// has not yet run (the main thread takes their share).
class SyncPool {
public:
    static constexpr std::size_t kMaxHelpers = 31;

    // fsync of every descriptor; the errno of each (0 when flushed).
    std::vector<int> fsync_all(const std::vector<int>& fds) {
        std::vector<int> errors(fds.size(), 0);
        const std::size_t helpers = std::min(fds.size() / 2, kMaxHelpers);
        std::unique_lock<std::mutex> lock(mutex_);
        while (workers_ < helpers && start_worker()) ++workers_;
        fds_ = &fds;
        errors_ = &errors;
        next_.store(0);
        ++round_;
        lock.unlock();
        if (helpers > 0) wake_.notify_all();
        work(fds, errors);
        lock.lock();
        // Every descriptor is taken now: what is left are those in hand.
        done_.wait(lock, [this] { return active_ == 0; });
        fds_ = nullptr;
        errors_ = nullptr;
        return errors;
    }

private:
    void work(const std::vector<int>& fds, std::vector<int>& errors) {
        for (std::size_t i = next_.fetch_add(1); i < fds.size(); i = next_.fetch_add(1))
            if (::fsync(fds[i]) != 0 && errno != EINVAL) errors[i] = errno;
    }

    // `seen`: the last round before the helper was started.
    void serve(unsigned long seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this, &seen] { return round_ != seen; });
            seen = round_;
            // Woken too late: that flush is over.
            if (!fds_) continue;
            const std::vector<int>& fds = *fds_;
            std::vector<int>& errors = *errors_;
            ++active_;
            lock.unlock();
            work(fds, errors);
            lock.lock();
            if (--active_ == 0) done_.notify_one();
        }
    }

    // Signals stay with the main thread: the helpers block them all. Called
    // with the mutex held.
    bool start_worker() {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        bool ok = true;
        try {
            std::thread(&SyncPool::serve, this, round_).detach();
        } catch (const std::system_error&) {
            ok = false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::size_t workers_ = 0, active_ = 0;
    unsigned long round_ = 0;
    const std::vector<int>* fds_ = nullptr;
    std::vector<int>* errors_ = nullptr;
    std::atomic<std::size_t> next_{0};
};

std::vector<int> fsync_all(const std::vector<int>& fds) {
    // Never destroyed: its helpers wait on it until the process ends. A
    // child made by fork() has none of its parent's threads and gets a pool
    // of its own.
    static SyncPool* pool = nullptr;
    static pid_t owner = 0;
    if (!pool || owner != ::getpid()) {
        pool = new SyncPool;
        owner = ::getpid();
    }
    return pool->fsync_all(fds);
}

bool sync_list(const std::vector<Noted>& list, int flags, bool start_first) {
    // Bounded, so that the descriptors open at once stay few.
    constexpr std::size_t kChunk = 256;
    bool ok = true;
    for (std::size_t from = 0; ok && from < list.size(); from += kChunk) {
        const std::size_t to = std::min(list.size(), from + kChunk);
        std::vector<int> fds;
        std::vector<const Noted*> entries;
        // Names that went in the meantime (renamed or removed by this run
        // or another program) have nothing left to flush.
        for (std::size_t i = from; ok && i < to; ++i) {
            // A descriptor handed over, or the name opened now.
            const int fd = list[i].fd >= 0 ? list[i].fd : open_fd(list[i].path, flags).release();
            if (fd < 0) {
                if (errno != ENOENT) ok = flush_failed(list[i].path);
                continue;
            }
            fds.push_back(fd);
            entries.push_back(&list[i]);
        }
        // All writes are started before the first wait, so that they go to
        // the disk together.
        if (ok && start_first)
            for (int fd : fds) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (ok) {
            const std::vector<int> errors = fsync_all(fds);
            for (std::size_t i = 0; ok && i < fds.size(); ++i) {
                if (errors[i] == 0) continue;
                errno = errors[i];
                ok = flush_failed(entries[i]->path);
            }
        }
        // Descriptors handed over stay with the ledger until it is cleared.
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (entries[i]->fd < 0) ::close(fds[i]);
    }
    return ok;
}

}  // namespace

void note_durable_file(const std::string& path, int fd) {
    if (!first_note(path)) return;
    // A copy of the caller's descriptor: the caller may close its own first.
    push_file(path, fd >= 0 && may_hold() ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
    flush_if_full();
}

void note_durable_new(const std::string& path, int fd) {
    if (!first_note(path)) {
        if (fd >= 0) ::close(fd);
    } else {
        if (fd >= 0 && !may_hold()) {
            ::close(fd);
            fd = -1;
        }
        push_file(path, fd);
    }
    add_dir(dir_of(path));
    flush_if_full();
}

bool flush_durable() {
    Ledger& l = ledger();
    if (l.empty()) return true;
    // The contents first, then the names that point at them. Only what this
    // run wrote is flushed: a flush of the whole file system would also wait
    // for whatever other programs have written.
    const bool ok = sync_list(l.files, O_RDONLY, true) &&
                    sync_list(l.dirs, O_RDONLY | O_DIRECTORY, false);
    // What failed stays noted and the next flush tries again; the sources
    // read before stay whatever that one says (flush_for_source).
    if (ok) l.clear();
    else ++l.failed_flushes;
    return ok;
}

DurableMark durable_mark() { return DurableMark{ledger().failed_flushes}; }

bool flush_for_source(DurableMark since, const std::string& file, long msg) {
    if (flush_durable() && ledger().failed_flushes == since.failed_flushes) return true;
    if (msg != 0)
        write_log(0, "message %ld of `%s' kept: a flush of mail taken from it failed\n", msg,
                  file.c_str());
    else
        write_log(0, "`%s' kept: a flush of mail taken from it failed\n", file.c_str());
    note_write_failure();
    return false;
}

}  // namespace qordep
