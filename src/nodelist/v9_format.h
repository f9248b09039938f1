// The compiled version-9 index "ver9idx.<ext>": a header, the net records
// sorted by (net, zone) and the node records of every net. All numbers
// little-endian, records packed; written and read field by field.
// Its control file "ver9inc.<ext>" uses the 17-byte record of ndl_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/fs.h"

namespace qordep {

inline constexpr std::uint16_t kV9Version = 1;
inline constexpr std::uint32_t kV9Magic = 0xB9060796u;

// Header, 68 bytes at offset 0:
//   0 u16 version (1)     2 u16 reserved      4 u32 magic
//   8 u32 net count      12 u32 node count   16 u16 hubs (largest per net)
//  18 u16 reserved       20 u32 build time   24 44 bytes reserved
inline constexpr std::size_t kV9HeaderSize = 68;

struct V9Header {
    std::uint16_t version = kV9Version;
    std::uint32_t magic = kV9Magic;
    std::uint32_t net_count = 0;
    std::uint32_t node_count = 0;
    std::uint16_t hubs = 0;
    std::uint32_t build_time = 0;
};

inline void encode_v9_header(const V9Header& h, unsigned char* out) {
    for (std::size_t i = 0; i < kV9HeaderSize; ++i) out[i] = 0;
    put_le16(out + 0, h.version);
    put_le32(out + 4, h.magic);
    put_le32(out + 8, h.net_count);
    put_le32(out + 12, h.node_count);
    put_le16(out + 16, h.hubs);
    put_le32(out + 20, h.build_time);
}

inline V9Header decode_v9_header(const unsigned char* in) {
    V9Header h;
    h.version = get_le16(in + 0);
    h.magic = get_le32(in + 4);
    h.net_count = get_le32(in + 8);
    h.node_count = get_le32(in + 12);
    h.hubs = get_le16(in + 16);
    h.build_time = get_le32(in + 20);
    return h;
}

// Net record, 12 bytes:
//   0 u16 net (a Zone line's own record: the zone; a Region line's: the region)
//   2 u16 zone   4 u16 region   6 u16 count of counted node records
//   8 u32 file offset of the net's first node record
inline constexpr std::size_t kV9NetRecSize = 12;

struct V9NetRec {
    std::uint16_t net = 0;
    std::uint16_t zone = 0;
    std::uint16_t region = 0;
    std::uint16_t count = 0;
    std::uint32_t offset = 0;
};

inline void encode_v9_net(const V9NetRec& r, unsigned char* out) {
    put_le16(out + 0, r.net);
    put_le16(out + 2, r.zone);
    put_le16(out + 4, r.region);
    put_le16(out + 6, r.count);
    put_le32(out + 8, r.offset);
}

inline V9NetRec decode_v9_net(const unsigned char* in) {
    V9NetRec r;
    r.net = get_le16(in + 0);
    r.zone = get_le16(in + 2);
    r.region = get_le16(in + 4);
    r.count = get_le16(in + 6);
    r.offset = get_le32(in + 8);
    return r;
}

// Node record, 4 bytes: 0 u16 node (0 = the net's own line), 2 byte hub
// index (0 = under no hub), 3 byte reserved. Per net: the counted records
// sorted by node, then one uncounted record per Hub line in order.
inline constexpr std::size_t kV9NodeRecSize = 4;

struct V9NodeRec {
    std::uint16_t node = 0;
    std::uint8_t hub = 0;
};

inline void encode_v9_node(const V9NodeRec& r, unsigned char* out) {
    put_le16(out + 0, r.node);
    out[2] = r.hub;
    out[3] = 0;
}

inline V9NodeRec decode_v9_node(const unsigned char* in) {
    V9NodeRec r;
    r.node = get_le16(in + 0);
    r.hub = in[2];
    return r;
}

}  // namespace qordep
