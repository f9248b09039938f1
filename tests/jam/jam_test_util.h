// Helpers shared by the JAM tests: a temporary directory and file access.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace jamtest {

// Gives a test a scratch directory that lasts as long as its object, whole-file binary reads and
// writes, and a decoder for checking the bytes read back.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the unique suffix over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/jamtest.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Needs off + 3 < s.size(). Each byte goes through uint8_t first, since a signed char of 0x80 or
// more would set the higher bits too.
inline std::uint32_t le32(const std::string& s, std::size_t off) {
    return std::uint32_t(std::uint8_t(s[off])) | std::uint32_t(std::uint8_t(s[off + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[off + 2])) << 16 |
           std::uint32_t(std::uint8_t(s[off + 3])) << 24;
}

}  // namespace jamtest
