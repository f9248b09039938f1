// The type 2+ packet on disk: a 58-byte packet header, packed messages
// (a 34-byte fixed part, then to name, from name, subject and text, each
// ending in a zero byte), and a terminator of two zero bytes. Every number is
// little-endian; records are converted field by field, never by casting
// memory. Intermediate packets (".?ip") have no terminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep {

inline constexpr std::size_t PKT_HDR_SIZE = 58;
inline constexpr std::size_t PKT_MSGHDR_SIZE = 34;
inline constexpr std::size_t PKT_DATE_SIZE = 20;

// "No product code assigned": the code of programs without a registered one.
inline constexpr std::uint16_t kProductCode = 0x00FE;
inline constexpr std::uint8_t kRevisionMajor = 1;
inline constexpr std::uint8_t kRevisionMinor = 2;
inline constexpr std::uint16_t kCapWord = 0x0001;
inline constexpr std::uint16_t kCapWordCopy = 0x0100;  // byte-swapped copy
inline constexpr std::uint16_t kPointNet = 0xFFFF;     // origin net of a point sender

// `pkt_hdr`: the 27 fields in file order.
struct PktHdr {
    std::uint16_t orig_node = 0;   // 0
    std::uint16_t dest_node = 0;   // 2
    std::uint16_t year = 0;        // 4, with century
    std::uint16_t month = 0;       // 6, 0 to 11
    std::uint16_t day = 0;         // 8
    std::uint16_t hour = 0;        // 10
    std::uint16_t minute = 0;      // 12
    std::uint16_t second = 0;      // 14
    std::uint16_t baud = 0;        // 16
    std::uint16_t pkt_type = 2;    // 18
    std::uint16_t orig_net = 0;    // 20, kPointNet for a point sender
    std::uint16_t dest_net = 0;    // 22
    std::uint8_t prod_code_lo = 0; // 24
    std::uint8_t rev_major = 0;    // 25
    std::array<char, 8> password{};  // 26, zero-padded, no zero when 8 long
    std::uint16_t orig_zone_q = 0; // 34, copy
    std::uint16_t dest_zone_q = 0; // 36, copy
    std::uint16_t aux_net = 0;     // 38
    std::uint16_t cw_copy = 0;     // 40
    std::uint8_t prod_code_hi = 0; // 42
    std::uint8_t rev_minor = 0;    // 43
    std::uint16_t cap_word = 0;    // 44
    std::uint16_t orig_zone = 0;   // 46
    std::uint16_t dest_zone = 0;   // 48
    std::uint16_t orig_point = 0;  // 50
    std::uint16_t dest_point = 0;  // 52
    std::uint32_t product_data = 0;  // 54

    std::string password_text() const;  // up to the first zero byte, at most 8
    void set_password(const std::string& text);  // cut to 8, zero-padded
};

// The fixed part of a packed message; the date is kept beside it.
struct PktMsgHdr {
    std::uint16_t type = 2;
    std::uint16_t orig_node = 0;
    std::uint16_t dest_node = 0;
    std::uint16_t orig_net = 0;
    std::uint16_t dest_net = 0;
    std::uint16_t attr = 0;
    std::uint16_t cost = 0;
};

std::string encode_pkt_hdr(const PktHdr& h);                 // 58 bytes
PktHdr decode_pkt_hdr(const unsigned char* p);               // reads 58 bytes
// The 34-byte fixed part: seven 16-bit fields, then the 20 date bytes (the
// date text cut to 19 and zero-padded; raw received bytes are kept as given).
std::string encode_pkt_msghdr(const PktMsgHdr& h, const std::array<char, PKT_DATE_SIZE>& date);

}  // namespace qordep
