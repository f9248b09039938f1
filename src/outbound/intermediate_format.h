// The files of an outbound area's intermediate directory ("<outbound>.qdx"),
// which only this system reads:
//
//   XXXXXXXX.?ip   a type 2+ packet without its terminator (header, then
//                  packed messages); ? is the packet flavour letter o c d h i
//   XXXXXXXX.?if   attach list: list header, then "<prefix><path>\r\n" lines,
//                  prefix "^" (kill file sent), "#" (truncate it) or none;
//                  ? is the flow-file flavour letter f c d h i
//   XXXXXXXX.ir    request list: list header, then "<name>\r\n" lines
//
// The list header is the route-to address: zone, net, node and point, each a
// 16-bit little-endian number, in that order (8 bytes).
#pragma once

#include <cstddef>
#include <string>

#include "base/address.h"
#include "base/fs.h"

namespace qordep {

inline constexpr std::size_t OIP_LIST_HDR_SIZE = 8;

inline std::string encode_list_hdr(const Addr& a) {
    unsigned char b[OIP_LIST_HDR_SIZE];
    put_le16(b + 0, a.zone);
    put_le16(b + 2, a.net);
    put_le16(b + 4, a.node);
    put_le16(b + 6, a.point);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// Reads the 8 bytes at `p`.
inline Addr decode_list_hdr(const unsigned char* p) {
    Addr a;
    a.zone = get_le16(p + 0);
    a.net = get_le16(p + 2);
    a.node = get_le16(p + 4);
    a.point = get_le16(p + 6);
    return a;
}

}  // namespace qordep
