/*
 * Checks the name hash, the fixed text fields and the byte layout of the base header, frame header
 * and message header. Each record is filled with telling values, stored, and compared with bytes
 * the fixture builds on its own, patched where the fixture leaves a field zero. Loading and
 * storing again must then give the same bytes for the base and message headers. That round trip
 * alone would miss an offset wrong in both directions, which the fixture comparison catches.
 */
#include "kinds/squish/squish_format.h"

#include <gtest/gtest.h>

#include "kinds/squish/squish_fixture.h"

namespace qordep {
namespace {

TEST(SquishHash, FoldsAsciiCapitalsOnlyAndClearsTheTopBit) {
    // Each step shifts by four bits and adds the byte: 97, then 97 * 16 + 98 = 1650, then 1650 *
    // 16 + 99 = 26499.
    EXPECT_EQ(squish_hash("abc"), 26499u);
    EXPECT_EQ(squish_hash("ABC"), 26499u);
    EXPECT_EQ(squish_hash("Sysop Name"), squish_hash("SYSOP NAME"));
    // Bytes above 127 are not folded.
    EXPECT_NE(squish_hash("\xC0"), squish_hash("\xE0"));
    EXPECT_EQ(squish_hash(""), 0u);
    // A long name sets the top bits on the way; the result never has bit 31.
    std::uint32_t h = squish_hash("abcdefghijklmnopqrstuvwxyz0123456789");
    EXPECT_EQ(h & 0x80000000u, 0u);
    // The same hash worked out by hand, without folding because the input has no capitals. The top
    // four bits are copied down to bits 4 to 7 and fall out at the next shift; the last mask drops
    // bit 31.
    std::uint32_t v = 0;
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789")) {
        v = (v << 4) + static_cast<unsigned char>(c);
        if (std::uint32_t g = v & 0xF0000000u) v |= g >> 24;
    }
    EXPECT_EQ(h, v & 0x7FFFFFFFu);
}

TEST(SquishRecords, StoreTheFieldsAtTheirOffsets) {
    SqBase b;
    b.num_msg = 3;
    b.high_msg = 3;
    b.skip_msg = 7;
    b.uid = 9;
    b.begin_frame = 0x100;
    b.last_frame = 0x300;
    b.first_free = 0x400;
    b.last_free = 0x500;
    b.end_frame = 0x600;
    b.max_msg = 50;
    b.keep_days = 5;
    b.base[0] = 'x';
    // The last reserved byte lands at 255, the end of the header, so a shift of any field before
    // it would show.
    b.rsvd2[123] = 0x7f;
    auto bytes = store_sqbase(b);
    std::string s(bytes.begin(), bytes.end());
    test::BaseFields f;
    f.num_msg = f.high_msg = 3;
    f.skip_msg = 7;
    f.uid = 9;
    f.begin_frame = 0x100;
    f.last_frame = 0x300;
    f.first_free = 0x400;
    f.last_free = 0x500;
    f.end_frame = 0x600;
    f.max_msg = 50;
    std::string want = test::base_header(f);
    want[24] = 'x';
    test::le16(want, 128, 5);
    want[255] = 0x7f;
    EXPECT_EQ(s, want);
    SqBase back = load_sqbase(bytes.data());
    EXPECT_EQ(store_sqbase(back), bytes);

    SqHdr h;
    h.next_frame = 1;
    h.prev_frame = 2;
    h.frame_length = 3;
    h.msg_length = 4;
    h.clen = 5;
    h.frame_type = 3;
    h.rsvd = 0xBEEF;
    auto hb = store_sqhdr(h);
    test::FrameFields ff{0xAFAE4453u, 1, 2, 3, 4, 5, 3};
    std::string hwant = test::frame_header(ff);
    test::le16(hwant, 26, 0xBEEF);
    EXPECT_EQ(std::string(hb.begin(), hb.end()), hwant);

    XMsg x;
    x.attr = 0x00020101;
    set_field_text(x.from, "From");
    set_field_text(x.to, "To");
    set_field_text(x.subj, "Subj");
    x.orig = {2, 5020, 10, 4};
    x.dest = {2, 5020, 20, 7};
    x.date_written = 0x11223344;
    x.date_arrived = 0x55667788;
    x.utc_ofs = -2;
    x.replyto = 77;
    x.replies[8] = 88;
    x.umsgid = 12;
    set_field_text(x.ftsc_date, "01 Jan 24  12:00:00");
    auto xb = store_xmsg(x);
    test::XmsgFields xf;
    xf.attr = 0x00020101;
    xf.from = "From";
    xf.to = "To";
    xf.subject = "Subj";
    std::uint16_t o[4] = {2, 5020, 10, 4}, d[4] = {2, 5020, 20, 7};
    std::copy(o, o + 4, xf.orig);
    std::copy(d, d + 4, xf.dest);
    xf.date_written = 0x11223344;
    xf.date_arrived = 0x55667788;
    xf.umsgid = 12;
    std::string xwant = test::xmsg_bytes(xf);
    // -2 as a 16-bit two's complement value.
    test::le16(xwant, 172, 0xFFFE);
    test::le32(xwant, 174, 77);
    // The ninth reply slot, at 210, ends right where umsgid begins at 214.
    test::le32(xwant, 178 + 32, 88);
    EXPECT_EQ(std::string(xb.begin(), xb.end()), xwant);
    EXPECT_EQ(store_xmsg(load_xmsg(xb.data())), xb);
}

TEST(SquishRecords, FixedFieldsKeepAtMostAllButOneByte) {
    // Nothing presets the array, so the zero at f[35] is for set_field_text to write.
    std::array<char, 36> f;
    set_field_text(f, std::string(50, 'n'));
    EXPECT_EQ(field_text(f), std::string(35, 'n'));
    EXPECT_EQ(f[35], '\0');
}

}  // namespace
}  // namespace qordep
