#include "base/run_files.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"

namespace qordep {

namespace {

constexpr const char* kTempTag = "tmp ";
constexpr const char* kFlagTag = "bsy ";

struct Listing {
    std::mutex mutex;
    int fd = -1;
    long long base = 0;  // the process id line
    long long end = 0;   // where the next entry goes
    std::vector<RunFile> entries;
    std::vector<RunFile> inherited;
    std::string cwd;       // for relative paths; the process never changes it
    std::string lock_dir;  // made durable once, with the first busy flag
    bool dir_synced = false;
};

Listing& listing() {
    static Listing l;
    return l;
}

std::string line_of(const RunFile& f) {
    return std::string(f.kind == RunFileKind::Flag ? kFlagTag : kTempTag) + f.path + "\n";
}

bool same(const RunFile& a, RunFileKind kind, const std::string& path) {
    return a.kind == kind && a.path == path;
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
    l.dir_synced = false;
    l.fd = fd;
    l.base = offset;
    l.end = offset + static_cast<long long>(format_run_files(inherited).size());
    l.entries = inherited;
    l.inherited = std::move(inherited);
}

void stop_run_files() {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    // Temporary files still listed are ours that could not be removed when
    // they were given up: one more try.
    for (const RunFile& f : l.entries)
        if (f.kind == RunFileKind::Temp) ::unlink(f.path.c_str());
    l.fd = -1;
    l.entries.clear();
    l.inherited.clear();
}

void list_run_file(RunFileKind kind, const std::string& path) {
    Listing& l = listing();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd < 0) return;
    const std::string abs = absolute(l, path);
    // A name with a line end cannot be listed; it would read as two.
    if (abs.empty() || abs[0] != '/' || abs.find('\n') != std::string::npos) return;
    if (kind == RunFileKind::Flag)
        for (const RunFile& f : l.entries)
            if (same(f, kind, abs)) return;
    RunFile f{kind, abs};
    const std::string line = line_of(f);
    if (!pwrite_all(l.fd, line, l.end)) return;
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
        // The entries behind it move up; usually there are none.
        const std::string rest(format_run_files(
            std::vector<RunFile>(l.entries.begin() + static_cast<long>(i), l.entries.end())));
        if (!rest.empty() && !pwrite_all(l.fd, rest, at)) return;
        l.end = at + static_cast<long long>(rest.size());
        if (::ftruncate(l.fd, static_cast<off_t>(l.end)) != 0) return;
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
