#include "core/durable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/app.h"
#include "core/fs.h"
#include "core/log.h"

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
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (ok && ::fsync(fds[i]) != 0 && errno != EINVAL) ok = flush_failed(*names[i]);
            ::close(fds[i]);
        }
    }
    return ok;
}

constexpr std::size_t kFewFiles = 16;

// syncfs once on every file system that holds a noted name.
bool sync_file_systems(const Ledger& l) {
    std::vector<dev_t> done;
    for (const std::vector<std::string>* list : {&l.files, &l.dirs}) {
        for (const std::string& path : *list) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                return flush_failed(path);
            }
            if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
            const int fd = open_fd(path, O_RDONLY);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                return flush_failed(path);
            }
            const bool ok = ::syncfs(fd) == 0;
            ::close(fd);
            if (!ok) return flush_failed(path);
            done.push_back(st.st_dev);
        }
    }
    return true;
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
    // The contents first, then the names that point at them. Each fsync
    // after the first still waits for the disk's cache: past a few files one
    // flush of the whole file system costs less.
    const bool ok = l.files.size() > kFewFiles
                        ? sync_file_systems(l)
                        : sync_list(l.files, O_RDONLY, true) &&
                              sync_list(l.dirs, O_RDONLY | O_DIRECTORY, false);
    // What failed stays noted: nothing that depends on it is removed, and
    // the next flush tries again.
    if (ok) l.clear();
    return ok;
}

}  // namespace qordep
