/*
 * Compares files by the device and inode that fstat, stat and lstat report, so names are checked
 * against an open descriptor without opening them. The single-name look-up serves both the batch
 * check and the link-following case; the path query asks /proc instead.
 */
#include "base/file_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace qordep {

bool file_id_of(int fd, FileId& id, std::int64_t* length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    if (length) *length = static_cast<std::int64_t>(st.st_size);
    return true;
}

std::int64_t length_if_same_file(const char* path, const FileId& id) {
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool names_lead_to(const std::string* names, const FileId* ids, std::size_t count,
                   std::int64_t* lengths) {
    // Stops at the first mismatch, so on false `lengths` may be partly filled; a count of 0 gives
    // true.
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t length = length_if_same_file(names[i].c_str(), ids[i]);
        if (length < 0) return false;
        if (lengths) lengths[i] = length;
    }
    return true;
}

bool names_file(const char* path, int fd, bool follow_link) {
    FileId held;
    if (!file_id_of(fd, held)) return false;
    if (follow_link) return length_if_same_file(path, held) >= 0;
    struct stat st {};
    // lstat reports a final link's own inode, so a link to the held file does not match.
    return ::lstat(path, &st) == 0 && st.st_dev == held.dev && st.st_ino == held.ino;
}

std::string path_of_open_file(int fd, const std::string& fallback) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Pipes and sockets read as text like "pipe:[123]", with no leading slash.
    if (n <= 0 || target[0] != '/') return fallback;
    std::string path(target, static_cast<std::size_t>(n));
    // A file whose last name went says so after it.
    static const std::string gone = " (deleted)";
    // The size test keeps the subtraction from wrapping: "/a (deleted)" has 12 characters, the
    // suffix 10, so comparison starts at 2.
    if (path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0)
        return fallback;
    return path;
}

}  // namespace qordep
