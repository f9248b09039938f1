#include "base/durable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/consumed.h"
#include "base/datetime.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace qordep {

namespace {

// A noted file or directory: its name, a descriptor of it when one was
// handed over (owned by the ledger's `owned`, so that the entry itself can
// be copied between batches), the file system it lies on, and the number
// of the last note of it (what a failed flush of it may have lost).
struct Noted {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    std::uint64_t seq = 0;
};

// Entries stay where they were put while their list grows, so that the
// index of a list holds views of their names: a name is stored once.
using NotedList = std::deque<Noted>;

// Descriptors handed over are kept up to this many; beyond, the file is
// opened again by name at the flush, so a long run cannot run out of them.
constexpr std::size_t kMaxHeldFds = 256;
// A run that notes this many names without a flush (one source feeding a
// great many files) waits for one.
constexpr std::size_t kMaxNoted = 4096;
// A background flush syncs a file system whole (syncfs) when it noted more
// files there than this: one call instead of one per file, which costs far
// less (measured: 60 new files 1.2 ms against 5 ms, 500 files 8 ms against
// 39 ms, a fraction of the processor time). Fewer files are synced each, so
// that the flush does not wait for what other programs wrote there.
constexpr std::size_t kFewFiles = 8;
// Background flushes start at most this often. Each one commits the file
// system's journal, which rewrites the directory and inode blocks touched
// since the last commit: one flush a packet (a flush of a 100-message
// packet takes about as long as its toss) costs far more in all than one
// for every packet of a tenth of a second.
constexpr std::chrono::milliseconds kFlushSpacing{100};

// The directory part of `path`, within it (or a literal).
std::string_view dir_view_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// Directory names are looked up by views of the noted paths.
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Where each pending name stands in its list, by a view of the name its
// entry holds. Hashed by ViewHash: with the standard hash of a view, a table
// of up to 20 names is searched name by name, which costs more with names
// as long as paths.
using NameIndex = std::unordered_map<std::string_view, std::size_t, ViewHash>;

// Whether a background flush syncs a file system whole: `files` noted
// there, and a directory of it open for syncfs.
bool syncs_whole(std::size_t files, bool fs_open) { return files > kFewFiles && fs_open; }

std::string dir_of(const std::string& path) { return std::string(dir_view_of(path)); }

// A consumed packet waiting for its flush.
struct Consumed {
    std::string path;    // its consumed name
    std::string origin;  // the name it had
    DurableMark since;
    bool keep = false;   // the verdict: true when its flush failed
    bool removed = false;  // not kept, and removed by the flusher
    int remove_error = 0;  // why that removal failed (ENOENT not counted)
};

// Removes the consumed packet `c`, its mail on the disk; the error, or 0.
int remove_consumed(const Consumed& c) {
    return ::unlink(c.path.c_str()) != 0 && errno != ENOENT ? errno : 0;
}

// A sync that failed: logged by the main thread.
struct Failure {
    std::string path;
    int error = 0;
};

// Removes the packets of `settled` that are neither kept nor removed yet,
// then puts their removal on the disk, one sync a directory. A removal that
// a power loss undid would bring the packet back after the restart although
// its mail is safe: so only the packets of the flush that is removing them
// come back then, besides those whose mail no flush had covered yet. The
// directories whose sync failed.
std::vector<Failure> remove_durably(std::vector<Consumed>& settled) {
    std::vector<std::string> dirs;
    for (Consumed& c : settled) {
        if (c.keep || c.removed) continue;
        c.remove_error = remove_consumed(c);
        c.removed = true;
        std::string dir = dir_of(c.path);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
    std::vector<Failure> failed;
    for (const std::string& dir : dirs)
        if (const int error = sync_dir(dir)) failed.push_back(Failure{dir, error});
    return failed;
}

// What one flush takes: the names noted until it began and the packets
// consumed until then.
struct Batch {
    NotedList files, dirs;
    std::vector<Consumed> consumed;
};

// The outcome of running a batch.
struct FlushResult {
    bool ok = true;
    Failure failure;
    // The entries that failed or were not reached: noted again. With a
    // failed syncfs, its file system's device.
    NotedList left_files, left_dirs;
    bool fs_failed = false;
    dev_t failed_dev = 0;
    std::uint64_t lost = 0;  // the highest note a failure may have lost
};

}  // namespace

struct DurableLedger::Impl {
    std::mutex mutex;
    std::condition_variable wake, idle;

    // Under the mutex: what is noted since the last flush began.
    NotedList files, dirs;
    NameIndex file_at, dir_at;
    std::unordered_map<dev_t, std::size_t> files_on;  // of `files`, by file system
    std::size_t held = 0;
    std::size_t noted_since_flush = 0;
    std::vector<Consumed> waiting;  // consumed, not yet in a flush
    bool fresh = false;             // one of them came since the last flush began
    std::unordered_set<std::string> live;  // every consumed name not yet settled
    std::vector<Consumed> settled;  // verdicts for the main thread to carry out
    // Packets that a flush of the run itself settled, for the flusher to
    // remove: the run does not wait for the sync of their removal.
    std::vector<Consumed> to_remove;
    std::vector<Failure> failures;  // for the main thread to log
    std::uint64_t seq = 0;          // notes so far
    std::uint64_t lost = 0;         // the highest note that a failed flush may have lost
    bool running = false;           // a batch is being flushed
    int run_waits = 0;              // the run waits to flush itself: no batch is begun
    bool stop = false;
    std::chrono::steady_clock::time_point last_start{};  // of a background flush

    // Under the mutex: the descriptors handed over or copied, by number.
    std::unordered_map<int, UniqueFd> owned;

    // The main thread's: the file system of each directory, and one open
    // directory a file system for its syncfs (numbers for the flusher,
    // owners here).
    std::unordered_map<std::string, dev_t, ViewHash, std::equal_to<>> dev_of_dir;
    std::map<dev_t, int> fs_fd;
    std::vector<UniqueFd> fs_owned;
    // Under the mutex: the file systems whose syncfs failed in this run.
    // They are synced file by file from then on: a syncfs reports an error
    // once a descriptor, so another through the same one would succeed
    // with the mail still not on the disk.
    std::set<dev_t> syncfs_failed;

    // Under the mutex: the file systems a flush may sync whole, each with
    // its open directory.
    std::map<dev_t, int> whole_fs() const {
        std::map<dev_t, int> out;
        for (const auto& [dev, fd] : fs_fd)
            if (!syncfs_failed.count(dev)) out.emplace(dev, fd);
        return out;
    }

    // The background flusher, started with the first packet consumed.
    std::unique_ptr<std::thread> flusher;
    pid_t flusher_pid = 0;  // the process it belongs to

    dev_t dev_for(std::string_view dir_view) {
        auto it = dev_of_dir.find(dir_view);
        if (it != dev_of_dir.end()) return it->second;
        const std::string dir(dir_view);
        struct stat st;
        dev_t dev = 0;
        if (::stat(dir.c_str(), &st) == 0) {
            dev = st.st_dev;
            std::lock_guard<std::mutex> lock(mutex);
            if (fs_fd.find(dev) == fs_fd.end()) {
                UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
                if (fd) {
                    fs_fd[dev] = fd.get();
                    fs_owned.push_back(std::move(fd));
                }
            }
        }
        dev_of_dir.emplace(dir, dev);
        return dev;
    }

    // Under the mutex: the pending entry of `path`, or nullptr. Every add of
    // every message comes here: the name is found through a view of it,
    // with no string built.
    Noted* pending(NotedList& list, const NameIndex& at, std::string_view path) {
        const auto it = at.find(path);
        return it == at.end() ? nullptr : &list[it->second];
    }

    // Under the mutex: a newer note of the pending entry `n`.
    void renote(Noted& n) { n.seq = ++seq; }

    // Under the mutex: notes `path` (a std::string, taken over when the
    // name is new, or a view, copied then). The new entry, without a
    // descriptor, when the name is new to the pending notes; otherwise
    // nullptr. The callers look for a pending name first, so the name comes
    // here new: its entry is put in first, to be indexed with one look-up.
    template <typename Path>
    Noted* add(NotedList& list, NameIndex& at, Path&& path, dev_t dev) {
        ++seq;
        list.push_back(Noted{std::string(std::forward<Path>(path)), -1, dev, seq});
        const auto [it, is_new] = at.try_emplace(list.back().path, list.size() - 1);
        if (!is_new) {
            list.pop_back();
            list[it->second].seq = seq;
            return nullptr;
        }
        if (&list == &files) ++files_on[dev];
        ++noted_since_flush;
        return &list.back();
    }

    // Under the mutex, after a note: wakes the flusher when the notes pile
    // up; true when the run must flush itself.
    bool piled_up() {
        if (noted_since_flush == kMaxNoted / 2) wake.notify_one();
        return noted_since_flush >= kMaxNoted;
    }

    // Under the mutex: `n` keeps `fd` open until it is flushed.
    void hold(Noted& n, UniqueFd fd) {
        if (!fd) return;
        n.fd = fd.get();
        owned.emplace(n.fd, std::move(fd));
        ++held;
    }

    // Under the mutex: whether a background flush would sync the file
    // system of `dev` whole as the pending notes stand (see sync_grouped).
    // A file noted there then needs no descriptor of its own: a foreground
    // flush, or one after a failed syncfs, opens it again by name.
    bool synced_whole(dev_t dev) const {
        auto it = files_on.find(dev);
        return it != files_on.end() &&
               syncs_whole(it->second, fs_fd.count(dev) != 0 && !syncfs_failed.count(dev));
    }

    // Under the mutex: the pending notes and the waiting packets, taken.
    Batch take() {
        Batch b;
        b.files.swap(files);
        b.dirs.swap(dirs);
        b.consumed.swap(waiting);
        fresh = false;
        file_at.clear();
        dir_at.clear();
        files_on.clear();
        held = 0;
        noted_since_flush = 0;
        return b;
    }

    // Under the mutex: the entries of a failed flush are noted again (a name
    // noted since keeps its newer entry), the verdicts are given. `last`: no
    // flush follows in the run.
    void settle(Batch& b, FlushResult& r, bool last) {
        if (!r.ok) {
            std::uint64_t l = r.lost;
            // A failed syncfs may have lost anything noted on that file
            // system until now, the notes since the batch began included.
            if (r.fs_failed) {
                syncfs_failed.insert(r.failed_dev);
                for (const Noted& n : files)
                    if (n.dev == r.failed_dev) l = std::max(l, n.seq);
                for (const Noted& n : dirs)
                    if (n.dev == r.failed_dev) l = std::max(l, n.seq);
                lost = std::max(lost, l);
                failures.push_back(r.failure);
            } else {
                failed(r.failure, l);
            }
        }
        // Descriptors of entries noted again go with them; the others are
        // closed (flushed, or noted anew meanwhile).
        std::unordered_set<int> kept;
        for (Noted& n : r.left_files)
            if (restore(files, file_at, n) && n.fd >= 0) kept.insert(n.fd);
        for (Noted& n : r.left_dirs) restore(dirs, dir_at, n);
        for (Noted& n : b.files)
            if (n.fd >= 0 && kept.count(n.fd) == 0) owned.erase(n.fd);
        // A packet whose mail a failure may have lost is kept. One whose
        // mail the failed flush did not reach waits for the next (the last
        // flush of the run keeps it).
        for (Consumed& c : b.consumed) {
            c.keep = lost > c.since.seq || (!r.ok && last);
            if (c.keep || r.ok) settled.push_back(std::move(c));
            else waiting.push_back(std::move(c));
        }
    }

    // Under the mutex: a sync of `f.path` failed, which may have lost what
    // was noted of it up to note `l`, or up to its pending note.
    void failed(const Failure& f, std::uint64_t l) {
        if (auto it = file_at.find(f.path); it != file_at.end())
            l = std::max(l, files[it->second].seq);
        else if (auto d = dir_at.find(f.path); d != dir_at.end())
            l = std::max(l, dirs[d->second].seq);
        lost = std::max(lost, l);
        failures.push_back(f);
    }

    // True when `n` is pending again (a name noted since keeps its newer entry).
    bool restore(NotedList& list, NameIndex& at, const Noted& n) {
        if (at.find(n.path) != at.end()) return false;
        if (n.fd >= 0) ++held;
        if (&list == &files) ++files_on[n.dev];
        list.push_back(n);
        at.emplace(list.back().path, list.size() - 1);
        return true;
    }

    // Under the mutex: the packets of `settled` to be removed, taken out of it.
    std::vector<Consumed> take_removable() {
        const auto first = std::stable_partition(
            settled.begin(), settled.end(), [](const Consumed& c) { return c.keep || c.removed; });
        std::vector<Consumed> out(std::make_move_iterator(first),
                                  std::make_move_iterator(settled.end()));
        settled.erase(first, settled.end());
        return out;
    }

    // Under the mutex, which it lets go meanwhile: removes the packets of
    // `gone` and syncs their removal; then they wait in `settled` for the
    // main thread to report them.
    void remove_gone(std::unique_lock<std::mutex>& lock, std::vector<Consumed> gone) {
        lock.unlock();
        const std::vector<Failure> unsynced = remove_durably(gone);
        lock.lock();
        for (const Failure& f : unsynced) failed(f, 0);
        for (Consumed& c : gone) settled.push_back(std::move(c));
    }

    void run_flusher();
    void start_flusher();
};

namespace {

bool open_failed(const Noted& n, FlushResult& r) {
    r.ok = false;
    r.failure = Failure{n.path, errno};
    r.lost = n.seq;
    return false;
}

// fsync of each entry, all writes of the files started first so that they
// go to the disk together. Stops at the first failure; what failed and what
// was not reached is left in `r`.
void sync_each(const NotedList& list, int flags, bool start_first, FlushResult& r,
               NotedList& left) {
    // Bounded, so that the descriptors open at once stay few.
    constexpr std::size_t kChunk = 256;
    for (std::size_t from = 0; from < list.size(); from += kChunk) {
        const std::size_t to = std::min(list.size(), from + kChunk);
        if (!r.ok) {
            left.insert(left.end(), list.begin() + std::ptrdiff_t(from), list.end());
            return;
        }
        std::vector<int> fds(to - from, -1);
        std::vector<UniqueFd> opened(to - from);
        std::size_t failed_at = to;
        // Names that went in the meantime (renamed or removed by this run
        // or another program) have nothing left to flush.
        for (std::size_t i = from; i < to; ++i) {
            const Noted& n = list[i];
            int fd = n.fd;
            if (fd < 0) {
                opened[i - from] = open_fd(n.path, flags);
                fd = opened[i - from].get();
                if (fd < 0) {
                    if (errno == ENOENT) continue;
                    open_failed(n, r);
                    failed_at = i;
                    break;
                }
            }
            fds[i - from] = fd;
        }
        if (r.ok && start_first)
            for (int fd : fds)
                if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        for (std::size_t i = from; r.ok && i < to; ++i) {
            const int fd = fds[i - from];
            if (fd < 0) continue;
            if (::fsync(fd) != 0 && errno != EINVAL) {
                open_failed(list[i], r);
                failed_at = i;
            }
        }
        opened.clear();
        if (!r.ok) {
            left.insert(left.end(), list.begin() + std::ptrdiff_t(failed_at), list.end());
            return;
        }
    }
}

// The contents first, then the names that point at them.
void sync_entries(const NotedList& files, const NotedList& dirs, FlushResult& r) {
    sync_each(files, O_RDONLY, true, r, r.left_files);
    if (r.ok) sync_each(dirs, O_RDONLY | O_DIRECTORY, false, r, r.left_dirs);
    else r.left_dirs.insert(r.left_dirs.end(), dirs.begin(), dirs.end());
}

// A background flush: each file system with many noted files at once, the
// others file by file.
void sync_grouped(const Batch& b, const std::map<dev_t, int>& fs_fd, FlushResult& r) {
    std::map<dev_t, std::size_t> count;
    for (const Noted& n : b.files) ++count[n.dev];
    auto whole = [&](dev_t dev) {
        auto c = count.find(dev);
        return c != count.end() && syncs_whole(c->second, fs_fd.count(dev) != 0);
    };
    NotedList files, dirs;
    for (const Noted& n : b.files)
        if (!whole(n.dev)) files.push_back(n);
    for (const Noted& n : b.dirs)
        if (!whole(n.dev)) dirs.push_back(n);
    for (const auto& [dev, n] : count) {
        if (!whole(dev)) continue;
        if (::syncfs(fs_fd.at(dev)) == 0) continue;
        r.ok = false;
        r.fs_failed = true;
        r.failed_dev = dev;
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fs_fd.at(dev));
        const int error = errno;
        const ssize_t len = ::readlink(link, target, sizeof target - 1);
        r.failure = Failure{len > 0 ? std::string(target, std::size_t(len)) : std::string("/"), error};
        for (const Noted& f : b.files)
            if (f.dev == dev) r.left_files.push_back(f);
        for (const Noted& d : b.dirs)
            if (d.dev == dev) r.left_dirs.push_back(d);
        break;
    }
    if (r.ok) sync_entries(files, dirs, r);
    else {
        // Not reached: noted again, all of them.
        for (const Noted& f : files) r.left_files.push_back(f);
        for (const Noted& d : dirs) r.left_dirs.push_back(d);
    }
}

}  // namespace

void DurableLedger::Impl::run_flusher() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // A packet that a failed flush left waiting is taken with the next
        // one consumed, not again and again at once.
        wake.wait(lock, [this] {
            return stop || (!running && run_waits == 0 && (fresh || !to_remove.empty()));
        });
        // What a flush of the run settled goes at once: a flush has covered
        // it, and the next may begin only once its removal is on the disk.
        if (!to_remove.empty() && !running && run_waits == 0) {
            running = true;
            std::vector<Consumed> gone;
            gone.swap(to_remove);
            remove_gone(lock, std::move(gone));
            running = false;
            idle.notify_all();
            continue;
        }
        if (!fresh) return;  // stopped, nothing new
        // Spaced, unless the notes pile up (a run past the bound waits
        // for a flush of its own) or the run ends.
        wake.wait_until(lock, last_start + kFlushSpacing,
                        [this] { return stop || noted_since_flush >= kMaxNoted / 2; });
        // The run may have flushed everything itself meanwhile, or be
        // waiting to: a batch begun now would only make it wait longer.
        if (running || !fresh || (run_waits && !stop)) continue;
        last_start = std::chrono::steady_clock::now();
        Batch b = take();
        running = true;
        const std::map<dev_t, int> fds = whole_fs();
        lock.unlock();
        FlushResult r;
        sync_grouped(b, fds, r);
        lock.lock();
        settle(b, r, false);
        // The packets this flush made safe to remove go here, not in the
        // toss: removing a file can wait for the disk (to discard its
        // blocks), about a millisecond a packet on an SSD mounted so; and
        // so does the sync of their removal. Before the next flush begins,
        // so that a power loss brings back at most the packets of this
        // flush and of the next.
        std::vector<Consumed> gone = take_removable();
        if (!gone.empty()) remove_gone(lock, std::move(gone));
        running = false;
        idle.notify_all();
    }
}

void DurableLedger::Impl::start_flusher() {
    if (flusher_pid == ::getpid()) return;
    // A child made by fork() has none of its parent's threads: the object
    // of the parent's is let go untouched.
    if (flusher) (void)flusher.release();
    running = false;
    // Signals stay with the main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        flusher = std::make_unique<std::thread>(&Impl::run_flusher, this);
        flusher_pid = ::getpid();
    } catch (const std::system_error&) {
        flusher_pid = 0;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

DurableLedger::DurableLedger() : impl_(std::make_unique<Impl>()) {}

DurableLedger::~DurableLedger() {
    Impl& d = *impl_;
    if (!d.flusher) return;
    if (d.flusher_pid != ::getpid()) {
        (void)d.flusher.release();  // a parent's: not ours to join
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stop = true;
    }
    d.wake.notify_all();
    d.flusher->join();
}

namespace {

// Carries out what the flushes decided: logs the failures, removes the
// consumed packets whose mail is on the disk (those of a flush of the run
// itself: the background flushes remove their own) and gives the others
// their names back. The main thread's.
void carry_out(DurableLedger::Impl& d) {
    std::vector<Failure> failures;
    std::vector<Consumed> settled;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        settled.swap(d.settled);
    }
    const std::vector<Failure> unsynced = remove_durably(settled);
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (const Failure& f : unsynced) d.failed(f, 0);
        failures.swap(d.failures);
    }
    for (const Failure& f : failures) {
        write_log(0, "error flushing `%s' to disk: %s\n", f.path.c_str(), std::strerror(f.error));
        note_write_failure();
    }
    for (const Consumed& c : settled) {
        if (!c.keep) {
            if (const int error = c.remove_error) {
                // A later run removes it.
                write_log(0, "update_pkt: error deleting pkt/?ut file `%s': %s\n", c.path.c_str(),
                          std::strerror(error));
                note_write_failure();
            }
        } else {
            write_log(0, "`%s' kept: a flush of mail taken from it failed\n", c.origin.c_str());
            note_write_failure();
            std::string back = c.origin;
            int rc = rename_noreplace(c.path, back);
            // Its name was taken meanwhile: a new one, still a packet's.
            for (int i = 0; rc != 0 && errno == EEXIST && i < 100; ++i) {
                back = dir_of(c.origin) + "/" + strprintf("%08x.pkt", new_serial());
                rc = rename_noreplace(c.path, back);
            }
            if (rc != 0)
                write_log(0, "update_pkt: error renaming `%s' back to `%s': %s\n", c.path.c_str(),
                          c.origin.c_str(), std::strerror(errno));
        }
        std::lock_guard<std::mutex> lock(d.mutex);
        d.live.erase(c.path);
    }
}

// Waits until no background flush runs. Under the lock.
void wait_idle(DurableLedger::Impl& d, std::unique_lock<std::mutex>& lock) {
    if (d.flusher_pid != ::getpid()) d.running = false;  // a child: no flusher here
    d.idle.wait(lock, [&d] { return !d.running; });
}

// A flush the run waits for: everything noted and every packet consumed.
// File by file, so that a source about to change waits only for what this
// run wrote from it; `grouped`: as a background flush, for the run's last
// flush, which covers what up to a tenth of a second of tossing wrote (an
// fsync a file made the run wait for one disk cache flush a file). The
// packets it settles are removed by the background flusher, which syncs
// their removal while the run goes on; by the run itself when `remove` or
// when no flusher runs. False on failure.
bool flush_now(DurableLedger::Impl& d, bool last, bool grouped = false, bool remove = false) {
    FlushResult r;
    bool handed = false;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        // The flush running goes on; none begins after it.
        ++d.run_waits;
        wait_idle(d, lock);
        --d.run_waits;
        remove = remove || d.flusher_pid != ::getpid();
        if (remove) {
            for (Consumed& c : d.to_remove) d.settled.push_back(std::move(c));
            d.to_remove.clear();
        }
        if (d.files.empty() && d.dirs.empty() && d.waiting.empty()) {
            lock.unlock();
            carry_out(d);
            return true;
        }
        Batch b = d.take();
        d.running = true;
        const std::map<dev_t, int> fds = grouped ? d.whole_fs() : std::map<dev_t, int>{};
        lock.unlock();
        if (grouped) sync_grouped(b, fds, r);
        else sync_entries(b.files, b.dirs, r);
        lock.lock();
        d.settle(b, r, last);
        if (!remove) {
            std::vector<Consumed> gone = d.take_removable();
            handed = !gone.empty();
            for (Consumed& c : gone) d.to_remove.push_back(std::move(c));
        }
        d.running = false;
    }
    if (handed) d.wake.notify_one();
    carry_out(d);
    return r.ok;
}

}  // namespace

void DurableLedger::note_file(std::string path, int fd) {
    Impl& d = *impl_;
    std::unique_lock<std::mutex> lock(d.mutex);
    // A file that every add writes (a message base) is most often pending
    // already: it then only gets a newer note, and its file system is not
    // looked up.
    if (Noted* entry = d.pending(d.files, d.file_at, path)) {
        d.renote(*entry);
    } else {
        lock.unlock();  // a directory new to the run is looked at on the disk
        const dev_t dev = d.dev_for(dir_view_of(path));
        lock.lock();
        const bool whole = d.synced_whole(dev);
        Noted* n = d.add(d.files, d.file_at, std::move(path), dev);
        // The caller may close its own first.
        if (n && fd >= 0 && d.held < kMaxHeldFds && !whole)
            d.hold(*n, UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3)));
    }
    const bool full = d.piled_up();
    lock.unlock();
    if (full) flush_now(d, false);
}

void DurableLedger::note_new(std::string path, UniqueFd file) {
    Impl& d = *impl_;
    const std::string_view dir = dir_view_of(path);
    std::unique_lock<std::mutex> lock(d.mutex);
    // The directory is most often pending already (an area takes one new
    // name after another): its entry knows its file system.
    Noted* dir_entry = d.pending(d.dirs, d.dir_at, dir);
    dev_t dev = dir_entry ? dir_entry->dev : 0;
    if (!dir_entry) {
        lock.unlock();  // a directory new to the run is looked at on the disk
        dev = d.dev_for(dir);
        lock.lock();
    }
    const bool whole = d.synced_whole(dev);
    // The directory first: its name is a view of `path`, which the file's
    // entry takes over. (No mark falls between the two notes, so their
    // order makes no difference.)
    if (dir_entry) d.renote(*dir_entry);
    else d.add(d.dirs, d.dir_at, dir, dev);
    Noted* n = d.add(d.files, d.file_at, std::move(path), dev);
    if (n && d.held < kMaxHeldFds && !whole) d.hold(*n, std::move(file));
    const bool full = d.piled_up();
    lock.unlock();
    if (full) flush_now(d, false);
}

void DurableLedger::note(std::vector<DurableWrite> writes) {
    for (DurableWrite& w : writes) {
        if (w.new_name) note_new(std::move(w.path), std::move(w.file));
        else note_file(std::move(w.path), w.fd);
    }
}

DurableMark DurableLedger::mark() {
    carry_out(*impl_);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return DurableMark{impl_->seq};
}

bool DurableLedger::flush() {
    // Once more when the first failed: what it left waiting is settled then.
    if (flush_now(*impl_, false, true, true)) return true;
    flush_now(*impl_, true, true, true);
    return false;
}

bool DurableLedger::flush_for_source(DurableMark since, const std::string& file, long msg) {
    const bool ok = flush_now(*impl_, false);
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        lost = impl_->lost > since.seq;
    }
    if (ok && !lost) return true;
    if (msg != 0)
        write_log(0, "message %ld of `%s' kept: a flush of mail taken from it failed\n", msg,
                  file.c_str());
    else
        write_log(0, "`%s' kept: a flush of mail taken from it failed\n", file.c_str());
    note_write_failure();
    return false;
}

bool DurableLedger::consume(DurableMark since, const std::string& path, const char* delete_error) {
    Impl& d = *impl_;
    carry_out(d);
    const std::size_t slash = path.rfind('/');
    const std::string hidden = slash == std::string::npos
                                   ? consumed_name(path)
                                   : path.substr(0, slash + 1) + consumed_name(path.substr(slash + 1));
    if (rename_noreplace(path, hidden) != 0) {
        if (errno == ENOENT) return true;
        write_log(0, delete_error, path.c_str(), std::strerror(errno));
        note_write_failure();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.live.insert(hidden);
        if (d.flusher_pid != ::getpid()) d.running = false;
        // Also when none of its mail waits for the disk: the flusher syncs
        // its removal, which the toss need not wait for.
        d.waiting.push_back(Consumed{hidden, path, since, false});
        d.fresh = true;
        d.start_flusher();
    }
    if (d.flusher_pid != ::getpid()) flush_now(d, false);  // no thread to be had
    else d.wake.notify_one();
    return true;
}

bool DurableLedger::holds(const std::string& consumed_path) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->live.count(consumed_path) != 0;
}

}  // namespace qordep
