// Encoding and decoding the 190-byte header of a *.MSG file.
#include "kinds/msg/msg_format.h"

#include <algorithm>
#include <cstring>

#include "base/fs.h"

namespace qordep {

namespace {

// A field that holds no zero byte is cut one short of its width.
std::string text_field(const unsigned char* p, std::size_t width) {
    const char* s = reinterpret_cast<const char*>(p);
    // The search stops at width - 1, so a field need not hold a terminator; whatever follows its
    // first zero byte is dropped and does not survive decoding and encoding again.
    return std::string(s, strnlen(s, width - 1));
}

// Writes no terminator or padding itself: `out` must already be zero-filled to the full header
// size.
void put_text(std::string& out, std::size_t offset, const std::string& s, std::size_t width) {
    // A subject of 80 characters in its 72-byte field gives n = 71, which leaves the last byte
    // zero.
    std::size_t n = std::min(s.size(), width - 1);
    // Stopping at an embedded zero keeps characters behind it out of the file, where text_field
    // would not read them back.
    std::size_t nul = s.find('\0');
    if (nul != std::string::npos) n = std::min(n, nul);
    // Replaces n bytes by n bytes, so the length stays the same and later offsets remain valid.
    out.replace(offset, n, s, 0, n);
}

// Overwrites two bytes in place and never grows `out`, which must already reach offset + 2.
void put16(std::string& out, std::size_t offset, std::uint16_t v) {
    put_le16(reinterpret_cast<unsigned char*>(out.data()) + offset, v);
}

}  // namespace

FidoHdr decode_fido_hdr(const unsigned char* b) {
    FidoHdr h;
    h.from = text_field(b + FH_FROM, FH_FROM_LEN);
    h.to = text_field(b + FH_TO, FH_TO_LEN);
    h.subject = text_field(b + FH_SUBJECT, FH_SUBJECT_LEN);
    h.date = text_field(b + FH_DATE, FH_DATE_LEN);
    h.times_read = get_le16(b + FH_TIMES_READ);
    h.dest_node = get_le16(b + FH_DEST_NODE);
    h.orig_node = get_le16(b + FH_ORIG_NODE);
    h.cost = get_le16(b + FH_COST);
    // The nets are stored origin first, unlike the nodes, zones and points.
    h.orig_net = get_le16(b + FH_ORIG_NET);
    h.dest_net = get_le16(b + FH_DEST_NET);
    h.dest_zone = get_le16(b + FH_DEST_ZONE);
    h.orig_zone = get_le16(b + FH_ORIG_ZONE);
    h.dest_point = get_le16(b + FH_DEST_POINT);
    h.orig_point = get_le16(b + FH_ORIG_POINT);
    h.reply_to = get_le16(b + FH_REPLY_TO);
    h.attr = get_le16(b + FH_ATTR);
    h.next_reply = get_le16(b + FH_NEXT_REPLY);
    return h;
}

std::string encode_fido_hdr(const FidoHdr& h) {
    std::string out;
    encode_fido_hdr_into(out, h);
    return out;
}

void encode_fido_hdr_into(std::string& out, const FidoHdr& h) {
    // Must come before the puts, which rely on its size and zeros. `out` must not be one of the
    // strings of `h`, as it is overwritten before they are read.
    out.assign(kFidoHdrSize, '\0');
    put_text(out, FH_FROM, h.from, FH_FROM_LEN);
    put_text(out, FH_TO, h.to, FH_TO_LEN);
    put_text(out, FH_SUBJECT, h.subject, FH_SUBJECT_LEN);
    put_text(out, FH_DATE, h.date, FH_DATE_LEN);
    put16(out, FH_TIMES_READ, h.times_read);
    put16(out, FH_DEST_NODE, h.dest_node);
    put16(out, FH_ORIG_NODE, h.orig_node);
    put16(out, FH_COST, h.cost);
    put16(out, FH_ORIG_NET, h.orig_net);
    put16(out, FH_DEST_NET, h.dest_net);
    put16(out, FH_DEST_ZONE, h.dest_zone);
    put16(out, FH_ORIG_ZONE, h.orig_zone);
    put16(out, FH_DEST_POINT, h.dest_point);
    put16(out, FH_ORIG_POINT, h.orig_point);
    put16(out, FH_REPLY_TO, h.reply_to);
    put16(out, FH_ATTR, h.attr);
    // Fills bytes 188 and 189, the end of the 190.
    put16(out, FH_NEXT_REPLY, h.next_reply);
}

}  // namespace qordep
