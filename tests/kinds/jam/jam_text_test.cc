// Message text to JAM subfields and back.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "kinds/jam/jam_format.h"
#include "kinds/jam/jam_text.h"

using namespace qordep;

namespace {

// One subfield as stored: the id says what the value is, and the value is the raw bytes without a
// terminator.
struct Sub {
    std::uint16_t id;
    std::string value;
};

// Walks the records independently of the decoder under test. Each has an 8-byte head, with a
// little-endian id in bytes 0-1 and the data length in bytes 4-7, followed by the data without
// padding. A length past the end gives a shortened value and ends the loop, and a tail under 8
// bytes is ignored.
std::vector<Sub> split_subfields(const std::string& buf) {
    std::vector<Sub> out;
    std::size_t pos = 0;
    while (pos + 8 <= buf.size()) {
        auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
        std::uint32_t len = get_le32(p + 4);
        out.push_back({get_le16(p), buf.substr(pos + 8, len)});
        pos += 8 + len;
    }
    return out;
}

// Only the sender has a point (3), so expectations can tell the two addresses apart and a FMPT
// line has a source.
MsgRec netmail_fields() {
    MsgRec f;
    str_to_addr("2:5020/1", f.dest);
    str_to_addr("2:5020/2.3", f.orig);
    f.from = "John Doe";
    f.to = "Sysop";
    f.subject = "Hello";
    return f;
}

std::string joined(const TextLines& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

}  // namespace

TEST(JamText, NetmailKludgesBecomeSubfieldsInOrder) {
    TextLines text = {"\001INTL 2:5020/1 2:5020/2\r", "\001FMPT 3\r", "\001TOPT 0\r",
                      "\001MSGID: 2:5020/2.3 AbCd1234\r", "\001PID: Test 1\r",
                      "\001FLAGS DIR HUB\r", "Body line\r", "--- \r"};
    JamHdr hdr;
    JamIdx idx;
    std::string subs, body;
    text_to_jam(text, netmail_fields(), hdr, idx, subs, body);
    std::vector<Sub> got = split_subfields(subs);
    // The five fields from the record come first, then the kludges in text order. INTL, FMPT and
    // TOPT leave neither a subfield nor body text, as the addresses are already in 0 and 1. Of
    // "DIR HUB", DIR turns into a header bit and only HUB stays in 2003.
    std::vector<Sub> want = {{0, "2:5020/2.3"}, {1, "2:5020/1"}, {2, "John Doe"}, {3, "Sysop"},
                             {6, "Hello"}, {4, "2:5020/2.3 AbCd1234"}, {7, "Test 1"},
                             {2003, "HUB"}};
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].id, got[i].id) << i;
        EXPECT_EQ(want[i].value, got[i].value) << i;
    }
    EXPECT_EQ(JAM_DIRECT, hdr.attribute & JAM_DIRECT);
    EXPECT_EQ(jam_crc("Sysop"), idx.user_crc);
    // The id keeps its case; only its CRC is taken over lower case.
    EXPECT_EQ(jam_crc("2:5020/2.3 abcd1234"), hdr.msgid_crc);
    // Without a REPLY line the CRC field holds all ones, not zero.
    EXPECT_EQ(0xffffffffu, hdr.reply_crc);
    EXPECT_EQ("Body line\r--- \r", body);
    EXPECT_EQ(subs.size(), hdr.subfield_len);
    EXPECT_EQ(body.size(), hdr.txt_len);
}

TEST(JamText, TailKludgesAndLookalikes) {
    std::string seenby = "SEEN-BY: " + std::string(71, '1') + "\r";  // 80 characters
    TextLines text = {"\001REPLYADDR user@host\r", "\001REPLY: 2:5020/9 1\r", "Hi\r", seenby,
                      "\001PATH: 5020/2\r", "\001Via 2:5020/1 @20240101.000000.UTC qordep\r"};
    JamHdr hdr;
    JamIdx idx;
    std::string subs, body;
    text_to_jam(text, netmail_fields(), hdr, idx, subs, body);
    std::vector<Sub> got = split_subfields(subs);
    // Five fields from the record plus REPLYADDR, REPLY, SEEN-BY, PATH and Via, so the kludges
    // start at index 5.
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(2000, got[5].id);  // a REPLYADDR line is no REPLY
    EXPECT_EQ("REPLYADDR user@host", got[5].value);
    EXPECT_EQ(5, got[6].id);
    EXPECT_EQ("2:5020/9 1", got[6].value);
    EXPECT_EQ(2001, got[7].id);
    // Ids with a meaning of their own drop the line's prefix, while 2000 keeps the kludge name
    // because nothing else records it.
    EXPECT_EQ(std::string(71, '1'), got[7].value);
    EXPECT_EQ(2002, got[8].id);
    EXPECT_EQ(2000, got[9].id);
    EXPECT_EQ("Via 2:5020/1 @20240101.000000.UTC qordep", got[9].value);
    EXPECT_EQ("Hi\r", body);

    // Back again: head kludges first, Via, SEEN-BY and PATH after the text.
    MsgRec d;
    TextLines lines;
    // JAM_TYPENET is not set on this header, and the text expected back has no INTL or FMPT
    // although both addresses are stored.
    decode_jam_message(hdr, subs, body, d, lines);
    EXPECT_EQ("\001REPLYADDR user@host\r\001REPLY: 2:5020/9 1\rHi\r" + seenby +
                  "\001PATH: 5020/2\r\001Via 2:5020/1 @20240101.000000.UTC qordep\r",
              joined(lines));
}

TEST(JamText, LongKludgeContinuationGoesIntoTheBody) {
    std::string first = "\001XKLUDGE " + std::string(246, 'x');  // 255 characters, no CR
    ASSERT_EQ(255u, first.size());
    TextLines text = {first, std::string(45, 'y') + "\r", "Body\r"};
    JamHdr hdr;
    JamIdx idx;
    std::string subs, body;
    text_to_jam(text, netmail_fields(), hdr, idx, subs, body);
    std::vector<Sub> got = split_subfields(subs);
    EXPECT_EQ(2000, got.back().id);
    // The 255 characters less the leading \001. The next piece has no \001 of its own, so it
    // counts as body text.
    EXPECT_EQ(254u, got.back().value.size());
    EXPECT_EQ(std::string(45, 'y') + "\rBody\r", body);
}

TEST(JamText, DomainIsStoredAndReadBack) {
    MsgRec f = netmail_fields();
    str_to_addr("2:5020/2.3@fidonet", f.orig);
    JamHdr hdr;
    hdr.attribute = JAM_TYPENET;
    JamIdx idx;
    std::string subs, body;
    text_to_jam({}, f, hdr, idx, subs, body);
    // The domain is kept in the address subfield, while the INTL line rebuilt below carries
    // neither domain nor point.
    EXPECT_EQ("2:5020/2.3@fidonet", split_subfields(subs)[0].value);
    MsgRec d;
    TextLines lines;
    decode_jam_message(hdr, subs, body, d, lines);
    EXPECT_EQ("fidonet", d.orig.domain);
    EXPECT_EQ(3, d.orig.point);
    // Netmail from a point: INTL first, then FMPT, then the rest of the head.
    EXPECT_EQ("\001INTL 2:5020/1 2:5020/2\r", lines.at(0));
    EXPECT_EQ("\001FMPT 3\r", lines.at(1));
}

TEST(JamText, EchomailGetsNoIntlAndUnknownFlagsGiveNoLine) {
    std::string subs;
    add_sfield(0, "2:5020/2.3", subs);
    add_sfield(1, "2:5020/1", subs);
    add_sfield(2003, "FOO BAR", subs);
    add_sfield(6, "S", subs);  // a last subfield of nine bytes is still read
    JamHdr hdr;
    hdr.attribute = JAM_TYPEECHO;
    MsgRec d;
    TextLines lines;
    decode_jam_message(hdr, subs, "Text\r", d, lines);
    // The sender's point is not turned into a FMPT line in echomail, but it still reaches the
    // record, as checked below.
    EXPECT_EQ(TextLines{"Text\r"}, lines);
    EXPECT_EQ("S", d.subject);
    EXPECT_EQ(3, d.orig.point);

    // A header bit without a FLAGS subfield still shows as FLAGS.
    hdr.attribute |= JAM_IMMEDIATE;
    std::string plain;
    add_sfield(6, "S", plain);
    // Reuses d and lines from the first call: the exact match below also shows that the old lines
    // are replaced, not appended to.
    decode_jam_message(hdr, plain, "", d, lines);
    EXPECT_EQ(TextLines{"\001FLAGS IMM\r"}, lines);
}

TEST(JamText, DamagedSubfieldLengthStopsTheWalk) {
    std::string subs;
    add_sfield(2, "Sender", subs);
    std::string bad;
    add_sfield(3, "Receiver", bad);
    // Bytes 4 and 5 are the low half of the length, so 8 becomes 65535.
    bad[4] = '\xff';  // data length far past the area
    bad[5] = '\xff';
    subs += bad;
    JamHdr hdr;
    MsgRec d;
    TextLines lines;
    decode_jam_message(hdr, subs, "", d, lines);
    EXPECT_EQ("Sender", d.from);
    // The damaged subfield is dropped whole, not cut to what is left, and the one before it stays
    // valid.
    EXPECT_EQ("", d.to);
}

TEST(JamText, UnparsableAddressIsReadAsNetAndNode) {
    std::string subs;
    add_sfield(0, "5020/2", subs);
    add_sfield(1, "2:5020/1.4", subs);
    JamHdr hdr;
    hdr.attribute = JAM_TYPENET;
    MsgRec d;
    TextLines lines;
    decode_jam_message(hdr, subs, "", d, lines);
    EXPECT_EQ(5020, d.orig.net);
    EXPECT_EQ(2, d.orig.node);
    EXPECT_EQ(0, d.orig.zone);
    // The sender has no zone, but the receiver's point still gives its own line.
    EXPECT_EQ(TextLines{"\001TOPT 4\r"}, lines);  // no INTL without both addresses
}

TEST(JamText, SubfieldCuts) {
    std::string buf;
    add_sfield(6, std::string(150, 's'), buf);
    add_sfield(2000, std::string(300, 'k'), buf);
    add_sfield(2001, std::string(300, 'b'), buf);
    // Splitting relies on the stored lengths, so these sizes also show that each length was
    // written after the cut. Subject stops at 100 and kludge at 255, while 2001 is kept whole at
    // 300.
    std::vector<Sub> got = split_subfields(buf);
    EXPECT_EQ(100u, got[0].value.size());
    EXPECT_EQ(255u, got[1].value.size());
    EXPECT_EQ(300u, got[2].value.size());
}
