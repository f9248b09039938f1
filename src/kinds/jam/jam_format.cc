// Serialisers of the JAM records and the attribute mappings.
#include "base/invariant.h"
#include "kinds/jam/jam_format.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/crc32.h"
#include "base/fs.h"
#include "base/names.h"
#include "base/text.h"

namespace qordep {

namespace {

// A packed buffer of the wrong size means the field list above no longer
// matches the file layout: nothing written with it could be trusted.
void check_size(std::size_t got, std::size_t want, const char* what) {
    // Runs once the fields are written, comparing how far the cursor moved with the record size;
    // callers pass `p.p - out`.
    QORDEP_ASSERT(got == want, Broken::shown(strprintf("internal error (jam): %s\n", what)));
}

// A write cursor: each call stores at `p` and moves it on by the bytes written, so the order of
// calls is the file layout. It knows no end, so the buffer must have room for the whole record.
struct Put {
    unsigned char* p;
    void u32(std::uint32_t v) { put_le32(p, v); p += 4; }
    void u16(std::uint16_t v) { put_le16(p, v); p += 2; }
    void bytes(const void* src, std::size_t n) { std::memcpy(p, src, n); p += n; }
};

// The reading twin of Put. The unpack functions have no size check, so a field moved or added in a
// pack function must be changed in its unpack function as well.
struct Get {
    const unsigned char* p;
    std::uint32_t u32() { std::uint32_t v = get_le32(p); p += 4; return v; }
    std::uint16_t u16() { std::uint16_t v = get_le16(p); p += 2; return v; }
    void bytes(void* dst, std::size_t n) { std::memcpy(dst, p, n); p += n; }
};

struct BitPair {
    std::uint32_t jam;
    std::uint16_t other;
};

// One table serves both directions. Bits without a row are dropped in a conversion: JAM_TYPEECHO,
// JAM_TYPENET and JAM_DELETED are in neither table.
constexpr BitPair kAttrMap[] = {
    {JAM_LOCAL, ATTR_LOCAL},         {JAM_INTRANSIT, ATTR_INTRANSIT},
    {JAM_PRIVATE, ATTR_PRIVATE},     {JAM_READ, ATTR_RECEIVED},
    {JAM_SENT, ATTR_SENT},           {JAM_KILLSENT, ATTR_KILLSENT},
    {JAM_HOLD, ATTR_HOLD},           {JAM_CRASH, ATTR_CRASH},
    {JAM_FILEREQUEST, ATTR_REQUEST}, {JAM_FILEATTACH, ATTR_FILE},
    {JAM_RECEIPTREQ, ATTR_RRQ},      {JAM_ORPHAN, ATTR_ORPHAN},
};

// Shares no JAM bit with kAttrMap, so the results of both tables can be ORed into one attribute
// word.
constexpr BitPair kFlagMap[] = {
    {JAM_IMMEDIATE, FLAG_IMM}, {JAM_DIRECT, FLAG_DIR},     {JAM_GATE, FLAG_ZON},
    {JAM_TRUNCFILE, FLAG_TFS}, {JAM_KILLFILE, FLAG_KFS},   {JAM_CONFIRMREQ, FLAG_CFM},
    {JAM_FPU, FLAG_FPU},       {JAM_LOCKED, FLAG_LOK},
};

// N comes from the array, so a new row needs no count changed. With kAttrMap, ATTR_HOLD and
// ATTR_CRASH together give 0x80 | 0x100 = 0x180.
template <std::size_t N>
std::uint32_t to_jam(const BitPair (&map)[N], std::uint16_t bits) {
    std::uint32_t out = 0;
    for (const BitPair& b : map)
        if (bits & b.other) out |= b.jam;
    return out;
}

template <std::size_t N>
std::uint16_t from_jam(const BitPair (&map)[N], std::uint32_t bits) {
    std::uint16_t out = 0;
    // The OR is computed as int, hence the cast back to 16 bits; nothing is lost, since both
    // operands fit.
    for (const BitPair& b : map)
        if (bits & b.jam) out = static_cast<std::uint16_t>(out | b.other);
    return out;
}

}  // namespace

// The fields add up to 4 + 5 * 4 + 1000 = 1024 bytes.
void pack_jam_hdrinfo(const JamHdrInfo& info, unsigned char* out) {
    Put p{out};
    p.bytes(info.signature, 4);
    p.u32(info.date_created);
    p.u32(info.mod_counter);
    p.u32(info.active_msgs);
    p.u32(info.password_crc);
    p.u32(info.base_msg_num);
    p.bytes(info.reserved, sizeof info.reserved);
    check_size(static_cast<std::size_t>(p.p - out), HDRINFO_SIZE, "pbuf - buf == HDRINFO_SIZE");
}

// The signature is copied, not judged; callers test it with jam_signature_ok.
void unpack_jam_hdrinfo(const unsigned char* in, JamHdrInfo& info) {
    Get g{in};
    g.bytes(info.signature, 4);
    info.date_created = g.u32();
    info.mod_counter = g.u32();
    info.active_msgs = g.u32();
    info.password_crc = g.u32();
    info.base_msg_num = g.u32();
    // Kept so that a load, change and store writes these bytes back as they were.
    g.bytes(info.reserved, sizeof info.reserved);
}

// 4 signature bytes, two 16-bit words and 17 numbers of 32 bits: 4 + 4 + 68 = 76 bytes.
void pack_jam_hdr(const JamHdr& h, unsigned char* out) {
    Put p{out};
    p.bytes(h.signature, 4);
    p.u16(h.revision);
    p.u16(h.reserved_word);
    // The order of this list is the order on disk: `attribute` is the twelfth value and so lands
    // at 8 + 11 * 4 = 52.
    for (std::uint32_t v : {h.subfield_len, h.times_read, h.msgid_crc, h.reply_crc, h.reply_to,
                            h.reply_1st, h.reply_next, h.date_written, h.date_received,
                            h.date_processed, h.msg_num, h.attribute, h.attribute2,
                            h.txt_offset, h.txt_len, h.password_crc, h.cost})
        p.u32(v);
    check_size(static_cast<std::size_t>(p.p - out), HDR_SIZE, "pbuf - buf == HDR_SIZE");
}

void unpack_jam_hdr(const unsigned char* in, JamHdr& h) {
    Get g{in};
    g.bytes(h.signature, 4);
    h.revision = g.u16();
    h.reserved_word = g.u16();
    // Pointers, because the list would otherwise hold copies and the fields would stay unset. The
    // order must match the list in pack_jam_hdr.
    for (std::uint32_t* v : {&h.subfield_len, &h.times_read, &h.msgid_crc, &h.reply_crc,
                             &h.reply_to, &h.reply_1st, &h.reply_next, &h.date_written,
                             &h.date_received, &h.date_processed, &h.msg_num, &h.attribute,
                             &h.attribute2, &h.txt_offset, &h.txt_len, &h.password_crc, &h.cost})
        *v = g.u32();
}

void pack_jam_idx(const JamIdx& idx, unsigned char* out) {
    Put p{out};
    p.u32(idx.user_crc);
    p.u32(idx.hdr_offset);
    check_size(static_cast<std::size_t>(p.p - out), IDX_SIZE, "pbuf - buf == IDX_SIZE");
}

void unpack_jam_idx(const unsigned char* in, JamIdx& idx) {
    idx.user_crc = get_le32(in);
    idx.hdr_offset = get_le32(in + 4);
}

// Defines four functions per record, built on its pack and unpack pair by name. The record is
// decoded only after a full read; the count is passed on unchanged, so callers compare it with
// SIZE to notice a short transfer or an error.
#define QORDEP_JAM_IO(Name, Type, SIZE)                                          \
    long load_##Name(int fd, Type& rec) {                                        \
        unsigned char buf[SIZE];                                                 \
        long n = read_full(fd, buf, SIZE);                                       \
        if (n == static_cast<long>(SIZE)) unpack_##Name(buf, rec);               \
        return n;                                                                \
    }                                                                            \
    long store_##Name(int fd, const Type& rec) {                                 \
        unsigned char buf[SIZE];                                                 \
        pack_##Name(rec, buf);                                                   \
        return write_full(fd, buf, SIZE);                                        \
    }                                                                            \
    long pread_##Name(int fd, std::int64_t offset, Type& rec) {                  \
        unsigned char buf[SIZE];                                                 \
        long n = pread_full(fd, buf, SIZE, offset);                              \
        if (n == static_cast<long>(SIZE)) unpack_##Name(buf, rec);               \
        return n;                                                                \
    }                                                                            \
    long pwrite_##Name(int fd, std::int64_t offset, const Type& rec) {           \
        unsigned char buf[SIZE];                                                 \
        pack_##Name(rec, buf);                                                   \
        return pwrite_full(fd, buf, SIZE, offset);                               \
    }

QORDEP_JAM_IO(jam_hdrinfo, JamHdrInfo, HDRINFO_SIZE)
QORDEP_JAM_IO(jam_hdr, JamHdr, HDR_SIZE)
QORDEP_JAM_IO(jam_idx, JamIdx, IDX_SIZE)

#undef QORDEP_JAM_IO

bool jam_signature_ok(const char signature[4]) {
    // Compares all four bytes, the closing zero included.
    return std::memcmp(signature, kJamSignature, 4) == 0;
}

void set_jam_signature(char signature[4]) { std::memcpy(signature, kJamSignature, 4); }

// Names that differ only in ASCII case get the same value. Different texts can share a CRC too, so
// an equal value does not prove a match.
std::uint32_t jam_crc(const std::string& text) {
    std::string low = lower(text);
    return crc32_update(0xffffffffu, low.data(), low.size());
}

std::uint32_t fts_attr_to_jam(std::uint16_t attr) { return to_jam(kAttrMap, attr); }
std::uint16_t jam_attr_to_fts(std::uint32_t jam_attr) { return from_jam(kAttrMap, jam_attr); }
std::uint32_t flag_bits_to_jam(std::uint16_t flags) { return to_jam(kFlagMap, flags); }
std::uint16_t jam_attr_to_flag_bits(std::uint32_t jam_attr) {
    return from_jam(kFlagMap, jam_attr);
}

// Setting all 16 input bits selects every row, which gives the union of the JAM bits in both
// tables, 0x4047ffbf. Clearing just these bits in an attribute word leaves bits such as
// JAM_DELETED alone.
std::uint32_t jam_mapped_attr_bits() {
    return to_jam(kAttrMap, 0xffff) | to_jam(kFlagMap, 0xffff);
}

}  // namespace qordep
