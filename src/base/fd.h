// A descriptor owner and reads and writes that finish what they start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep {

// Owns one descriptor and closes it when dropped. Move-only: a descriptor
// number is never shared between two owners.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (keeping errno) and takes `fd`.
    void reset(int fd = -1);
    // Closes the descriptor now, for a caller that must know whether the
    // close succeeded (a write-back error may surface only here): 0, or -1
    // with errno. Holds nothing afterwards either way.
    int close();

private:
    int fd_ = -1;
};

// The same file under a number above 2: `fd` itself, or a close-on-exec
// copy that takes its place (errno kept as the copy left it). Descriptors
// 0-2 may be closed when the program starts, and a file must never become
// standard input, output or error. Holds nothing when the copy fails.
UniqueFd above_stdio(UniqueFd fd);

// Reads `len` bytes at `offset` (or at the current position), going on after
// interruptions and short counts. The count read: short only at end of file,
// or when a later call fails; -1 when the first call fails. errno tells why.
std::int64_t pread_full(int fd, void* buf, std::size_t len, std::int64_t offset);
std::int64_t read_full(int fd, void* buf, std::size_t len);
// The same for writes; a call that writes nothing ends the count too.
std::int64_t pwrite_full(int fd, const void* buf, std::size_t len, std::int64_t offset);
std::int64_t write_full(int fd, const void* buf, std::size_t len);

// True when every byte was read (false at end of file or on error).
inline bool pread_all(int fd, void* buf, std::size_t len, std::int64_t offset) {
    return pread_full(fd, buf, len, offset) == static_cast<std::int64_t>(len);
}
inline bool read_all(int fd, void* buf, std::size_t len) {
    return read_full(fd, buf, len) == static_cast<std::int64_t>(len);
}
inline bool pwrite_all(int fd, const void* buf, std::size_t len, std::int64_t offset) {
    return pwrite_full(fd, buf, len, offset) == static_cast<std::int64_t>(len);
}
// Writes all bytes, retrying after interruptions; false when a write fails.
inline bool write_all(int fd, const void* data, std::size_t len) {
    return write_full(fd, data, len) == static_cast<std::int64_t>(len);
}
inline bool write_all(int fd, const std::string& data) {
    return write_all(fd, data.data(), data.size());
}
// `out` becomes the `len` bytes at `offset`.
inline bool pread_all(int fd, std::string& out, std::size_t len, std::int64_t offset) {
    out.assign(len, '\0');
    return pread_all(fd, out.data(), len, offset);
}
inline bool pwrite_all(int fd, const std::string& data, std::int64_t offset) {
    return pwrite_all(fd, data.data(), data.size(), offset);
}

}  // namespace qordep
