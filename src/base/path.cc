/*
 * Answers questions about paths and prepares directories, partly from the text alone and partly by
 * asking the file system. check_dir rewrites the caller's string so that a file name can be
 * appended to it directly, as home_first does with its home. fix_path may remove a file and create
 * a directory, and hands a failure back as an abort status.
 */
#include "base/path.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"

namespace qordep {

bool is_full_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool check_dir(std::string& path) {
    if (path.empty()) return true;
    // The root keeps its slash, since stripping it would leave nothing to stat. When a check below
    // fails, the path stays without the slash removed here.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    // stat, never chdir: the working directory is shared with the log reader.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (access(path.c_str(), X_OK) != 0) return false;
    if (path.back() != '/') path.push_back('/');
    // "./in/" becomes "in/"; "." has become "./" above and ends up empty, which this function
    // accepts as well.
    if (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.erase(0, 2);
    return true;
}

Status fix_path(const std::string& dir) {
    // Only the exact name counts: a case variant is another file on Linux
    // and must neither be removed nor taken for the directory.
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Status();
        if (S_ISREG(st.st_mode)) {
            chmod(dir.c_str(), (st.st_mode & 07777) | S_IWUSR);
            unlink(dir.c_str());
        }
    }
    // mkdir makes one level only, so a missing parent ends in the error below, as does anything
    // still holding the name.
    if (mkdir(dir.c_str(), 0777) == 0) return Status();
    std::perror(dir.c_str());
    std::string msg = strprintf("fix_path: error making dir: `%s'\n", dir.c_str());
    std::fprintf(stderr, "\a%s", msg.c_str());
    std::fflush(stderr);
    write_log_text(0, msg);
    return Status::abort();
}

std::string home_first(const std::string& home, const std::string& name) {
    if (is_full_path(name)) return name;
    std::string candidate = home + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    return name;
}

std::string file_part(const std::string& path) {
    std::size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string dir_part(const std::string& path) {
    std::size_t p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string real_dir(const std::string& dir) {
    // Given a null buffer, realpath allocates the result, hence the free below.
    char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    std::free(real);
    struct stat st;
    if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return out;
}

}  // namespace qordep
