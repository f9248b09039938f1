// Bytes of the stored formats as the tests build and read them, written out
// here by hand so that no test checks the code under test against itself:
// little-endian words, zero-filled text fields, the addresses of the message
// headers, the CRC-32 of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep::test {

inline std::string le16(unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }
inline std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// The same words put at `at`; the string grows with zero bytes to hold them.
inline void le16(std::string& s, std::size_t at, std::uint16_t v) {
    if (s.size() < at + 2) s.resize(at + 2, '\0');
    s.replace(at, 2, le16(v));
}
inline void le32(std::string& s, std::size_t at, std::uint32_t v) {
    if (s.size() < at + 4) s.resize(at + 4, '\0');
    s.replace(at, 4, le32(v));
}

// The word at `at`; all bits set when the string ends before it, so that a
// file cut short fails the comparison that reads it.
inline std::uint32_t rd32(const std::string& s, std::size_t at) {
    if (at > s.size() || s.size() - at < 4) return 0xffffffffu;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + std::size_t(i)]);
    return v;
}
inline std::uint16_t rd16(const std::string& s, std::size_t at) {
    if (at > s.size() || s.size() - at < 2) return 0xffff;
    return std::uint16_t(static_cast<unsigned char>(s[at]) |
                         (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The text in a field of `width` bytes: at most width-1 characters, then
// zero bytes.
inline std::string fixed(const std::string& s, std::size_t width) {
    std::string f = s.substr(0, width - 1);
    f.resize(width, '\0');
    return f;
}

// An address as the *.MSG and packet headers store it, word by word.
struct NetAddr {
    unsigned zone, net, node, point;
};

// The standard CRC-32 (initial all ones, result complemented).
inline std::uint32_t file_crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

}  // namespace qordep::test
