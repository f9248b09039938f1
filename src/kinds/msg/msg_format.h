// The stored message of a *.MSG area: a 190-byte header, the text and one
// zero byte. Numbers are unsigned 16-bit little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep {

inline constexpr std::size_t kFidoHdrSize = 190;

// Field offsets and widths of the header.
enum FidoHdrLayout : std::size_t {
    FH_FROM = 0, FH_FROM_LEN = 36,
    FH_TO = 36, FH_TO_LEN = 36,
    FH_SUBJECT = 72, FH_SUBJECT_LEN = 72,
    FH_DATE = 144, FH_DATE_LEN = 20,
    FH_TIMES_READ = 164,
    FH_DEST_NODE = 166,
    FH_ORIG_NODE = 168,
    FH_COST = 170,
    FH_ORIG_NET = 172,
    FH_DEST_NET = 174,
    FH_DEST_ZONE = 176,
    FH_ORIG_ZONE = 178,
    FH_DEST_POINT = 180,
    FH_ORIG_POINT = 182,
    FH_REPLY_TO = 184,
    FH_ATTR = 186,
    FH_NEXT_REPLY = 188,
};

// In memory each text field holds at most its width less one characters.
struct FidoHdr {
    std::string from, to, subject, date;
    std::uint16_t times_read = 0;
    std::uint16_t dest_node = 0, orig_node = 0;
    std::uint16_t cost = 0;
    std::uint16_t orig_net = 0, dest_net = 0;
    std::uint16_t dest_zone = 0, orig_zone = 0;
    std::uint16_t dest_point = 0, orig_point = 0;
    std::uint16_t reply_to = 0;
    std::uint16_t attr = 0;
    std::uint16_t next_reply = 0;
};

// Decodes the first kFidoHdrSize bytes of `bytes` (the caller checks the size).
// Text fields end at their first zero byte and never use their last byte.
FidoHdr decode_fido_hdr(const unsigned char* bytes);
// The 190 bytes: text fields zero-padded to their full widths.
std::string encode_fido_hdr(const FidoHdr& h);
// The same bytes in place of what `out` held, keeping its room.
void encode_fido_hdr_into(std::string& out, const FidoHdr& h);

}  // namespace qordep
