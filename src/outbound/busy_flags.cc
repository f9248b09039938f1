#include "outbound/busy_flags.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/process.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"

namespace qordep {

namespace {

// Plain buffers, so that a signal handler can walk them without the heap.
constexpr int kSlots = 64;
constexpr std::size_t kPathMax = 4096;
char g_paths[kSlots][kPathMax];
volatile std::sig_atomic_t g_used[kSlots];

int find_slot(const std::string& path) {
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i] && path == g_paths[i]) return i;
    return -1;
}

bool record(const std::string& path) {
    if (path.size() >= kPathMax) return false;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) continue;
        std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
        g_used[i] = 1;
        return true;
    }
    return false;
}

}  // namespace

bool busy_flags_ignored() { return settings().ignore_bsy; }

int create_bsy(const std::string& flag_path) {
    if (busy_flags_ignored()) return 1;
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
    if (!record(flag_path)) {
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
    int slot = find_slot(flag_path);
    if (slot < 0) return;
    if (::unlink(flag_path.c_str()) == 0 || errno == ENOENT) {
        g_used[slot] = 0;
        return;
    }
    // Still held: the clean-up tries again, so that the node is not left
    // busy for good when the removal failed only for a moment.
    write_log(0, "dobinkout: error deleting *.bsy file: `%s'\n", flag_path.c_str());
    note_write_failure();
}

bool bsy_exists(const std::string& flag_path) { return any_case_exists(flag_path); }

void remove_held_busy_flags() {
    for (int i = 0; i < kSlots; ++i) {
        if (!g_used[i]) continue;
        ::unlink(g_paths[i]);
        g_used[i] = 0;
    }
}

int held_busy_flags() {
    int n = 0;
    for (int i = 0; i < kSlots; ++i) n += g_used[i] ? 1 : 0;
    return n;
}

void register_busy_cleanup() { cleanup_hooks().remove_busy_flags = remove_held_busy_flags; }

}  // namespace qordep
