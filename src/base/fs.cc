#include "base/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/datetime.h"
#include "base/dir_names.h"
#include "base/path.h"
#include "base/run_files.h"
#include "base/text.h"

namespace qordep {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The directory a name lives in and the prefix that rebuilds paths in it:
// "." with no prefix for a bare name, "/" for names right under the root.
void split_dir(const std::string& path, std::string& dir, std::string& prefix, std::string& last) {
    std::size_t p = path.rfind('/');
    if (p == std::string::npos) {
        dir = ".";
        prefix.clear();
        last = path;
        return;
    }
    prefix = path.substr(0, p + 1);
    dir = p == 0 ? std::string("/") : path.substr(0, p);
    last = path.substr(p + 1);
}

bool read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Random letters for temporary names; seeded once per process.
char random_name_char() {
    static const char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 rng = [] {
        std::random_device rd;
        return std::mt19937_64((std::uint64_t(rd()) << 32) ^ rd() ^ std::uint64_t(::getpid()));
    }();
    return kChars[rng() % (sizeof kChars - 1)];
}

// A temporary file that is gone or has its real name now: the lock file no
// longer lists it.
void temp_done(const std::string& tmp_name) {
    const int saved = errno;
    unlist_run_file(RunFileKind::Temp, tmp_name);
    errno = saved;
}

// Removes a temporary file that is not wanted any more; one that cannot be
// removed stays listed, for the end of the run or the next run to remove.
void drop_temp(const std::string& tmp_name) {
    const int saved = errno;
    if (::unlink(tmp_name.c_str()) == 0 || errno == ENOENT) unlist_run_file(RunFileKind::Temp, tmp_name);
    errno = saved;
}

// Creates a new file under the hidden temporary name of `path` with `mode`,
// which the umask restricts as for any file this process creates. The name
// is listed in the lock file before the file exists (run_files.h), so that
// a run that finds this one dead removes it; the caller calls temp_done()
// once the name is gone.
UniqueFd create_temp_with_mode(const std::string& path, mode_t mode, std::string& tmp_name) {
    std::string dir, prefix, last;
    split_dir(path, dir, prefix, last);
    const std::string stem = prefix + "." + last + ".";
    for (int tries = 0; tries < 100; ++tries) {
        tmp_name = stem;
        for (int i = 0; i < 6; ++i) tmp_name += random_name_char();
        list_run_file(RunFileKind::Temp, tmp_name);
        UniqueFd fd = open_fd(tmp_name, O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd) return fd;
        temp_done(tmp_name);
        if (errno != EEXIST) return fd;
    }
    return UniqueFd();
}

// `cmd` F_OFD_SETLK, or F_OFD_GETLK (which leaves the type of a lock in
// the way, or F_UNLCK, in `type`).
int lock_op(int fd, int cmd, short& type, std::int64_t offset, std::int64_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required for open-file-description locks
    const int r = fcntl(fd, cmd, &fl);
    type = fl.l_type;
    return r == 0 ? 0 : -1;
}

int lock_op(int fd, short type, std::int64_t offset, std::int64_t length) {
    return lock_op(fd, F_OFD_SETLK, type, offset, length);
}

}  // namespace

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::optional<struct timespec> time_written(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    const bool ahead = st.st_mtim.tv_sec > st.st_ctim.tv_sec ||
                       (st.st_mtim.tv_sec == st.st_ctim.tv_sec &&
                        st.st_mtim.tv_nsec > st.st_ctim.tv_nsec);
    return ahead ? st.st_ctim : st.st_mtim;
}

std::optional<std::string> find_name(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (path_exists(path)) return path;
    std::string dir, prefix, last;
    split_dir(path, dir, prefix, last);
    if (last.empty()) return std::nullopt;
    const std::vector<std::string> found = case_variants(dir, last);
    // Two case variants: neither is "the" file.
    if (found.size() != 1) return std::nullopt;
    return prefix + found[0];
}

bool any_case_exists(const std::string& path) {
    if (path.empty()) return false;
    if (path_exists(path)) return true;
    std::string dir, prefix, last;
    split_dir(path, dir, prefix, last);
    return !last.empty() && !case_variants(dir, last).empty();
}

std::string creation_name(const std::string& path) {
    if (auto found = find_name(path)) return *found;
    return path;
}

UniqueFd open_fd(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return above_stdio(UniqueFd(fd));
}

bool wild_match(const std::string& name, const std::string& mask) {
    std::size_t n = 0, m = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (star != std::string::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

std::vector<DirEntry> find_files(const std::string& mask, bool want_dirs) {
    std::vector<DirEntry> out;
    std::string dir, prefix, last;
    split_dir(mask, dir, prefix, last);
    DirHandle d(opendir(dir.c_str()));
    if (!d) return out;
    const std::string umask_text = upper(mask);
    const std::string stat_prefix = prefix.empty() ? std::string("./") : prefix;
    while (struct dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (!wild_match(upper(prefix + name), umask_text)) continue;
        struct stat st;
        if (stat((stat_prefix + name).c_str(), &st) != 0) continue;  // dangling link
        bool is_dir = S_ISDIR(st.st_mode);
        if (is_dir && !want_dirs) continue;
        DirEntry entry;
        entry.name = std::move(name);
        entry.is_dir = is_dir;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime = st.st_mtime;
        entry.ctime = st.st_ctime;
        entry.mode = st.st_mode;
        entry.ino = st.st_ino;
        unix_to_stamp_words(entry.dos_time, entry.dos_date, st.st_mtime);
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
        int c = icompare(a.name, b.name);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return out;
}

std::vector<std::string> entry_names(const std::string& dir) {
    std::vector<std::string> out;
    DirHandle d(opendir(dir.c_str()));
    if (!d) return out;
    while (struct dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    return out;
}

int lock_region(int fd, std::int64_t offset, std::int64_t length) {
    return lock_op(fd, F_WRLCK, offset, length);
}

int lock_region_wait(int fd, std::int64_t offset, std::int64_t length) {
    short type = F_WRLCK;
    int r;
    do {
        r = lock_op(fd, F_OFD_SETLKW, type, offset, length);
        type = F_WRLCK;
    } while (r != 0 && errno == EINTR);
    return r;
}

int unlock_region(int fd, std::int64_t offset, std::int64_t length) {
    return lock_op(fd, F_UNLCK, offset, length);
}

int lock_region_shared(int fd, std::int64_t offset, std::int64_t length) {
    return lock_op(fd, F_RDLCK, offset, length);
}

int region_locked_by_other(int fd, std::int64_t offset, std::int64_t length) {
    short type = F_WRLCK;
    if (lock_op(fd, F_OFD_GETLK, type, offset, length) != 0) return -1;
    return type == F_UNLCK ? 0 : 1;
}

int set_file_size(int fd, std::int64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : -1; }

int sync_dir(const std::string& dir) {
    const UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return errno == ENOENT ? 0 : errno;
    return ::fsync(fd.get()) == 0 || errno == EINVAL ? 0 : errno;
}

std::int64_t file_length(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::string> read_file(const std::string& path) {
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) return std::nullopt;
    std::string data;
    bool ok = read_all(fd.get(), data);
    fd.reset();
    if (!ok) return std::nullopt;
    return data;
}

UniqueFd create_temp_beside(const std::string& path, std::string& tmp_name) {
    std::string dir, prefix, last;
    split_dir(path, dir, prefix, last);
    // A hidden name with a random tail matches none of the masks that the
    // system or a mailer scans with.
    tmp_name = prefix + "." + last + ".XXXXXX";
    UniqueFd fd(mkostemp(tmp_name.data(), O_CLOEXEC));
    if (!fd) return fd;
    fd = above_stdio(std::move(fd));
    if (!fd) {
        const int saved = errno;
        ::unlink(tmp_name.c_str());
        errno = saved;
    }
    return fd;
}

std::optional<std::string> write_temp_file(const std::string& path, const std::string& data,
                                           mode_t mode, const struct timespec* mtime) {
    std::string tmpl;
    UniqueFd fd = create_temp_with_mode(path, mode & 07777, tmpl);
    if (!fd) return std::nullopt;
    // Not synced here: a rename over an old file leaves that file valid if it
    // is lost, and new mail is made durable in order (core/durable.h).
    bool ok = write_all(fd.get(), data.data(), data.size());
    if (ok && mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        ok = ::futimens(fd.get(), times) == 0;
    }
    if (fd.close() != 0) ok = false;
    if (ok) return tmpl;
    drop_temp(tmpl);
    return std::nullopt;
}

bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode,
                       const struct timespec* mtime) {
    std::optional<std::string> tmp = write_temp_file(path, data, mode, mtime);
    if (!tmp) return false;
    if (::rename(tmp->c_str(), path.c_str()) == 0) {
        temp_done(*tmp);
        return true;
    }
    drop_temp(*tmp);
    return false;
}

UnnamedFile::~UnnamedFile() {
    const int saved = errno;
    fd_.reset();
    if (!tmp_.empty()) drop_temp(tmp_);
    errno = saved;
}

namespace {

// Linking an unnamed file in goes through its /proc/self/fd entry.
bool have_proc_fd() {
    static const bool proc_fd = ::access("/proc/self/fd", X_OK) == 0;
    return proc_fd;
}

// An unnamed file failed for want of support (not for want of room).
bool unnamed_unsupported() {
    return !have_proc_fd() || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
}

}  // namespace

bool UnnamedFile::write(const std::string& path, const std::string& data, mode_t mode) {
    const bool proc_fd = have_proc_fd();
    std::string dir, prefix, last;
    split_dir(path, dir, prefix, last);
    UniqueFd fd = proc_fd ? open_fd(dir, O_TMPFILE | O_RDWR, mode & 07777) : UniqueFd();
    if (fd) {
        if (!write_all(fd.get(), data.data(), data.size())) return false;
        fd_ = std::move(fd);
        return true;
    }
    // A file system without unnamed files: a hidden name, then a rename.
    if (!unnamed_unsupported()) return false;
    std::optional<std::string> tmp = write_temp_file(path, data, mode);
    if (!tmp) return false;
    tmp_ = std::move(*tmp);
    return true;
}

int UnnamedFile::name_as(const std::string& path) {
    if (fd_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return -1;
        // Kept open: the caller may flush through it (release_fd).
        return 0;
    }
    if (tmp_.empty()) {
        errno = EBADF;
        return -1;
    }
    if (rename_noreplace(tmp_, path) != 0) return -1;
    temp_done(tmp_);
    tmp_.clear();
    return 0;
}

UniqueFd UnnamedFile::release_fd() { return std::move(fd_); }

UniqueFd create_locked_file(const std::string& path, const std::string& data, mode_t mode) {
    std::string dir, prefix, last;
    split_dir(path, dir, prefix, last);
    std::string tmp;
    UniqueFd fd = have_proc_fd() ? open_fd(dir, O_TMPFILE | O_RDWR, mode & 07777) : UniqueFd();
    if (!fd) {
        if (!unnamed_unsupported()) return fd;
        fd = create_temp_with_mode(path, mode & 07777, tmp);
        if (!fd) return fd;
    }
    // Where the file system has no such locks, the content has to do.
    lock_op(fd.get(), F_WRLCK, 0, 0);
    bool ok = write_all(fd.get(), data) && ::fsync(fd.get()) == 0;
    if (ok && tmp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    } else if (ok) {
        ok = rename_noreplace(tmp, path) == 0;
    }
    if (!tmp.empty() && !ok) drop_temp(tmp);
    else if (!tmp.empty()) temp_done(tmp);
    if (!ok) fd.reset();
    return fd;
}

bool write_file_new(const std::string& path, const std::string& data, mode_t mode) {
    UnnamedFile file;
    return file.write(path, data, mode) && file.name_as(path) == 0;
}

int rename_noreplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // The file system cannot rename without replacing: a hard link fails on an
    // existing target, which gives the same guarantee for plain files.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        // Under two names the file would count twice (a message read twice):
        // the new name goes again.
        int saved = errno;
        ::unlink(to.c_str());
        errno = saved;
        return -1;
    }
    if (errno == EEXIST || errno == ENOENT || errno == EXDEV) return -1;
    // No hard links here (or a directory): test, then rename.
    if (path_exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int rename_noreplace_any_case(const std::string& from, const std::string& to) {
    if (any_case_exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return rename_noreplace(from, to);
}

std::optional<std::string> read_text_file(const std::string& path) {
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) return std::nullopt;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string raw;
    bool ok = read_all(fd.get(), raw);
    fd.reset();
    if (!ok) return std::nullopt;
    std::size_t eof = raw.find('\x1a');
    if (eof != std::string::npos) raw.resize(eof);
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text.push_back(raw[i]);
    }
    return text;
}

}  // namespace qordep
