#include "base/file_id.h"

#include <sys/stat.h>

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
    return ::lstat(path, &st) == 0 && st.st_dev == held.dev && st.st_ino == held.ino;
}

}  // namespace qordep
