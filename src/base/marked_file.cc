#include "base/marked_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_id.h"
#include "base/log.h"
#include "base/run_files.h"

namespace qordep {

namespace {

constexpr mode_t kMark = S_ISVTX;

UniqueFd open_dir(const std::string& dir) { return open_fd(dir, O_RDONLY | O_DIRECTORY); }

// Takes back a file this writer created: its name goes while it still
// names that file, then the descriptor is closed; false when it stays.
// errno is kept.
bool discard(const std::string& path, UniqueFd fd) {
    const int saved = errno;
    const bool stays = names_file(path.c_str(), fd.get(), false) && ::unlink(path.c_str()) != 0;
    fd.reset();
    errno = saved;
    return !stays;
}

}  // namespace

bool MarkedDirs::hold(const std::string& dir) {
    if (held_.count(dir)) return true;
    if (refused_.count(dir)) return false;
    // The writers' lock: byte 0 of the directory, shared by all writers.
    UniqueFd fd = open_dir(dir);
    if (!fd || lock_region_shared(fd.get(), 0, 1) != 0) {
        refused_.insert(dir);
        return false;
    }
    held_.emplace(dir, std::move(fd));
    return true;
}

int MarkedDirs::held(const std::string& dir) const {
    const auto it = held_.find(dir);
    return it == held_.end() ? -1 : it->second.get();
}

MarkedFile::~MarkedFile() = default;

MarkedFile::Result MarkedFile::write(const std::string& path, const std::string& data,
                                     mode_t mode, std::optional<mode_t>& dir_mode) {
    UniqueFd fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, (mode & 0777) | kMark);
    if (!fd) {
        if (errno == EEXIST) return Result::Taken;
        // A file system that refuses the mark itself.
        if (errno == EPERM || errno == EINVAL || errno == EOPNOTSUPP) return Result::Unsupported;
        return Result::CreateFailed;
    }
    // Whether the mark stays, and the mode that the umask and the
    // directory's default ACL give a file, are the same for every file the
    // run writes there: asked of the first.
    if (!dir_mode) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            left_ = !discard(path, std::move(fd));
            return Result::CreateFailed;
        }
        if (!(st.st_mode & kMark)) {
            discard(path, std::move(fd));
            return Result::Unsupported;
        }
        dir_mode = st.st_mode & 0777;
    }
    // The mode the file would have had without the mark is the one it keeps.
    if (!write_all(fd.get(), data) || ::fchmod(fd.get(), *dir_mode) != 0) {
        left_ = !discard(path, std::move(fd));
        return Result::WriteFailed;
    }
    fd_ = std::move(fd);
    return Result::Ok;
}

UniqueFd MarkedFile::release_fd() { return std::move(fd_); }

MarkedFileCheck::Writers MarkedFileCheck::others_writing() {
    if (writers_ != Writers::Unknown) return writers_;
    // Asked through our own lock where we hold one: a lock never conflicts
    // with itself.
    int fd = ours_ ? ours_->held(dir_) : -1;
    UniqueFd opened;
    if (fd < 0) {
        opened = open_dir(dir_);
        fd = opened.get();
    }
    writers_ = fd >= 0 && region_locked_by_other(fd, 0, 1) == 0 ? Writers::None : Writers::Others;
    return writers_;
}

MarkFound MarkedFileCheck::remove_if_writer_died(const DirEntry& e, const char* who) {
    if (!S_ISREG(e.mode) || !(e.mode & kMark)) return MarkFound::None;
    const std::string path = dir_ + e.name;
    // Looked at again: a writer that finished since the listing took the
    // mark off, and the name must still lead to the file listed.
    const UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_ino != e.ino || !S_ISREG(st.st_mode) ||
        !(st.st_mode & kMark)) {
        if (dead_run_named_marked(path) && !path_exists(path))
            unlist_run_file(RunFileKind::Marked, path);
        return MarkFound::None;
    }
    const bool named = dead_run_named_marked(path);
    if (whole_(fd.get(), static_cast<std::uint64_t>(st.st_size))) {
        // Read as any other. A dead writer's whole file lacks only the
        // mark's removal, done here while nobody else writes there.
        if (named && others_writing() == Writers::None) {
            if (::fchmod(fd.get(), st.st_mode & 07777 & ~kMark) == 0)
                write_log(1, "%s: `%s' was left whole by a writer that died: kept\n", who,
                          path.c_str());
            unlist_run_file(RunFileKind::Marked, path);
        }
        return MarkFound::None;
    }
    if (others_writing() != Writers::None) return MarkFound::Unfinished;
    if (!named) {
        // Mail that no scan reads: the sysop must hear of it.
        write_log(0,
                  "%s: `%s' is marked as being written, but no dead run of this program names "
                  "it: left alone\n",
                  who, path.c_str());
        return MarkFound::Unfinished;
    }
    // Removed only while the name still leads to the file looked at.
    if (!names_file(path.c_str(), fd.get(), false)) return MarkFound::None;
    if (::unlink(path.c_str()) != 0) {
        write_log(0, "%s: error removing `%s', left unfinished by a writer that died: %s\n", who,
                  path.c_str(), std::strerror(errno));
        return MarkFound::Unfinished;
    }
    unlist_run_file(RunFileKind::Marked, path);
    write_log(0, "%s: removed `%s' (%llu bytes), left unfinished by a writer that died\n", who,
              path.c_str(), static_cast<unsigned long long>(st.st_size));
    return MarkFound::Removed;
}

MarkFound settle_dead_runs_marked_file(const std::string& path, WholeTest whole, const char* who) {
    const std::size_t slash = path.rfind('/');
    struct stat st;
    if (slash == std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & kMark)) {
        // Gone, finished, or no file of a writer at all.
        unlist_run_file(RunFileKind::Marked, path);
        return MarkFound::None;
    }
    DirEntry e;
    e.name = path.substr(slash + 1);
    e.mode = st.st_mode;
    e.ino = st.st_ino;
    e.size = static_cast<std::uint64_t>(st.st_size);
    MarkedFileCheck check(path.substr(0, slash + 1), nullptr, whole);
    return check.remove_if_writer_died(e, who);
}

}  // namespace qordep
