#include "base/cut_aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/datetime.h"
#include "base/fs.h"
#include "base/path.h"

namespace qordep {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string when_now() {
    const std::time_t now = precise_now();
    std::tm tm{};
    char text[64];
    if (!localtime_r(&now, &tm) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm) == 0)
        return "0000-00-00 00:00:00 +0000";
    return text;
}

// fsync of the directory that holds `path`; a file system that cannot sync
// a directory (EINVAL) keeps its names by other means.
bool sync_dir_of(const std::string& path) {
    const std::string dir = dir_part(path);
    const int err = sync_dir(dir.empty() ? "." : dir);
    if (err != 0) errno = err;
    return err == 0;
}

}  // namespace

std::string cut_aside_path(const std::string& base_path) {
    return creation_name(base_path + ".cut");
}

CutAside::CutAside(std::string base_path) : base_path_(std::move(base_path)) {}

CutAside::~CutAside() {
    if (fd_) take_back();
}

bool CutAside::open() {
    if (fd_) return true;
    if (base_path_.empty()) {
        errno = ENOENT;
        return false;
    }
    path_ = cut_aside_path(base_path_);
    stamp_ = when_now();
    fd_ = open_fd(path_, O_RDWR | O_CREAT);
    if (!fd_) return false;
    // The lock goes with the descriptor.
    if (lock_region_wait(fd_.get(), 0, 0) != 0 || (start_ = file_length(fd_.get())) < 0) {
        fd_.reset();
        return false;
    }
    // A piece that a failed write left short and that could not be taken
    // back: the pieces of this mend begin on a line of their own.
    char last = '\n';
    if (start_ > 0 && (!pread_all(fd_.get(), &last, 1, start_ - 1) ||
                       (last != '\n' && !pwrite_all(fd_.get(), "\n", 1, start_++)))) {
        fd_.reset();
        return false;
    }
    end_ = start_;
    return true;
}

void CutAside::take_back() {
    const int saved = errno;
    set_file_size(fd_.get(), start_);
    errno = saved;
}

bool CutAside::add(int fd, const std::string& file, std::int64_t offset, std::int64_t length,
                   const char* what) {
    if (failed_ || !open()) {
        failed_ = true;
        return false;
    }
    failed_ = true;  // until the piece is whole
    std::string out = "qordep cut " + stamp_ + " what=" + what +
                      " offset=" + std::to_string(offset) + " length=" + std::to_string(length) +
                      " file=" + file + "\n";
    // Mostly one write: the line and the bytes of a piece that fits in a
    // chunk.
    std::string chunk;
    for (std::int64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(length - done, static_cast<std::int64_t>(kChunk)));
        errno = 0;
        if (!pread_all(fd, chunk, n, offset + done)) {
            if (errno == 0) errno = EIO;  // the base ended early
            return false;
        }
        out += chunk;
        done += static_cast<std::int64_t>(n);
        if (done == length) out += '\n';
        if (out.size() >= kChunk || done == length) {
            if (!pwrite_all(fd_.get(), out, end_)) return false;
            end_ += static_cast<std::int64_t>(out.size());
            out.clear();
        }
    }
    if (length == 0) {
        out += '\n';
        if (!pwrite_all(fd_.get(), out, end_)) return false;
        end_ += static_cast<std::int64_t>(out.size());
    }
    failed_ = false;
    ++pieces_;
    return true;
}

bool CutAside::keep() {
    if (failed_ || !fd_) return false;
    // The directory too: the name may be new, or new since a power loss
    // took it with the mend of another base of this name.
    if (sync_file(fd_.get()) != 0 || !sync_dir_of(path_)) {
        failed_ = true;
        return false;
    }
    unlock_region(fd_.get(), 0, 0);
    fd_.reset();
    return true;
}

}  // namespace qordep
