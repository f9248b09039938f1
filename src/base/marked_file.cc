#include "base/marked_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_id.h"
#include "base/log.h"

namespace qordep {

namespace {

constexpr mode_t kMark = S_ISVTX;

UniqueFd open_dir(const std::string& dir) { return open_fd(dir, O_RDONLY | O_DIRECTORY); }

// Takes back a file this writer created: its name goes while it still
// names that file, then the descriptor is closed. errno is kept.
void discard(const std::string& path, UniqueFd fd) {
    const int saved = errno;
    if (names_file(path.c_str(), fd.get(), false)) ::unlink(path.c_str());
    fd.reset();
    errno = saved;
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
            discard(path, std::move(fd));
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
        discard(path, std::move(fd));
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
    if (others_writing() != Writers::None) return MarkFound::Unfinished;
    const std::string path = dir_ + e.name;
    // Looked at again: a writer that finished since the listing took the
    // mark off, and the name must still lead to the file listed.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_ino != e.ino || !S_ISREG(st.st_mode))
        return MarkFound::None;
    if (!(st.st_mode & kMark)) return MarkFound::None;
    if (::unlink(path.c_str()) != 0) {
        write_log(0, "%s: error removing `%s', left unfinished by a writer that died: %s\n", who,
                  path.c_str(), std::strerror(errno));
        return MarkFound::Unfinished;
    }
    write_log(0, "%s: removed `%s' (%llu bytes), left unfinished by a writer that died\n", who,
              path.c_str(), static_cast<unsigned long long>(st.st_size));
    return MarkFound::Removed;
}

}  // namespace qordep
