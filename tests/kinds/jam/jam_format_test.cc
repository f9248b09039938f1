// Byte layout of the JAM records, the CRC and the attribute mappings.
#include <gtest/gtest.h>

#include <cstring>

#include "base/names.h"
#include "kinds/jam/jam_format.h"

using namespace qordep;

namespace {

// Pins the packed header, header info and index records to exact bytes, and the CRC and attribute
// mappings to fixed values. Record tests fill a buffer through the pack functions and read it back
// with their own little-endian decoder or compare it with memcmp, so a mistake shared by pack and
// unpack still shows.
std::uint32_t at32(const unsigned char* p, std::size_t off) {
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 does not fit in
    // an int.
    return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | std::uint32_t(p[off + 3]) << 24;
}

}  // namespace

TEST(JamFormat, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
    JamHdr h;
    set_jam_signature(h.signature);
    h.revision = 1;
    // The order here is the order on disk: entry i is expected at byte 8 + 4 * i, so txt_offset,
    // entry 13, sits at byte 60.
    std::uint32_t* fields[] = {&h.subfield_len, &h.times_read, &h.msgid_crc, &h.reply_crc,
                               &h.reply_to, &h.reply_1st, &h.reply_next, &h.date_written,
                               &h.date_received, &h.date_processed, &h.msg_num, &h.attribute,
                               &h.attribute2, &h.txt_offset, &h.txt_len, &h.password_crc,
                               &h.cost};
    // Each field gets a different value, so two swapped fields cannot pass.
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = 0x01020300u + i;
    unsigned char buf[HDR_SIZE];
    pack_jam_hdr(h, buf);
    EXPECT_EQ(0, std::memcmp(buf, "JAM\0", 4));
    EXPECT_EQ(1, buf[4]);
    EXPECT_EQ(0, buf[5]);
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(0x01020300u + i, at32(buf, 8 + 4 * i)) << "field " << i;
    EXPECT_EQ(0x00u, buf[8]);  // least significant byte first
    EXPECT_EQ(0x03u, buf[9]);

    // Packing the unpacked header again compares every byte without looking at struct padding; a
    // field that unpacking dropped would show here.
    JamHdr back;
    unpack_jam_hdr(buf, back);
    unsigned char again[HDR_SIZE];
    pack_jam_hdr(back, again);
    EXPECT_EQ(0, std::memcmp(buf, again, HDR_SIZE));
}

TEST(JamFormat, HeaderInfoKeepsReservedBytes) {
    unsigned char raw[HDRINFO_SIZE];
    // The pattern fills the reserved area with varied bytes and leaves no valid signature, so
    // unpacking has to carry both through unchanged.
    for (std::size_t i = 0; i < HDRINFO_SIZE; ++i) raw[i] = static_cast<unsigned char>(i * 7);
    JamHdrInfo info;
    unpack_jam_hdrinfo(raw, info);
    EXPECT_EQ(at32(raw, 12), info.active_msgs);
    EXPECT_EQ(at32(raw, 20), info.base_msg_num);
    unsigned char out[HDRINFO_SIZE];
    pack_jam_hdrinfo(info, out);
    EXPECT_EQ(0, std::memcmp(raw, out, HDRINFO_SIZE));
}

TEST(JamFormat, IndexRecordIsCrcThenOffset) {
    unsigned char buf[IDX_SIZE];
    pack_jam_idx(JamIdx{0x11223344u, 0x400u}, buf);
    const unsigned char want[] = {0x44, 0x33, 0x22, 0x11, 0x00, 0x04, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(buf, want, IDX_SIZE));
}

TEST(JamFormat, CrcIsOverLowerCaseWithoutFinalComplement) {
    EXPECT_EQ(0x754FADB6u, jam_crc("Sysop"));
    EXPECT_EQ(jam_crc("sysop"), jam_crc("SYSOP"));
    EXPECT_EQ(0xAD55BF8Au, jam_crc("2:5020/2.0 226c1f00"));
    // With no input the starting value comes back as it is; a final complement would turn it into
    // 0.
    EXPECT_EQ(0xffffffffu, jam_crc(""));
    // Bytes above 0x7f are national letters and stay as they are.
    EXPECT_NE(jam_crc("\x80"), jam_crc("\xa0"));
}

TEST(JamFormat, AttributeMappingsGoBothWays) {
    struct Case {
        std::uint16_t fts;
        std::uint32_t jam;
    } cases[] = {
        {ATTR_LOCAL, 0x1},      {ATTR_INTRANSIT, 0x2}, {ATTR_PRIVATE, 0x4},
        {ATTR_RECEIVED, 0x8},   {ATTR_SENT, 0x10},     {ATTR_KILLSENT, 0x20},
        {ATTR_HOLD, 0x80},      {ATTR_CRASH, 0x100},   {ATTR_REQUEST, 0x1000},
        {ATTR_FILE, 0x2000},    {ATTR_RRQ, 0x10000},   {ATTR_ORPHAN, 0x40000},
    };
    // Checking both directions for one bit at a time shows that it maps to its partner and sets
    // nothing else.
    for (const Case& c : cases) {
        EXPECT_EQ(c.jam, fts_attr_to_jam(c.fts)) << c.fts;
        EXPECT_EQ(c.fts, jam_attr_to_fts(c.jam)) << c.jam;
    }
    struct Flag {
        std::uint16_t flag;
        std::uint32_t jam;
    } flags[] = {{FLAG_IMM, 0x200}, {FLAG_DIR, 0x400}, {FLAG_ZON, 0x800}, {FLAG_TFS, 0x4000},
                 {FLAG_KFS, 0x8000}, {FLAG_CFM, 0x20000}, {FLAG_FPU, 0x400000},
                 {FLAG_LOK, 0x40000000}};
    // These flags come from a separate 16-bit word but land in the same 32-bit JAM attribute,
    // hence their own pair of functions.
    for (const Flag& f : flags) {
        EXPECT_EQ(f.jam, flag_bits_to_jam(f.flag));
        EXPECT_EQ(f.flag, jam_attr_to_flag_bits(f.jam));
    }
    // Bits without a JAM counterpart are dropped, not moved to some other bit.
    EXPECT_EQ(0u, fts_attr_to_jam(ATTR_AUDIT));
    EXPECT_EQ(0u, flag_bits_to_jam(FLAG_HUB));
    // The message type and deleted bits stay outside the mapped mask, so clearing the mapped bits
    // leaves them alone.
    EXPECT_EQ(0u, jam_mapped_attr_bits() & (JAM_TYPENET | JAM_TYPEECHO | JAM_DELETED));
}
