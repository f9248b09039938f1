// The programs that interop and archiver tests run beside qordep: crashmail,
// crashwrite, binkd, jamnntpd, the archivers and python3. Without one of them
// a test is skipped; with QORDEP_REQUIRE_PEERS=1 (set by `make check` and the
// CI, whose set-up installs them all) a missing one is a broken set-up and
// the test fails instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qordep::test {

// The full path of an executable program: from PATH, then from the sbin
// directories (binkd lives there, outside a plain user's PATH); "" when none.
inline std::string peer_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        std::size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

inline bool peers_required() {
    const char* v = std::getenv("QORDEP_REQUIRE_PEERS");
    return v != nullptr && std::string(v) == "1";
}

// The first of the programs that is not installed, or "".
inline std::string missing_peer(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (peer_path(p).empty()) return p;
    return "";
}

}  // namespace qordep::test

// Skips the test (or fails it, when peers are required) unless every program
// named is installed. For a test body or a fixture's SetUp.
#define NEED_PEERS(...)                                                                     \
    do {                                                                                    \
        const std::string qordep_missing_ = ::qordep::test::missing_peer({__VA_ARGS__});   \
        if (!qordep_missing_.empty()) {                                                     \
            if (::qordep::test::peers_required())                                           \
                FAIL() << qordep_missing_                                                   \
                       << " is not installed, and QORDEP_REQUIRE_PEERS=1 needs every peer " \
                          "(scripts/setup.sh)";                                             \
            GTEST_SKIP() << qordep_missing_ << " is not installed (scripts/setup.sh)";     \
        }                                                                                   \
    } while (0)
