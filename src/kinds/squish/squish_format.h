// The Squish message base on disk: "%s.sqd" holds a base header and one
// frame per message, "%s.sqi" one index record per message, "%s.sql" the
// readers' lastread numbers. Every integer is little-endian and every record
// packed; records are converted field by field, never by casting memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qordep {

inline constexpr std::size_t SQBASE_SIZE = 256;
inline constexpr std::size_t SQHDR_SIZE = 28;
inline constexpr std::size_t XMSG_SIZE = 238;
inline constexpr std::size_t SQIDX_SIZE = 12;

inline constexpr std::uint32_t SQHDR_ID = 0xAFAE4453u;
inline constexpr std::uint16_t FRAME_MSG = 0;
inline constexpr std::uint16_t FRAME_FREE = 1;
inline constexpr std::uint16_t FRAME_UPDATE = 3;  // being written

inline constexpr std::uint32_t XMSG_UMSGID_VALID = 0x00020000u;
inline constexpr std::uint32_t SQIDX_DELETED = 0xFFFFFFFFu;

// Base header `_sqbase`, at offset 0 of the .sqd.
struct SqBase {
    std::uint16_t len = SQBASE_SIZE;
    std::uint16_t rsvd1 = 0;
    std::uint32_t num_msg = 0;
    std::uint32_t high_msg = 0;
    std::uint32_t skip_msg = 0;
    std::uint32_t high_water = 0;
    std::uint32_t uid = 1;
    std::array<unsigned char, 80> base{};
    std::uint32_t begin_frame = 0;
    std::uint32_t last_frame = 0;
    std::uint32_t first_free = 0;
    std::uint32_t last_free = 0;
    std::uint32_t end_frame = SQBASE_SIZE;
    std::uint32_t max_msg = 0;
    std::uint16_t keep_days = 0;
    std::uint16_t sz_sqhdr = SQHDR_SIZE;
    std::array<unsigned char, 124> rsvd2{};
};

// Frame header `SQHDR`; the frame's room follows it.
struct SqHdr {
    std::uint32_t id = SQHDR_ID;
    std::uint32_t next_frame = 0;
    std::uint32_t prev_frame = 0;
    std::uint32_t frame_length = 0;
    std::uint32_t msg_length = 0;
    std::uint32_t clen = 0;
    std::uint16_t frame_type = FRAME_MSG;
    std::uint16_t rsvd = 0;
};

struct SqAddr {
    std::uint16_t zone = 0, net = 0, node = 0, point = 0;
};

// Message header `XMSG`. The two dates are DOS date word (low half) and DOS
// time word (high half), as they lie in the file.
struct XMsg {
    std::uint32_t attr = 0;
    std::array<char, 36> from{};
    std::array<char, 36> to{};
    std::array<char, 72> subj{};
    SqAddr orig;
    SqAddr dest;
    std::uint32_t date_written = 0;
    std::uint32_t date_arrived = 0;
    std::int16_t utc_ofs = 0;
    std::uint32_t replyto = 0;
    std::array<std::uint32_t, 9> replies{};
    std::uint32_t umsgid = 0;
    std::array<char, 20> ftsc_date{};
};

// Index record `SQIDX`.
struct SqIdx {
    std::uint32_t ofs = 0;
    std::uint32_t umsgid = 0;
    std::uint32_t hash = 0;
    bool deleted() const { return ofs == SQIDX_DELETED && umsgid == SQIDX_DELETED; }
};

using SqBaseBytes = std::array<unsigned char, SQBASE_SIZE>;
using SqHdrBytes = std::array<unsigned char, SQHDR_SIZE>;
using XMsgBytes = std::array<unsigned char, XMSG_SIZE>;
using SqIdxBytes = std::array<unsigned char, SQIDX_SIZE>;

SqBase load_sqbase(const unsigned char* p);
SqHdr load_sqhdr(const unsigned char* p);
XMsg load_xmsg(const unsigned char* p);
SqIdx load_sqidx(const unsigned char* p);
SqBaseBytes store_sqbase(const SqBase& b);
SqHdrBytes store_sqhdr(const SqHdr& h);
XMsgBytes store_xmsg(const XMsg& x);
SqIdxBytes store_sqidx(const SqIdx& i);

// The index hash of a to name: ASCII capitals folded, top bit cleared.
std::uint32_t squish_hash(const std::string& name);

// A NUL-terminated fixed field as a string (stops at the first NUL).
template <std::size_t N>
std::string field_text(const std::array<char, N>& f) {
    std::size_t n = 0;
    while (n < N && f[n] != '\0') ++n;
    return std::string(f.data(), n);
}
// Fills a fixed field with at most N - 1 characters and zero padding.
template <std::size_t N>
void set_field_text(std::array<char, N>& f, const std::string& s) {
    f.fill('\0');
    for (std::size_t i = 0; i < s.size() && i + 1 < N; ++i) f[i] = s[i];
}

}  // namespace qordep
