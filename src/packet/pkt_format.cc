/*
 * Converts packet headers between their structs and the bytes on disk, one field at a time at
 * fixed offsets, so neither struct padding nor the host's byte order reaches the file.
 * encode_pkt_hdr and decode_pkt_hdr mirror each other: an offset changed in one must change in the
 * other. No value is checked here, the packet type included.
 */
#include "packet/pkt_format.h"

#include <algorithm>
#include <cstring>

#include "base/fs.h"

namespace qordep {

std::string PktHdr::password_text() const {
    // The size test comes first because a password of eight characters has no zero byte to stop
    // at.
    std::size_t n = 0;
    while (n < password.size() && password[n] != '\0') ++n;
    return std::string(password.data(), n);
}

void PktHdr::set_password(const std::string& text) {
    password.fill('\0');
    // Bytes past the eighth are dropped; a shorter text keeps the zeros just filled in behind it.
    std::memcpy(password.data(), text.data(), std::min(text.size(), password.size()));
}

std::string encode_pkt_hdr(const PktHdr& h) {
    unsigned char b[PKT_HDR_SIZE] = {};
    put_le16(b + 0, h.orig_node);
    put_le16(b + 2, h.dest_node);
    put_le16(b + 4, h.year);
    put_le16(b + 6, h.month);
    put_le16(b + 8, h.day);
    put_le16(b + 10, h.hour);
    put_le16(b + 12, h.minute);
    put_le16(b + 14, h.second);
    put_le16(b + 16, h.baud);
    put_le16(b + 18, h.pkt_type);
    put_le16(b + 20, h.orig_net);
    put_le16(b + 22, h.dest_net);
    b[24] = h.prod_code_lo;
    b[25] = h.rev_major;
    std::memcpy(b + 26, h.password.data(), 8);
    put_le16(b + 34, h.orig_zone_q);
    put_le16(b + 36, h.dest_zone_q);
    put_le16(b + 38, h.aux_net);
    put_le16(b + 40, h.cw_copy);
    b[42] = h.prod_code_hi;
    b[43] = h.rev_minor;
    put_le16(b + 44, h.cap_word);
    put_le16(b + 46, h.orig_zone);
    put_le16(b + 48, h.dest_zone);
    put_le16(b + 50, h.orig_point);
    put_le16(b + 52, h.dest_point);
    put_le32(b + 54, h.product_data);
    // The length is passed explicitly, since the bytes contain zeros that would end a C string
    // early.
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// The caller must supply 58 readable bytes, as no length is passed to check against.
PktHdr decode_pkt_hdr(const unsigned char* b) {
    PktHdr h;
    h.orig_node = get_le16(b + 0);
    h.dest_node = get_le16(b + 2);
    h.year = get_le16(b + 4);
    h.month = get_le16(b + 6);
    h.day = get_le16(b + 8);
    h.hour = get_le16(b + 10);
    h.minute = get_le16(b + 12);
    h.second = get_le16(b + 14);
    h.baud = get_le16(b + 16);
    h.pkt_type = get_le16(b + 18);
    h.orig_net = get_le16(b + 20);
    h.dest_net = get_le16(b + 22);
    h.prod_code_lo = b[24];
    h.rev_major = b[25];
    std::memcpy(h.password.data(), b + 26, 8);
    h.orig_zone_q = get_le16(b + 34);
    h.dest_zone_q = get_le16(b + 36);
    h.aux_net = get_le16(b + 38);
    h.cw_copy = get_le16(b + 40);
    h.prod_code_hi = b[42];
    h.rev_minor = b[43];
    h.cap_word = get_le16(b + 44);
    h.orig_zone = get_le16(b + 46);
    h.dest_zone = get_le16(b + 48);
    h.orig_point = get_le16(b + 50);
    h.dest_point = get_le16(b + 52);
    h.product_data = get_le32(b + 54);
    return h;
}

std::string encode_pkt_msghdr(const PktMsgHdr& h, const std::array<char, PKT_DATE_SIZE>& date) {
    unsigned char b[PKT_MSGHDR_SIZE] = {};
    put_le16(b + 0, h.type);
    put_le16(b + 2, h.orig_node);
    put_le16(b + 4, h.dest_node);
    put_le16(b + 6, h.orig_net);
    put_le16(b + 8, h.dest_net);
    put_le16(b + 10, h.attr);
    put_le16(b + 12, h.cost);
    // The date fills bytes 14 to 33, the end of the fixed part, and is copied whole, including
    // anything behind its first zero byte.
    std::memcpy(b + 14, date.data(), PKT_DATE_SIZE);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace qordep
