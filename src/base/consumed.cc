/*
 * Builds and takes apart hidden file names that carry the id of the running boot, and flushes file
 * systems to disk. A name from consumed_name() splits again in parse_consumed_name(), whose boot
 * part can be given to consumed_in_this_boot(). Both sides rest on the one id that boot_id() keeps
 * for the process.
 */
#include "base/consumed.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

namespace qordep {

namespace {

constexpr const char* kSuffix = ".consumed";
constexpr const char* kUnknown = "unknown";

std::string read_boot_id() {
    if (const char* forced = std::getenv("QORDEP_BOOT_ID"); forced && *forced) return forced;
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    // Only what cannot break the name apart.
    for (char c : id)
        if (c == '.' || c == '/') return kUnknown;
    return id.empty() ? kUnknown : id;
}

}  // namespace

const std::string& boot_id() {
    static const std::string id = read_boot_id();
    return id;
}

bool consumed_in_this_boot(const std::string& boot) {
    // Two unknown ids do not prove the same boot, so they never match.
    return boot != kUnknown && boot == boot_id();
}

std::string consumed_name(const std::string& name) {
    return "." + name + "." + boot_id() + kSuffix;
}

bool parse_consumed_name(const std::string& name, std::string& original, std::string& boot) {
    const std::size_t suffix = std::char_traits<char>::length(kSuffix);
    if (name.size() < 1 + suffix + 2 || name[0] != '.' ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0)
        return false;
    const std::string rest = name.substr(1, name.size() - 1 - suffix);
    // The original name may hold dots, the id should not, so the last dot divides them:
    // ".5.msg.ab12.consumed" gives "5.msg" and "ab12".
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size()) return false;
    original = rest.substr(0, dot);
    boot = rest.substr(dot + 1);
    return original.find('/') == std::string::npos;
}

bool sync_file_systems(const std::vector<std::string>& dirs) {
    std::set<dev_t> done;
    bool ok = true;
    for (const std::string& dir : dirs) {
        struct stat st;
        // insert() refuses a device already seen, so the first directory on it stands for the
        // rest.
        if (::stat(dir.c_str(), &st) != 0 || !done.insert(st.st_dev).second) continue;
        const UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
        // syncfs() needs a descriptor; without one, sync() covers all file systems but has no
        // result to put into `ok`.
        if (!fd) {
            ::sync();
            continue;
        }
        if (::syncfs(fd.get()) != 0) ok = false;
    }
    return ok;
}

}  // namespace qordep
