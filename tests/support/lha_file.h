// LHA archives built byte by byte: members stored uncompressed (-lh0-) with
// level-0 headers, as lha writes them. An archive is its members and one
// zero byte.
#pragma once

#include <string>

#include "support/bytes.h"

namespace qordep::test {

inline std::string lha_member(const std::string& name, const std::string& data) {
    // CRC-16 (ARC polynomial) of the data.
    unsigned crc = 0;
    for (unsigned char c : data) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    const auto size = static_cast<std::uint32_t>(data.size());
    std::string body = "-lh0-" + le32(size) + le32(size) + le32(0x58210000u) /* DOS time */ +
                       std::string("\x20\x00", 2) /* attribute, level 0 */ + char(name.size()) +
                       name + le16(crc);
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    return std::string{char(body.size()), char(sum & 0xff)} + body + data;
}

}  // namespace qordep::test
