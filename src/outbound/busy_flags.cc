#include "outbound/busy_flags.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/file_id.h"
#include "base/process.h"
#include "base/run_files.h"
#include "base/text.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"

namespace qordep {

namespace {

// What follows the process id in a flag of this program.
constexpr char kOurMark[] = "\nqordep\n";

std::string our_flag_bytes() { return strprintf("%u", unsigned(::getpid())) + kOurMark; }

// The process id of a flag of this program, or 0 when the bytes are not
// such a flag.
unsigned long our_flag_pid(const std::string& bytes) {
    const std::size_t mark = bytes.find('\n');
    if (mark == 0 || mark == std::string::npos || mark > 10 || bytes.compare(mark, std::string::npos, kOurMark) != 0)
        return 0;
    unsigned long pid = 0;
    for (std::size_t i = 0; i < mark; ++i) {
        if (!is_digit(bytes[i])) return 0;
        pid = pid * 10 + unsigned(bytes[i] - '0');
    }
    return pid <= unsigned(INT_MAX) ? pid : 0;
}

}  // namespace

bool busy_flags_ignored(const Config& cfg) { return cfg.settings.ignore_bsy; }

int remove_dead_bsy(const std::string& path) {
    // Opened for writing, as the lock that its run held needs: a flag this
    // program cannot write to, it cannot prove to be its own.
    const UniqueFd fd = open_fd(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return 0;
    struct stat st;
    char buf[32];
    const std::int64_t n = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)
                               ? pread_full(fd.get(), buf, sizeof buf, 0)
                               : -1;
    if (n <= 0 || n == std::int64_t(sizeof buf)) return 0;
    const unsigned long pid = our_flag_pid(std::string(buf, std::size_t(n)));
    if (pid == 0) return 0;
    // Its run holds the lock while it lives, whatever became of the id
    // since; only where the file system has no such locks does the id decide.
    if (lock_region(fd.get(), 0, 0) != 0 &&
        (errno == EAGAIN || errno == EACCES || process_alive(pid) || has_emergency_unlink(path)))
        return 0;
    // Removed only while the name still leads to the flag looked at.
    if (!names_file(path.c_str(), fd.get())) return 0;
    if (::unlink(path.c_str()) != 0) {
        write_log(0, "create_bsy: error removing busy flag `%s' of a dead run: %s\n", path.c_str(),
                  std::strerror(errno));
        return -1;
    }
    write_log(1, "busy flag `%s' of a dead run removed\n", path.c_str());
    return 1;
}

int create_bsy(const Config& cfg, const std::string& flag_path) {
    if (busy_flags_ignored(cfg)) return 1;
    // A flag that another program spelled in other case holds the node too.
    if (any_case_exists(flag_path)) {
        const std::optional<std::string> found = find_name(flag_path);
        if (!found || remove_dead_bsy(*found) != 1) return 0;
    }
    // Listed before it exists: a run that finds this one dead removes it.
    list_run_file(RunFileKind::Flag, flag_path);
    UniqueFd fd = create_locked_file(flag_path, our_flag_bytes(), 0666);
    if (!fd) {
        // A node that is busy is no failure; a flag that cannot be made
        // leaves the node's mail where it is.
        if (errno != EEXIST) {
            write_log(0, "create_bsy: error creating busy flag `%s': %s\n", flag_path.c_str(),
                      std::strerror(errno));
            note_write_failure();
        }
        return 0;
    }
    if (!add_emergency_unlink(flag_path, fd.get())) {
        // A flag that the clean-up could not find again would keep the node
        // busy until the next run: do without it.
        ::unlink(flag_path.c_str());
        fd.reset();
        write_log(0, "create_bsy: error creating busy flag `%s': %s\n", flag_path.c_str(),
                  "too many flags held");
        return 0;
    }
    // The table holds the descriptor (and the flag's lock) now, until the
    // flag goes.
    fd.release();
    return 1;
}

void remove_bsy(const std::string& flag_path) {
    if (!has_emergency_unlink(flag_path)) return;
    // Someone removed our flag and may have made their own since.
    const int fd = emergency_unlink_fd(flag_path);
    if (fd >= 0 && !names_file(flag_path.c_str(), fd)) {
        drop_emergency_unlink(flag_path);
        return;
    }
    if (::unlink(flag_path.c_str()) == 0 || errno == ENOENT) {
        drop_emergency_unlink(flag_path);
        return;
    }
    // Still held: the clean-up tries again, so that the node is not left
    // busy for good when the removal failed only for a moment.
    write_log(0, "dobinkout: error deleting *.bsy file: `%s'\n", flag_path.c_str());
    note_write_failure();
}

bool bsy_exists(const std::string& flag_path) { return any_case_exists(flag_path); }

// The busy flags are the only files in the process's emergency table.
void remove_held_busy_flags() { emergency_unlink_all(); }

int held_busy_flags() { return emergency_unlink_count(); }

}  // namespace qordep
