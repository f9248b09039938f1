// The node index of a NODELIST data line ("nodeidx.<name>") and its control
// file ("nodeinc.<name>"). All numbers little-endian, records packed; written
// and read field by field, never as a struct image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fs.h"

namespace qordep {

// nodeidx: one 8-byte record per Zone, Region or Host line, in file order and
// line order.
//   0  byte  kind         0 Zone, 1 Region, 2 Host
//   1  u16   number       the line's second field
//   3  byte  file number  1-based position of the nodelist file
//   4  u32   offset       byte offset of the line in that nodelist file
inline constexpr std::size_t kNdlIdxRecSize = 8;
enum NdlIdxKind : std::uint8_t { NDL_ZONE = 0, NDL_REGION = 1, NDL_HOST = 2 };

struct NdlIdxRec {
    std::uint8_t kind = 0;
    std::uint16_t number = 0;
    std::uint8_t file_number = 0;
    std::uint32_t offset = 0;
};

inline void encode_ndl_idx(const NdlIdxRec& r, unsigned char* out) {
    out[0] = r.kind;
    put_le16(out + 1, r.number);
    out[3] = r.file_number;
    put_le32(out + 4, r.offset);
}

inline NdlIdxRec decode_ndl_idx(const unsigned char* in) {
    NdlIdxRec r;
    r.kind = in[0];
    r.number = get_le16(in + 1);
    r.file_number = in[3];
    r.offset = get_le32(in + 4);
    return r;
}

// nodeinc (and ver9inc): one 17-byte record per nodelist file, in the order
// of the chosen files.
//   0  byte      name length  length of the file name; written, never read
//   1  12 bytes  name         first 12 characters, NUL-padded (no NUL when 12 long)
//  13  u32       CRC-32       of the whole nodelist file
inline constexpr std::size_t kNdlIncRecSize = 17;
inline constexpr std::size_t kNdlIncNameMax = 12;

struct NdlIncRec {
    std::string name;  // the stored bytes up to the first NUL
    std::uint32_t crc = 0;
};

inline std::string encode_ndl_inc(const std::string& name, std::uint32_t crc) {
    std::string rec(kNdlIncRecSize, '\0');
    rec[0] = static_cast<char>(static_cast<unsigned char>(name.size() & 0xff));
    rec.replace(1, std::min(name.size(), kNdlIncNameMax), name, 0, kNdlIncNameMax);
    put_le32(reinterpret_cast<unsigned char*>(&rec[13]), crc);
    return rec;
}

inline NdlIncRec decode_ndl_inc(const unsigned char* in) {
    NdlIncRec r;
    std::size_t n = 0;
    while (n < kNdlIncNameMax && in[1 + n] != 0) ++n;
    r.name.assign(reinterpret_cast<const char*>(in + 1), n);
    r.crc = get_le32(in + 13);
    return r;
}

}  // namespace qordep
