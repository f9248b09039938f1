#include "outbound/busy_flags.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/process.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"

namespace qordep {

bool busy_flags_ignored(const Config& cfg) { return cfg.settings.ignore_bsy; }

int create_bsy(const Config& cfg, const std::string& flag_path) {
    if (busy_flags_ignored(cfg)) return 1;
    // A flag that another program spelled in other case holds the node too.
    if (any_case_exists(flag_path)) return 0;
    int fd = open_fd(flag_path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (fd < 0) {
        // A node that is busy is no failure; a flag that cannot be made
        // leaves the node's mail where it is.
        if (errno != EEXIST) {
            write_log(0, "create_bsy: error creating busy flag `%s': %s\n", flag_path.c_str(),
                      std::strerror(errno));
            note_write_failure();
        }
        return 0;
    }
    ::close(fd);
    if (!add_emergency_unlink(flag_path)) {
        // A flag that the clean-up could not find again would keep the node
        // busy for good: do without it.
        ::unlink(flag_path.c_str());
        write_log(0, "create_bsy: error creating busy flag `%s': %s\n", flag_path.c_str(),
                  "too many flags held");
        return 0;
    }
    return 1;
}

void remove_bsy(const std::string& flag_path) {
    if (!has_emergency_unlink(flag_path)) return;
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
