// Type 2+ packets: the header layout, loading and checking packets, unpacking
// messages, packing them, rewriting and quarantining files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/fs.h"
#include "base/names.h"
#include "packet/packet.h"
#include "packet/pkt_format.h"
#include "support/log_capture.h"
#include "support/packet_file.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using std::string;
using namespace std::string_literals;
using test::le16;
using test::TempDir;

// A header from 2:5020/1 (or a point of it) to 2:345/6.
string header(unsigned orig_point = 0, unsigned type = 2) {
    // A point sender is written with net 0xffff and its real net 5020 in the auxiliary field; with
    // point 0 the net stays in place and the auxiliary net is 0.
    return test::packet_header({.orig = {2, orig_point ? 0xffffu : 5020u, 1, orig_point},
                                .dest = {2, 345, 6, 0},
                                .password = "SECRET",
                                .version = std::uint16_t(type),
                                .aux_net = std::uint16_t(orig_point ? 5020 : 0)});
}

// One packed message with fixed addresses, attributes and cost. The text is taken as it is,
// without an added CR, so tests control where lines end. Another type than 2 makes a message the
// reader must refuse.
string packed(const string& to, const string& from, const string& subj, const string& text,
              const string& date = "15 Jan 24  12:30:45", unsigned type = 2) {
    return test::packed_msg({.orig = {2, 5020, 1, 0}, .dest = {2, 345, 6, 0}, .attr = 0x0101,
                             .cost = 7, .date = date, .to = to, .from = from, .subject = subj,
                             .text = text, .type = std::uint16_t(type)});
}

// The standard header followed by the given messages, closed by the helper as a complete packet.
string packet(const std::vector<string>& msgs) { return test::packet(header(), msgs); }

TEST(PktFormat, HeaderFieldsSitAtTheirOffsetsAndRoundTrip) {
    // A point sender is used so that the auxiliary net and the point field hold values other than
    // 0.
    const string raw = header(7);
    // Checked before decoding, because the decoder gets a bare pointer and no length.
    ASSERT_EQ(raw.size(), PKT_HDR_SIZE);
    PktHdr h = decode_pkt_hdr(reinterpret_cast<const unsigned char*>(raw.data()));
    EXPECT_EQ(h.year, 2024);
    EXPECT_EQ(h.orig_net, 0xffff);
    EXPECT_EQ(h.aux_net, 5020);
    EXPECT_EQ(h.prod_code_lo, 0xfe);
    EXPECT_EQ(h.prod_code_hi, 0x00);
    EXPECT_EQ(h.rev_major, 1);
    EXPECT_EQ(h.rev_minor, 2);
    EXPECT_EQ(h.password_text(), "SECRET");
    EXPECT_EQ(h.cap_word, 1);
    EXPECT_EQ(h.cw_copy, 0x0100);
    EXPECT_EQ(h.orig_point, 7);
    // Encoding must give back every byte, including those of fields not compared above.
    EXPECT_EQ(encode_pkt_hdr(h), raw);
}

TEST(PktFormat, EightCharacterPasswordHasNoTerminatingZero) {
    PktHdr h;
    // Ten characters go in, and the field keeps the first eight.
    h.set_password("ABCDEFGHIJ");
    const string raw = encode_pkt_hdr(h);
    // The password fills bytes 26 to 33 completely. No zero byte ends it, so reading it back has
    // to stop at the width of the field.
    EXPECT_EQ(raw.substr(26, 8), "ABCDEFGH");
    EXPECT_EQ(h.password_text(), "ABCDEFGH");
}

// The auxiliary net counts just when there is a point and the net is 0xffff. In the second row the
// point is 0, so 0xffff stays the net although the auxiliary field holds 123.
TEST(PktAddrs, PointSenderTakesItsNetFromTheAuxiliaryNetAndZonesComeFromThe2PlusFields) {
    struct Case {
        unsigned orig_point, orig_net, aux;
        unsigned want_net;
    } cases[] = {{5, 0xffff, 123, 123}, {0, 0xffff, 123, 0xffff}, {0, 345, 0, 345}};
    for (const Case& c : cases) {
        PktAreaState st;
        st.hdr.orig_point = std::uint16_t(c.orig_point);
        st.hdr.orig_net = std::uint16_t(c.orig_net);
        st.hdr.aux_net = std::uint16_t(c.aux);
        // The two pairs of zone fields hold different values, so the result tells which pair was
        // read: 2 and 3, not 9 and 8.
        st.hdr.orig_zone = 2;
        st.hdr.orig_zone_q = 9;
        st.hdr.dest_zone = 3;
        st.hdr.dest_zone_q = 8;
        set_pkt_addrs_from_hdr(st);
        EXPECT_EQ(st.pkt_orig.net, c.want_net) << c.orig_point;
        EXPECT_EQ(st.pkt_orig.zone, 2);
        EXPECT_EQ(st.pkt_dest.zone, 3);
    }
}

// A good packet ends with a zero word behind the last message, and the loaded length leaves out
// these two bytes. In the row without the text's zero byte the first terminator byte would have to
// end the text, which leaves a single zero, so the packet counts as damaged.
TEST(PktLoad, LengthAndTerminatorDecideWhetherAPacketIsDamaged) {
    test::LogCapture log;
    TempDir dir;
    const string one = packed("B", "A", "S", "\x01INTL 2:345/6 2:5020/1\rHi\r");
    struct Case {
        const char* what;
        string bytes;
        PktLoad want;
        std::size_t length;
    } cases[] = {
        {"no data", header(), PktLoad::Damaged, 0},
        {"one data byte", header() + "\0"s, PktLoad::Damaged, 0},
        {"empty packet", header() + "\0\0"s, PktLoad::Ok, 0},
        {"short one-message packet", packet({one}), PktLoad::Ok, one.size()},
        {"text without its zero byte", header() + one.substr(0, one.size() - 1) + "\0\0"s,
         PktLoad::Damaged, 0},
        {"no terminator", header() + one, PktLoad::Damaged, 0},
        {"short header", header().substr(0, 40), PktLoad::Damaged, 0},
        {"type 1", header(0, 1) + "\0\0"s, PktLoad::Damaged, 0},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file and loads it into a fresh state, so nothing of the
        // case before is left in it.
        const string path = dir.write("x.pkt", c.bytes);
        PktAreaState st;
        EXPECT_EQ(read_pkt_data(path, st), c.want) << c.what;
        if (c.want == PktLoad::Ok) {
            EXPECT_EQ(st.length, c.length) << c.what;
        }
    }
    PktAreaState st;
    // A file that can't be read is told apart from a damaged one, so a caller need not treat it as
    // bad.
    EXPECT_EQ(read_pkt_data(dir / "missing.pkt", st), PktLoad::Unreadable);
}

TEST(PktRead, UnpacksMessagesInTurnAndSplitsTheTextIntoNodes) {
    test::LogCapture log;
    TempDir dir;
    const string long_line(300, 'x');
    const string path = dir.write(
        "a.pkt", packet({packed("Joe", "Pat", "Hello", "a\r\nb\rc"), packed("T", "F", "S", long_line)}));
    PktAreaState st;
    ASSERT_EQ(read_pkt_data(path, st), PktLoad::Ok);
    // Loading doesn't depend on this field; the test fills it in afterwards.
    st.cur_path = path;
    TextLines text;
    ASSERT_TRUE(read_pkt_msg(st, text));
    // CR LF stays together in one node, a CR alone ends one too, and the rest without a CR becomes
    // the last node.
    EXPECT_EQ(text, (TextLines{"a\r\n", "b\r", "c"}));
    EXPECT_EQ(st.to, "Joe");
    EXPECT_EQ(st.from, "Pat");
    EXPECT_EQ(st.subject, "Hello");
    EXPECT_EQ(st.msghdr.cost, 7);
    // One message has been taken and another follows, so the cursor is not yet at the end of the
    // data.
    EXPECT_FALSE(st.exhausted());
    MsgRec rec;
    pkt_msg_to_cur(st, rec);
    EXPECT_EQ(rec.dest.net, 345);
    EXPECT_EQ(rec.dest.node, 6);
    EXPECT_EQ(rec.orig.net, 5020);
    // The packed message has net and node but no zone, so the copied address has zone 0 until
    // something else supplies it.
    EXPECT_EQ(rec.dest.zone, 0);
    EXPECT_EQ(rec.date, "15 Jan 24  12:30:45");
    EXPECT_EQ(rec.attr, 0x0101);

    ASSERT_TRUE(read_pkt_msg(st, text));
    ASSERT_EQ(text.size(), 2u);
    // 300 characters without a CR are cut at the limit: 255 + 45.
    EXPECT_EQ(text[0].size(), 255u);
    EXPECT_EQ(text[1].size(), 45u);
    EXPECT_TRUE(st.exhausted());
}

// A node is full at 255 characters, CR and LF included. 253 characters with CR LF fit exactly.
// With 254 the CR is the last that fits, so the LF starts the next node, and with 255 both go
// there together. An empty text gives no node at all.
TEST(PktRead, TextNodesEndAfterCrAndAFollowingLfOrAfter255Characters) {
    test::LogCapture log;
    TempDir dir;
    const string x254(254, 'x'), x255(255, 'x');
    struct Case {
        string text;
        TextLines want;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"\r", {"\r"}},
        {"\n", {"\n"}},
        {"a\n\nb\r", {"a\n\nb\r"}},  // LF alone does not cut
        {"a\r\r\n\n", {"a\r", "\r\n", "\n"}},
        {x255, {x255}},
        {x255 + "\r\n", {x255, "\r\n"}},
        {x254 + "\r\nz", {x254 + "\r", "\nz"}},  // the CR fills the node
        {string(253, 'x') + "\r\n", {string(253, 'x') + "\r\n"}},
        {string(600, 'y'), {string(255, 'y'), string(255, 'y'), string(90, 'y')}},
        {"\x01MSGID: 1\r" + x254 + "a\rb", {"\x01MSGID: 1\r", x254 + "a", "\r", "b"}},
    };
    // All texts go into one packet, so the messages must be read back in table order, and a wrong
    // end of one would spoil the next.
    std::vector<string> msgs;
    for (const Case& c : cases) msgs.push_back(packed("T", "F", "S", c.text));
    const string path = dir.write("a.pkt", packet(msgs));
    PktAreaState st;
    ASSERT_EQ(read_pkt_data(path, st), PktLoad::Ok);
    for (const Case& c : cases) {
        // Filled beforehand to show that reading replaces the caller's lines and doesn't add to
        // them.
        TextLines text{"left over"};
        ASSERT_TRUE(read_pkt_msg(st, text)) << c.text;
        EXPECT_EQ(text, c.want) << c.text;
        // The next message starts right behind this one's zero byte.
        EXPECT_EQ(st.data[st.cursor - 1], '\0');
    }
    EXPECT_TRUE(st.exhausted());
}

// The packet holds 40 characters for the receiver. The state keeps 35, but the cursor must move
// past all 40 and the zero byte, or the last five would be read as the sender.
TEST(PktRead, OverlongNamesAreCutInTheCopyAndTheNextFieldIsStillFound) {
    test::LogCapture log;
    TempDir dir;
    const string to(40, 'T');
    const string path = dir.write("a.pkt", packet({packed(to, "From", "Subj", "body\r")}));
    PktAreaState st;
    ASSERT_EQ(read_pkt_data(path, st), PktLoad::Ok);
    TextLines text;
    ASSERT_TRUE(read_pkt_msg(st, text));
    EXPECT_EQ(st.to, string(35, 'T'));
    EXPECT_EQ(st.from, "From");
    EXPECT_EQ(st.subject, "Subj");
    EXPECT_EQ(text, (TextLines{"body\r"}));
}

// The weekday is dropped, missing seconds become 00 and the year is cut to two digits. These no
// longer name the century, so 2075 turns into 1975 and 1969 into 2069, and the time has to follow
// the date as it is written.
TEST(PktRead, DatesAreNormalisedToTheFtsForm) {
    test::LogCapture log;
    TempDir dir;
    struct Case {
        string raw;
        string want;  // empty: the present time, any value
    } cases[] = {
        {"Mon 15 Jan 24 12:30", "15 Jan 24  12:30:00"},
        {"15 Jan 24  12:30:45", "15 Jan 24  12:30:45"},
        {"15 Jan 2075 12:30:45", "15 Jan 75  12:30:45"},  // reads back as 1975
        {"15 Jan 1969 12:30:00", "15 Jan 69  12:30:00"},  // as 2069
        {"", ""},
        {"XXXXXXXXXXXXXXXXXXXX", ""},  // all 20 bytes used, no zero byte
    };
    for (const Case& c : cases) {
        const string path = dir.write("a.pkt", packet({packed("T", "F", "S", "x", c.raw)}));
        PktAreaState st;
        ASSERT_EQ(read_pkt_data(path, st), PktLoad::Ok);
        TextLines text;
        ASSERT_TRUE(read_pkt_msg(st, text)) << c.raw;
        MsgRec rec;
        pkt_msg_to_cur(st, rec);
        if (!c.want.empty()) {
            EXPECT_EQ(rec.date, c.want);
        } else {
            // The present time can't be compared with a fixed value, so it is enough that a time
            // was set.
            EXPECT_NE(rec.time, 0) << c.raw;
        }
        // The message's time is that of its date as it now stands.
        EXPECT_EQ(rec.time, fts_date_to_unix(rec.date)) << c.raw;
    }
}

// The message is read with one date, then the state gets another through fill_pkt_msghdr. Copying
// it out must work the time out from the second date and not keep one from the reading.
TEST(PktRead, TheTimeIsThatOfTheDateTheStateHoldsWhenTheMessageIsCopied) {
    test::LogCapture log;
    TempDir dir;
    const string path = dir.write("a.pkt", packet({packed("T", "F", "S", "x")}));
    PktAreaState st;
    ASSERT_EQ(read_pkt_data(path, st), PktLoad::Ok);
    TextLines text;
    ASSERT_TRUE(read_pkt_msg(st, text));
    MsgRec rec;
    rec.date = "16 Feb 25  01:02:03";
    fill_pkt_msghdr(rec, st);
    MsgRec copy;
    pkt_msg_to_cur(st, copy);
    EXPECT_EQ(copy.date, "16 Feb 25  01:02:03");
    EXPECT_EQ(copy.time, fts_date_to_unix("16 Feb 25  01:02:03"));
}

// The fixed part of a message is 34 bytes: the type, 12 bytes of fields and 20 of date. The second
// row has it whole but then just two strings, so subject and text would have to come from the
// packet's terminator. The third stops after 12 bytes.
TEST(PktRead, DamagedMessagesAreRefused) {
    test::LogCapture log;
    TempDir dir;
    struct Case {
        const char* what;
        string data;
    } cases[] = {
        {"message type 1", packed("T", "F", "S", "x", "15 Jan 24  12:30:45", 1) + "\0\0"s},
        {"strings run into the end", le16(2) + string(32, '\1') + "T\0F\0"s + "\0\0"s},
        {"fixed part cut short", le16(2) + string(10, '\0') + "\0\0"s},
    };
    for (const Case& c : cases) {
        const string path = dir.write("a.pkt", header() + c.data);
        PktAreaState st;
        if (read_pkt_data(path, st) != PktLoad::Ok) continue;  // refused at load: fine too
        TextLines text;
        EXPECT_FALSE(read_pkt_msg(st, text)) << c.what;
    }
}

// Backslash, slash and the colon of a drive all end the directory part, and each name in the list
// is cut by itself. A name without any of them stays as it is.
TEST(PktPack, FileAttachSubjectsKeepOnlyTheFileNames) {
    struct Case {
        const char* subject;
        const char* want;
    } cases[] = {
        {"C:\\FILES\\A.ZIP C:\\B.TXT", "A.ZIP B.TXT"},
        {"/srv/files/a.zip", "a.zip"},
        {"D:readme.txt", "readme.txt"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(attach_subject_names(c.subject), c.want) << c.subject;
}

TEST(PktPack, PackedMessageReadsBackAsWritten) {
    test::LogCapture log;
    MsgRec rec;
    rec.orig = Addr{2, 5020, 1, 0, ""};
    rec.dest = Addr{2, 345, 6, 0, ""};
    rec.to = "Joe";
    rec.from = "Pat";
    rec.subject = "C:\\X\\file.zip";
    rec.date = "15 Jan 24  12:30:45";
    // The message is marked as a file attach, so its subject is a path that is cut down to
    // file.zip when packed.
    rec.attr = ATTR_FILE | ATTR_LOCAL;
    PktAreaState st;
    fill_pkt_msghdr(rec, st);
    // The second line has a zero byte in the middle. It is left out of the packed text, where it
    // would end the message early.
    const string bytes = pack_pkt_msg(st, {"one\r", "two\0x\r"s}, true);
    // The strings start behind the 34 bytes of the fixed part, each ended by a zero byte.
    EXPECT_EQ(bytes.substr(34), "Joe\0Pat\0file.zip\0one\rtwox\r\0"s);
    // The size is two bytes more than the packed message, as much as the terminator added to the
    // file below.
    EXPECT_EQ(packed_msg_size(st, {"one\r", "two\0x\r"s}, true), bytes.size() + 2);

    TempDir dir;
    const string path = dir.write("a.pkt", header() + bytes + "\0\0"s);
    PktAreaState rd;
    ASSERT_EQ(read_pkt_data(path, rd), PktLoad::Ok);
    TextLines text;
    ASSERT_TRUE(read_pkt_msg(rd, text));
    // Packing leaves the attribute bits as they were, the local one too.
    EXPECT_EQ(rd.msghdr.attr, ATTR_FILE | ATTR_LOCAL);
    EXPECT_EQ(rd.msghdr.orig_net, 5020);
    EXPECT_EQ(rd.subject, "file.zip");
    EXPECT_TRUE(rd.exhausted());
}

TEST(PktRewrite, KeepsHeaderKeptPartAndUnreadRestOrRemovesAnEmptyPacket) {
    test::LogCapture log;
    TempDir dir;
    const string m1 = packed("A", "F", "S", "1"), m2 = packed("B", "F", "S", "2"),
                 m3 = packed("C", "F", "S", "3");
    const string path = dir.write("a.pkt", packet({m1, m2, m3}));
    PktAreaState st;
    ASSERT_EQ(read_pkt_data(path, st), PktLoad::Ok);
    st.loaded = true;
    TextLines text;
    ASSERT_TRUE(read_pkt_msg(st, text));  // m1: kept
    // Keeping a message means copying its raw bytes, from its start to the cursor, into kept. This
    // has to happen before the next read, which moves both positions.
    st.kept.append(st.data, st.msg_start, st.cursor - st.msg_start);
    // Read but not appended, so the message is dropped from the file. What lies behind the cursor
    // counts as unread and is carried over.
    ASSERT_TRUE(read_pkt_msg(st, text));  // m2: killed (not kept); m3 unread
    // Changed in memory only; the rewritten file must show the new password.
    st.hdr.set_password("NEW");
    DurableLedger ledger;
    ASSERT_TRUE(rewrite_packet_file(ledger, path, st));
    PktHdr h = st.hdr;
    // Header, kept part, unread rest and a new terminator, in this order; m2 is gone.
    EXPECT_EQ(test::slurp(path), encode_pkt_hdr(h) + m1 + m3 + "\0\0"s);

    st.kept.clear();
    // With nothing kept and the cursor at the end there is no message left. The call then succeeds
    // by removing the file and doesn't write a packet without messages.
    st.cursor = st.length;
    ASSERT_TRUE(rewrite_packet_file(ledger, path, st));
    EXPECT_FALSE(path_exists(path));
}

TEST(PktBad, DamagedFilesAreRenamedWithoutReplacingEarlierOnes) {
    TempDir dir;
    // A quarantined file from earlier, in the way of the second rename below.
    dir.write("0000000a.bad", "old");
    const string first = dir.write("0000000b.pkt", "x");
    // When the name is free, only the extension changes.
    EXPECT_EQ(rename_bad_pkt(first), dir / "0000000b.bad");
    const string second = dir.write("0000000a.pkt", "y");
    const string got = rename_bad_pkt(second);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got, dir / "0000000a.bad");
    // The name was taken, so another one is chosen. The test can't know which and checks that it
    // is as long as eight characters and .bad.
    EXPECT_EQ(got.size(), (dir / "12345678.bad").size());
    // Both files must survive with their own contents: the old one is not overwritten, and the new
    // one is moved, not lost.
    EXPECT_EQ(test::slurp(dir / "0000000a.bad"), "old");
    EXPECT_EQ(test::slurp(got), "y");
    // A dot in a directory name is not the file's extension.
    dir.mkdir("in.box");
    const string third = dir.write("in.box/packet", "z");
    // The file has no extension, so .bad is added to its name. Cutting at the last dot of the
    // whole path would have cut into in.box.
    EXPECT_EQ(rename_bad_pkt(third), dir / "in.box/packet.bad");
}

TEST(PktIntermediate, DoReadPktReadsOnlyTheHeader) {
    test::LogCapture log;
    TempDir dir;
    // The message has no terminator behind it, so loading the whole packet would call it damaged.
    // Reading the header alone must still succeed.
    const string path = dir.write("x.oip", header() + packed("T", "F", "S", "x"));
    std::optional<PktHdr> h = read_packet_header_file(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dest_net, 345);
    // The packet type is checked here too, and a wrong type gives no header, just as a missing
    // file does.
    EXPECT_FALSE(read_packet_header_file(dir.write("y.oip", header(0, 1))));
    EXPECT_FALSE(read_packet_header_file(dir / "none.oip"));
}

}  // namespace
}  // namespace qordep
