// Stored *.MSG messages built byte by byte for the end-to-end tests of the
// script functions.
#pragma once

#include <cstdint>
#include <string>

namespace qordep::test {

struct MsgFile {
    std::string from, to, subject, date;
    std::uint16_t dest_zone = 0, dest_net = 0, dest_node = 0, dest_point = 0;
    std::uint16_t orig_zone = 0, orig_net = 0, orig_node = 0, orig_point = 0;
    std::uint16_t attr = 0;
    std::string text;  // stored after the header, followed by one zero byte
};

inline std::string msg_file_bytes(const MsgFile& m) {
    std::string out;
    auto field = [&](const std::string& s, std::size_t width) {
        std::string f = s.substr(0, width - 1);
        f.resize(width, '\0');
        out += f;
    };
    auto word = [&](std::uint16_t v) {
        out += char(v & 0xff);
        out += char(v >> 8);
    };
    field(m.from, 36);
    field(m.to, 36);
    field(m.subject, 72);
    field(m.date, 20);
    word(0);  // times read
    word(m.dest_node);
    word(m.orig_node);
    word(0);  // cost
    word(m.orig_net);
    word(m.dest_net);
    word(m.dest_zone);
    word(m.orig_zone);
    word(m.dest_point);
    word(m.orig_point);
    word(0);  // reply to
    word(m.attr);
    word(0);  // next reply
    out += m.text;
    out += '\0';
    return out;
}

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
