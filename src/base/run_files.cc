#include "base/run_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

constexpr const char* kTempTag = "tmp ";
constexpr const char* kFlagTag = "bsy ";
constexpr const char* kMarkedTag = "new ";

struct Listing {
    std::mutex mutex;
    int fd = -1;
    long long base = 0;  // the process id line
    long long end = 0;   // where the next entry goes (the marked file's line)
    std::vector<RunFile> entries;
    // The marked file being written, whose line follows the entries; empty
    // when none is named.
    std::string marked;
    std::string marked_line;
    // This run's own marked files that a failed write left (listed).
    std::vector<std::string> kept_marked;
    std::vector<RunFile> inherited;
    std::string cwd;       // for relative paths; the process never changes it
    std::string lock_dir;  // made durable once, with the first busy flag
    std::string lock_path;
    bool dir_synced = false;
};

Listing& listing() {
    static Listing l;
    return l;
}

const char* tag_of(RunFileKind kind) {
    switch (kind) {
        case RunFileKind::Flag: return kFlagTag;
        case RunFileKind::Marked: return kMarkedTag;
        case RunFileKind::Temp: break;
    }
    return kTempTag;
}

std::string line_of(const RunFile& f) { return tag_of(f.kind) + f.path + "\n"; }

// The marked file's line is given up (its write failed, or what follows
// the entries is unsure): only the entries stay.
void drop_marked(Listing& l) {
    l.marked.clear();
    l.marked_line.clear();
    if (::ftruncate(l.fd, static_cast<off_t>(l.end)) != 0) {
        // A line left whole would name a file this run may not be writing:
        // a later run would take a marked file of that name for its own.
        pwrite_all(l.fd, std::string(1, ' '), l.end);
    }
}

bool same(const RunFile& a, RunFileKind kind, const std::string& path) {
    return a.kind == kind && a.path == path;
}

// An entry of the dead run's lock file, not dealt with yet.
bool from_dead_run(const Listing& l, const RunFile& f) {
    for (const RunFile& i : l.inherited)
        if (same(i, f.kind, f.path)) return true;
    return false;
}

// One of this run's own marked files that a failed write left.
bool kept(const Listing& l, const std::string& path) {
    for (const std::string& k : l.kept_marked)
        if (k == path) return true;
    return false;
}

std::string absolute(const Listing& l, const std::string& path) {
    if (path.empty() || path[0] == '/' || l.cwd.empty()) return path;
    return l.cwd + path;
}

}  // namespace

std::vector<RunFile> parse_run_files(const std::string& lock_text) {
    std::vector<RunFile> out;
    std::size_t pos = lock_text.find('\n');
    while (pos != std::string::npos && pos + 1 < lock_text.size()) {
        const std::size_t start = pos + 1;
        pos = lock_text.find('\n', start);
        // A line cut off by a kill is no entry.
        if (pos == std::string::npos) break;
        const std::string line = lock_text.substr(start, pos - start);
        RunFile f;
        if (line.compare(0, 4, kTempTag) == 0) f.kind = RunFileKind::Temp;
        else if (line.compare(0, 4, kFlagTag) == 0) f.kind = RunFileKind::Flag;
        else if (line.compare(0, 4, kMarkedTag) == 0) f.kind = RunFileKind::Marked;
        else continue;
        f.path = line.substr(4);
        if (f.path.size() < 2 || f.path[0] != '/' || f.path.find('\0') != std::string::npos)
            continue;
        out.push_back(std::move(f));
    }
    return out;
}

std::string format_run_files(const std::vector<RunFile>& files) {
    std::string text;
    for (const RunFile& f : files) text += line_of(f);
    return text;
}

void start_run_files(int fd, long long offset, std::vector<RunFile> inherited,
                     const std::string& lock_path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    char buf[PATH_MAX];
    l.cwd = ::getcwd(buf, sizeof buf) ? buf : "";
    if (!l.cwd.empty() && l.cwd.back() != '/') l.cwd += '/';
    const std::string abs = absolute(l, lock_path);
    l.lock_dir = abs.substr(0, abs.rfind('/') + 1);
    if (l.lock_dir.empty()) l.lock_dir = ".";
    l.lock_path = abs;
    l.dir_synced = false;
    l.marked.clear();
    l.marked_line.clear();
    l.fd = fd;
    l.base = offset;
    l.end = offset + static_cast<long long>(format_run_files(inherited).size());
    l.entries = inherited;
    l.inherited = std::move(inherited);
}

bool stop_run_files() {
    Listing& l = listing();
    std::unique_lock<std::mutex> guard(l.mutex);
    // Temporary files still listed, and marked files kept listed, are ours
    // that could not be removed when they were given up: one more try. What
    // a dead run listed and this run did not deal with stays listed.
    std::vector<std::string> left, carried;
    // The marked file named last is whole or gone by now (else it was kept
    // as an entry): a lock file that stays names it no more.
    if (l.fd >= 0 && !l.marked.empty()) drop_marked(l);
    for (const RunFile& f : l.entries) {
        if (from_dead_run(l, f)) {
            carried.push_back(f.path);
            continue;
        }
        if (f.kind == RunFileKind::Flag) continue;
        struct stat st;
        // A marked file only while it is still one (unfinished).
        if (f.kind == RunFileKind::Marked &&
            (!kept(l, f.path) || ::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
             !(st.st_mode & S_ISVTX)))
            continue;
        if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) left.push_back(f.path);
    }
    const std::string lock = l.lock_path;
    l.fd = -1;
    l.entries.clear();
    l.inherited.clear();
    l.marked.clear();
    l.marked_line.clear();
    l.kept_marked.clear();
    guard.unlock();
    for (const std::string& path : left)
        write_log(0, "error removing `%s': the lock file `%s' stays, for the next run to remove it\n",
                  path.c_str(), lock.c_str());
    for (const std::string& path : carried)
        write_log(0, "`%s', listed by the lock file of a dead run, is not dealt with: the lock "
                     "file `%s' stays, for the next run\n",
                  path.c_str(), lock.c_str());
    return !left.empty() || !carried.empty();
}

void list_run_file(RunFileKind kind, const std::string& path) {
    Listing& l = listing();
    std::unique_lock<std::mutex> guard(l.mutex);
    if (l.fd < 0) return;
    const std::string abs = absolute(l, path);
    // A name with a line end cannot be listed; it would read as two.
    if (abs.empty() || abs[0] != '/' || abs.find('\n') != std::string::npos) {
        const std::string lock = l.lock_path;
        guard.unlock();
        write_log(0, "error listing `%s' in the lock file `%s': %s\n", path.c_str(), lock.c_str(),
                  "a line end in the name");
        return;
    }
    if (kind == RunFileKind::Flag)
        for (const RunFile& f : l.entries)
            if (same(f, kind, abs)) return;
    RunFile f{kind, abs};
    const std::string line = line_of(f);
    // In front of the marked file's line, which moves behind it.
    if (!pwrite_all(l.fd, line + l.marked_line, l.end)) {
        const int err = errno;
        // What stands behind the entries is unsure now: the marked file's
        // line is written anew, or given up.
        const std::string marked_line = l.marked_line;
        drop_marked(l);
        if (!marked_line.empty() && pwrite_all(l.fd, marked_line, l.end)) {
            l.marked_line = marked_line;
            l.marked = marked_line.substr(4, marked_line.size() - 5);
        }
        const std::string lock = l.lock_path;
        guard.unlock();
        write_log(0,
                  kind == RunFileKind::Flag
                      ? "error listing busy flag `%s' in the lock file `%s': %s; after a crash "
                        "only a run that wants its node removes it\n"
                      : "error listing temporary file `%s' in the lock file `%s': %s; after a "
                        "crash no later run removes it\n",
                  abs.c_str(), lock.c_str(), std::strerror(err));
        return;
    }
    l.end += static_cast<long long>(line.size());
    l.entries.push_back(std::move(f));
    if (kind != RunFileKind::Flag) return;
    // A flag on disk must be named by the lock file on disk.
    ::fsync(l.fd);
    if (!l.dir_synced) {
        (void)sync_dir(l.lock_dir);
        l.dir_synced = true;
    }
}

bool name_marked_file(const std::string& path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd < 0) return false;
    const std::string abs = absolute(l, path);
    if (abs.empty() || abs[0] != '/' || abs.find('\n') != std::string::npos) return false;
    if (abs == l.marked) return true;
    const std::string line = tag_of(RunFileKind::Marked) + abs + "\n";
    // Overwritten in place. A shorter line cuts the old one first: a kill
    // in between leaves a line without its end, which names nothing.
    if (line.size() < l.marked_line.size() &&
        ::ftruncate(l.fd, static_cast<off_t>(l.end + static_cast<long long>(line.size()))) != 0) {
        drop_marked(l);
        return false;
    }
    if (!pwrite_all(l.fd, line, l.end)) {
        drop_marked(l);
        return false;
    }
    l.marked = abs;
    l.marked_line = line;
    return true;
}

void keep_marked_named(const std::string& path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd < 0 || absolute(l, path) != l.marked) return;
    // Its line becomes an entry where it stands, and the next marked
    // file's line goes behind it.
    l.end += static_cast<long long>(l.marked_line.size());
    l.entries.push_back({RunFileKind::Marked, l.marked});
    l.kept_marked.push_back(l.marked);
    l.marked.clear();
    l.marked_line.clear();
}

void forget_marked_file(const std::string& path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd >= 0 && !l.marked.empty() && absolute(l, path) == l.marked) drop_marked(l);
}

bool dead_run_named_marked(const std::string& path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    for (const RunFile& f : l.entries)
        if (same(f, RunFileKind::Marked, path)) return !kept(l, path);
    return false;
}

void unlist_run_file(RunFileKind kind, const std::string& path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd < 0) return;
    const std::string abs = absolute(l, path);
    long long at = l.base;
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
        if (!same(l.entries[i], kind, abs)) {
            at += static_cast<long long>(line_of(l.entries[i]).size());
            continue;
        }
        l.entries.erase(l.entries.begin() + static_cast<long>(i));
        for (auto it = l.inherited.begin(); it != l.inherited.end(); ++it)
            if (same(*it, kind, abs)) {
                l.inherited.erase(it);
                break;
            }
        // The entries behind it move up, with the marked file's line;
        // usually there are none.
        const std::string rest(format_run_files(std::vector<RunFile>(
            l.entries.begin() + static_cast<long>(i), l.entries.end())));
        if (!(rest + l.marked_line).empty() && !pwrite_all(l.fd, rest + l.marked_line, at)) return;
        l.end = at + static_cast<long long>(rest.size());
        if (::ftruncate(l.fd, static_cast<off_t>(l.end + static_cast<long long>(
                                                            l.marked_line.size()))) != 0)
            return;
        return;
    }
}

std::vector<RunFile> inherited_run_files() {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    return l.inherited;
}

int remove_dead_temp_file(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // Only the hidden names this program writes under: ".<name>.XXXXXX".
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return 0;
    for (std::size_t i = name.size() - 6; i < name.size(); ++i)
        if (!is_digit(name[i]) && !(name[i] >= 'a' && name[i] <= 'z') &&
            !(name[i] >= 'A' && name[i] <= 'Z'))
            return 0;
    return ::unlink(path.c_str()) == 0 ? 1 : -1;
}

}  // namespace qordep
