// File-system helpers: case-blind look-ups, directory scans, byte-range
// locks, little-endian numbers, whole-file rewrites and no-replace renames.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/fd.h"

namespace qordep {

bool is_regular_file(const std::string& path);
// The size of the regular file `path`; nullopt when it is none.
std::optional<std::uint64_t> regular_file_size(const std::string& path);
bool is_directory(const std::string& path);
bool path_exists(const std::string& path);
// When what `path` names was last written: its last-write time, but no
// later than its last status change (a time set ahead, by hand or by a clock
// that was ahead, counts as the change); nullopt when nothing is there.
std::optional<struct timespec> time_written(const std::string& path);
// The exact name when it exists, else the unique case-blind match of its last
// component in its directory; nullopt when neither. A missing exact name costs
// a listing of the directory only now and then (base/dir_names.h).
std::optional<std::string> find_name(const std::string& path);
// For files the system creates: an existing case variant, else the path.
std::string creation_name(const std::string& path);
// True when the path, or any case variant of its last component, exists: to
// a case-blind peer such a name is taken.
bool any_case_exists(const std::string& path);

// Opens with the descriptor moved above 2 and close-on-exec set; holds
// nothing on error (errno tells why).
UniqueFd open_fd(const std::string& path, int flags, mode_t mode = 0666);

// "*" and "?" wildcard match, with case.
bool wild_match(const std::string& name, const std::string& mask);

struct DirEntry {
    std::string name;       // as on disk
    bool is_dir = false;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    std::uint16_t dos_time = 0, dos_date = 0;
    // What the listing's stat() found besides: enough to tell a file that a
    // crash left unfinished without looking at it again (base/leftovers.h).
    std::time_t ctime = 0;
    mode_t mode = 0;
    ino_t ino = 0;
};
// Entries of the mask's directory whose full paths match the mask without
// regard to case, sorted case-blind by name. With `want_dirs` directories are
// returned too (flagged), else passed over.
std::vector<DirEntry> find_files(const std::string& mask, bool want_dirs = false);
// The names in directory `dir` (of any kind, "." and ".." left out), in no
// particular order: one pass over the directory, no status call per name.
std::vector<std::string> entry_names(const std::string& dir);

// Exclusive, non-blocking open-file-description locks: 0 or -1.
int lock_region(int fd, std::int64_t offset, std::int64_t length);
int unlock_region(int fd, std::int64_t offset, std::int64_t length);
// The same exclusive lock, waiting for another holder to let it go: 0 or -1.
int lock_region_wait(int fd, std::int64_t offset, std::int64_t length);
// A shared lock of the same kind (shared locks do not conflict with each
// other): 0 or -1.
int lock_region_shared(int fd, std::int64_t offset, std::int64_t length);
// 1 when another open file holds a lock on the range that an exclusive
// lock would conflict with, 0 when none does, -1 on error.
int region_locked_by_other(int fd, std::int64_t offset, std::int64_t length);
int set_file_size(int fd, std::int64_t size);
// fsync: 0, or -1 with errno.
int sync_file(int fd);
// fsync of a directory, which puts the names made or removed in it on the
// disk: 0, or the error (none when the directory is gone: no name of it is
// left to keep).
int sync_dir(const std::string& dir);
std::int64_t file_length(int fd);

inline void put_le16(unsigned char* p, std::uint16_t v) { p[0] = v & 0xff; p[1] = v >> 8; }
inline void put_le32(unsigned char* p, std::uint32_t v) {
    p[0] = v & 0xff; p[1] = (v >> 8) & 0xff; p[2] = (v >> 16) & 0xff; p[3] = v >> 24;
}
inline std::uint16_t get_le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates a new, empty file (mode 0600, close-on-exec, descriptor above 2)
// under a unique hidden name in the directory of `path`; its name goes to
// `tmp_name`. Holds nothing when it cannot be created.
UniqueFd create_temp_beside(const std::string& path, std::string& tmp_name);
// Writes `data` under a unique hidden name beside `path` that matches none
// of the masks the system or a mailer scans with, with `mode` less the
// umask; the temporary name, or nullopt with nothing left behind. Nothing is
// synced: callers whose mail must survive a power loss note the file for
// the ordered flush (core/durable.h).
// `mtime`, when given, becomes the file's last-write time.
std::optional<std::string> write_temp_file(const std::string& path, const std::string& data,
                                           mode_t mode = 0666,
                                           const struct timespec* mtime = nullptr);
// Writes under a unique temporary name in the same directory and renames it
// over `path`. False (nothing replaced) when any step fails.
bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode = 0666,
                       const struct timespec* mtime = nullptr);
// The same for a file that must not exist yet: the name appears only with
// the whole content, and nothing is replaced (false with errno EEXIST when
// the name is taken).
bool write_file_new(const std::string& path, const std::string& data, mode_t mode = 0666);
// A file written whole before it gets its name, which it then takes without
// ever replacing another file: an unnamed file (O_TMPFILE) linked in where
// the file system allows, else a hidden temporary name (write_temp_file)
// renamed. A run killed before the name is given leaves nothing behind in
// the first case. What never got a name is discarded with the object.
class UnnamedFile {
public:
    UnnamedFile() = default;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile();
    // Writes `data` (with `mode` less the umask) into a new file on the
    // directory of `path`; false with errno, nothing left behind.
    bool write(const std::string& path, const std::string& data, mode_t mode = 0666);
    // Gives the written file the name `path` (in that same directory) unless
    // the name is taken: 0, or -1 with errno (EEXIST when taken).
    int name_as(const std::string& path);
    // After name_as: the descriptor of the named file, handed to the caller,
    // or nothing when there is none.
    UniqueFd release_fd();

private:
    UniqueFd fd_;      // the unnamed file
    std::string tmp_;  // or its temporary name
};
// Creates the file `path`, which must not exist yet (else -1 with errno
// EEXIST), holding `data`: written and synced before it gets its name, so
// that even after a power loss the name never stands for less. The file is
// locked (an open-file-description lock over all of it) before it is named;
// the descriptor holding the lock comes back (nothing, errno set, on failure).
UniqueFd create_locked_file(const std::string& path, const std::string& data, mode_t mode = 0666);
// rename() that fails with EEXIST instead of replacing the target.
int rename_noreplace(const std::string& from, const std::string& to);
// The same, failing with EEXIST also when a case variant of the target exists
// (a file that case-blind peers would take for the target).
int rename_noreplace_any_case(const std::string& from, const std::string& to);
// Reads a text file as OS/2 text mode did: CR LF becomes LF, 0x1A ends the
// file. Only a regular file counts as found.
std::optional<std::string> read_text_file(const std::string& path);

}  // namespace qordep
