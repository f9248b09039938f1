#include "base/durable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/process.h"
#include "base/fs.h"
#include "base/log.h"

namespace qordep {

namespace {

struct Ledger {
    std::vector<std::string> files, dirs;
    std::unordered_set<std::string> seen_files, seen_dirs;
    bool empty() const { return files.empty() && dirs.empty(); }
    std::size_t size() const { return files.size() + dirs.size(); }
    void clear() {
        files.clear();
        dirs.clear();
        seen_files.clear();
        seen_dirs.clear();
    }
};

Ledger& ledger() {
    static Ledger l;
    return l;
}

// A long run without any removal (mail created, never moved) flushes now and
// then, so that the ledger stays small.
constexpr std::size_t kMaxNoted = 4096;

void add(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
         const std::string& path) {
    if (seen.insert(path).second) list.push_back(path);
    if (ledger().size() % kMaxNoted == 0) flush_durable();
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

// Descriptors of the names in `list` that still exist; a name that went in
// the meantime (renamed or removed by this run or another program) has
// nothing left to flush.
bool open_all(const std::vector<std::string>& list, std::size_t from, std::size_t to, int flags,
              std::vector<int>& fds, std::vector<const std::string*>& names) {
    for (std::size_t i = from; i < to; ++i) {
        const int fd = open_fd(list[i], flags);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return flush_failed(list[i]);
        }
        fds.push_back(fd);
        names.push_back(&list[i]);
    }
    return true;
}

// fsync of every descriptor; the errno of each (0 when flushed). Many are
// flushed by a few threads at once: each fsync waits for the disk, and
// waits that overlap share the journal's commits.
std::vector<int> fsync_all(const std::vector<int>& fds) {
    std::vector<int> errors(fds.size(), 0);
    auto work = [&fds, &errors](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < fds.size(); i += step)
            if (::fsync(fds[i]) != 0 && errno != EINVAL) errors[i] = errno;
    };
    const std::size_t threads = std::clamp<std::size_t>(fds.size() / 4, 1, 16);
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t, threads);
    work(0, threads);
    for (std::thread& t : helpers) t.join();
    return errors;
}

bool sync_list(const std::vector<std::string>& list, int flags, bool start_first) {
    // Bounded, so that the descriptors open at once stay few.
    constexpr std::size_t kChunk = 256;
    bool ok = true;
    for (std::size_t from = 0; ok && from < list.size(); from += kChunk) {
        std::vector<int> fds;
        std::vector<const std::string*> names;
        ok = open_all(list, from, std::min(list.size(), from + kChunk), flags, fds, names);
        // All writes are started before the first wait, so that they go to
        // the disk together.
        if (ok && start_first)
            for (int fd : fds) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (ok) {
            const std::vector<int> errors = fsync_all(fds);
            for (std::size_t i = 0; ok && i < fds.size(); ++i) {
                if (errors[i] == 0) continue;
                errno = errors[i];
                ok = flush_failed(*names[i]);
            }
        }
        for (int fd : fds) ::close(fd);
    }
    return ok;
}

}  // namespace

void note_durable_file(const std::string& path) {
    add(ledger().files, ledger().seen_files, path);
}

void note_durable_new(const std::string& path) {
    Ledger& l = ledger();
    if (l.seen_files.insert(path).second) l.files.push_back(path);
    add(l.dirs, l.seen_dirs, dir_of(path));
}

bool flush_durable() {
    Ledger& l = ledger();
    if (l.empty()) return true;
    // The contents first, then the names that point at them. Only what this
    // run wrote is flushed: a flush of the whole file system would also wait
    // for whatever other programs have written.
    const bool ok = sync_list(l.files, O_RDONLY, true) &&
                    sync_list(l.dirs, O_RDONLY | O_DIRECTORY, false);
    // What failed stays noted: nothing that depends on it is removed, and
    // the next flush tries again.
    if (ok) l.clear();
    return ok;
}

}  // namespace qordep
