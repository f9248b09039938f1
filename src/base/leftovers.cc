#include "base/leftovers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

namespace qordep {

namespace {

// The kernel's boot time ("btime" of /proc/stat). QORDEP_BOOT_TIME, when
// set to a number of seconds, stands in for it: a test cannot give a file
// a change time from before the boot, so it moves the boot instead.
std::time_t read_boot_time() {
    if (const char* forced = std::getenv("QORDEP_BOOT_TIME"); forced && *forced) {
        char* end = nullptr;
        const long long t = std::strtoll(forced, &end, 10);
        return *end == '\0' && t > 0 ? static_cast<std::time_t>(t) : 0;
    }
    std::ifstream in("/proc/stat");
    std::string word;
    long long t = 0;
    while (in >> word) {
        if (word == "btime") {
            in >> t;
            break;
        }
    }
    return t > 0 ? static_cast<std::time_t>(t) : 0;
}

}  // namespace

std::time_t boot_time() {
    static const std::time_t t = read_boot_time();
    return t;
}

bool left_by_power_loss(const DirEntry& e, std::uint64_t min_size) {
    return S_ISREG(e.mode) && e.size < min_size && e.ctime < boot_time();
}

bool remove_power_loss_leftover(const std::string& dir, const DirEntry& e, std::uint64_t min_size,
                                const char* who) {
    if (!left_by_power_loss(e, min_size)) return false;
    const std::string path = dir + e.name;
    // Looked at again just before it goes: the name must still lead to the
    // file listed, unchanged since the boot.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_ino != e.ino || !S_ISREG(st.st_mode) ||
        std::uint64_t(st.st_size) >= min_size || st.st_ctime >= boot_time())
        return false;
    if (::unlink(path.c_str()) != 0) {
        write_log(0, "%s: error removing `%s', left unfinished by a crash before the last boot: %s\n",
                  who, path.c_str(), std::strerror(errno));
        return false;
    }
    write_log(0, "%s: removed `%s' (%llu bytes), left unfinished by a crash before the last boot\n",
              who, path.c_str(), static_cast<unsigned long long>(st.st_size));
    return true;
}

}  // namespace qordep
