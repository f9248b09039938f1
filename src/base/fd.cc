/*
 * Keeps descriptor ownership straight when calls fail, and moves whole buffers where one system
 * call may move only part. Each transfer function hands the shared loop a lambda that makes one
 * call for the bytes still missing; the loop adds up the counts and decides when to stop. Failures
 * reach callers through errno, so the closing code takes care not to disturb it.
 */
#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace qordep {

void UniqueFd::reset(int fd) {
    // Resetting to the number already held must not close it, or the owner would keep a dead
    // descriptor.
    if (fd_ >= 0 && fd_ != fd) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int UniqueFd::close() {
    // Given up before closing, so the destructor can't close the number again after a failure.
    const int fd = release();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(fd) == 0 ? 0 : -1;
}

UniqueFd above_stdio(UniqueFd fd) {
    if (!fd || fd.get() > 2) return fd;
    // The parameter still owns the low number and closes it on return; reset() preserves the errno
    // of a failed copy.
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

namespace {

// One loop for all four: `step` does one call at `done` bytes in. A call
// that moves nothing stops it (end of file; a write the kernel refuses).
template <typename Step>
std::int64_t transfer(std::size_t len, Step step) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // With 60 of 100 bytes moved before an error, this returns 60, not -1.
            return done ? static_cast<std::int64_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

std::int64_t pread_full(int fd, void* buf, std::size_t len, std::int64_t offset) {
    auto* p = static_cast<char*>(buf);
    return transfer(len, [&](std::size_t done) {
        return ::pread(fd, p + done, len - done,
                       static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
}

std::int64_t read_full(int fd, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    return transfer(len, [&](std::size_t done) { return ::read(fd, p + done, len - done); });
}

std::int64_t pwrite_full(int fd, const void* buf, std::size_t len, std::int64_t offset) {
    const auto* p = static_cast<const char*>(buf);
    return transfer(len, [&](std::size_t done) {
        return ::pwrite(fd, p + done, len - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
}

std::int64_t write_full(int fd, const void* buf, std::size_t len) {
    const auto* p = static_cast<const char*>(buf);
    return transfer(len, [&](std::size_t done) { return ::write(fd, p + done, len - done); });
}

}  // namespace qordep
