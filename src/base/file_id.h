// Which file a name leads to. A file kept open stays the same file while
// other programs rename, replace or remove its names; its device and inode
// tell it from any file that takes one of those names later (the inode of a
// file held open is never given to another).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qordep {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The file open on `fd`, and its length into `length` when given, from the
// same look-up; false when it cannot be asked.
bool file_id_of(int fd, FileId& id, std::int64_t* length = nullptr);
// One stat of `path`: the length of the file it leads to when that is the
// file `id`, else -1 (another file, or nothing). Async-signal-safe.
std::int64_t length_if_same_file(const char* path, const FileId& id);
// Whether each of `count` names still leads to its file (one stat a name);
// `lengths`, when given, gets the length of each file from the same look-up.
bool names_lead_to(const std::string* names, const FileId* ids, std::size_t count,
                   std::int64_t* lengths = nullptr);
// True when `path` names the file open on `fd`. A link at the end of `path`
// is followed when `follow_link`, and is another file otherwise (one on the
// way is always followed). Async-signal-safe.
bool names_file(const char* path, int fd, bool follow_link = true);
// The full path of the file open on `fd` as the system knows it now, or
// `fallback` when it cannot tell (no /proc, or the file has no name).
std::string path_of_open_file(int fd, const std::string& fallback);

}  // namespace qordep
