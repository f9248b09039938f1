// Type 2+ packets built byte by byte: the 58-byte header, packed messages
// and the two zero bytes that end a packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace qordep::test {

struct PacketHeader {
    // A point sender is stored with net 0xffff and its net in aux_net.
    NetAddr orig{}, dest{};
    std::string password{};  // up to 8 bytes, zero-filled
    std::uint16_t year = 2024, month = 0, day = 15, hour = 12, minute = 30, second = 45;
    std::uint16_t version = 2;
    std::uint16_t aux_net = 0;
};

// Product code 0xfe, revision 1.2, capability word 1 and its copy.
inline std::string packet_header(const PacketHeader& h) {
    std::string pw = h.password.substr(0, 8);
    pw.resize(8, '\0');
    std::string b;
    for (unsigned w : {h.orig.node, h.dest.node, unsigned(h.year), unsigned(h.month), unsigned(h.day),
                       unsigned(h.hour), unsigned(h.minute), unsigned(h.second), 0u /* baud */,
                       unsigned(h.version), h.orig.net, h.dest.net})
        b += le16(w);
    b += std::string("\xfe\x01", 2) + pw;
    b += le16(h.orig.zone) + le16(h.dest.zone) + le16(h.aux_net) + le16(0x0100);
    b += std::string("\x00\x02", 2) + le16(1);
    b += le16(h.orig.zone) + le16(h.dest.zone) + le16(h.orig.point) + le16(h.dest.point);
    return b + std::string(4, '\0');
}

struct PackedMsg {
    NetAddr orig{}, dest{};  // only net and node are stored
    std::uint16_t attr = 0, cost = 0;
    std::string date = "15 Jan 24  12:30:45";  // a field of 20 bytes, all of them usable
    std::string to{}, from{}, subject{};
    std::string text{};  // followed by its zero byte
    std::uint16_t type = 2;
};

inline std::string packed_msg(const PackedMsg& m) {
    std::string date = m.date.substr(0, 20);
    date.resize(20, '\0');
    std::string b;
    for (unsigned w : {unsigned(m.type), m.orig.node, m.dest.node, m.orig.net, m.dest.net,
                       unsigned(m.attr), unsigned(m.cost)})
        b += le16(w);
    return b + date + m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
}

// A header, the packed messages and the terminator.
inline std::string packet(const std::string& header, const std::vector<std::string>& msgs) {
    std::string p = header;
    for (const std::string& m : msgs) p += m;
    return p + std::string(2, '\0');
}

}  // namespace qordep::test
