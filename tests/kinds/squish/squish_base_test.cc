#include "kinds/squish/squish_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/end_run.h"
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/fd.h"
#include "base/file_id.h"
#include "kinds/squish/squish_add.h"
#include "kinds/squish/squish_frames.h"
#include "kinds/squish/squish_index.h"
#include "kinds/squish/squish_kill.h"
#include "kinds/squish/squish_mend.h"
#include "kinds/squish/squish_pack.h"
#include "kinds/squish/squish_text.h"
#include "kinds/squish/squish_writeback.h"
#include "kinds/squish/squish_base_helpers.h"
#include "kinds/squish/squish_fixture.h"
#include "support/test_config.h"

namespace qordep {
namespace {

TEST_F(SquishBase, CreatesAnEmptyBase) {
    std::string base = dir / "new";
    ok_or_end_run(create_squish_base(base));
    EXPECT_EQ(slurp(base + ".sqi"), "");
    test::BaseFields f;  // len 256, uid 1, end_frame 256, sz_sqhdr 28, the rest 0
    EXPECT_EQ(slurp(base + ".sqd"), test::base_header(f));
}

TEST_F(SquishBase, CreatingOverAnExistingIndexIsFatalAndCreatesNothing) {
    dir.write("old.SQI", "");
    EXPECT_THROW(ok_or_end_run(create_squish_base(dir / "old")), Fatal);
    EXPECT_FALSE(path_exists(dir / "old.sqd"));
}

TEST_F(SquishBase, FirstMessageOfANewBase) {
    std::string base = dir / "b";
    ok_or_end_run(create_squish_base(base));
    EXPECT_EQ(add_plain(hints, base, "Abc", "", ""), 1u);
    std::string d = slurp(base + ".sqd");
    ASSERT_EQ(d.size(), 256u + 268u);  // the frame takes 28 + 238 + 1 + 1
    SqBase b = header_of(base);
    EXPECT_EQ(b.num_msg, 1u);
    EXPECT_EQ(b.high_msg, 1u);
    EXPECT_EQ(b.uid, 2u);
    EXPECT_EQ(b.begin_frame, 256u);
    EXPECT_EQ(b.last_frame, 256u);
    EXPECT_EQ(b.end_frame, 524u);
    test::FrameFields f;
    f.frame_length = f.msg_length = 240;
    f.clen = 1;
    EXPECT_EQ(d.substr(256, 28), test::frame_header(f));
    EXPECT_EQ(rd32(d, 284), XMSG_UMSGID_VALID);  // attribute word
    EXPECT_EQ(rd32(d, 284 + 214), 1u);            // umsgid
    EXPECT_EQ(d.substr(256 + 28 + 238), std::string(2, '\0'));
    std::string idx = slurp(base + ".sqi");
    ASSERT_EQ(idx.size(), 12u);
    EXPECT_EQ(rd32(idx, 0), 256u);
    EXPECT_EQ(rd32(idx, 4), 1u);
    EXPECT_EQ(rd32(idx, 8), squish_hash("abc"));
}

TEST_F(SquishBase, StoresControlInformationAndTextWithTheirNuls) {
    std::string base = dir / "b";
    ok_or_end_run(create_squish_base(base));
    ASSERT_EQ(add_plain(hints, base, "X", kSoh + "MSGID: 1:2/3 1" + kSoh + "PID: t", "hello\r"), 1u);
    std::string d = slurp(base + ".sqd");
    SqHdr h = frame_at(base, 256);
    EXPECT_EQ(h.clen, 23u);
    EXPECT_EQ(h.msg_length, 238u + 23u + 7u);
    EXPECT_EQ(d.substr(256 + 28 + 238), kSoh + "MSGID: 1:2/3 1" + kSoh + "PID: t" + '\0' + "hello\r" + '\0');
}

TEST_F(SquishBase, KillThenAddReusesTheFreedFrame) {
    SqBuilder sb;
    std::uint32_t f1 = sb.add_message(msg(1), "", std::string(100, 'a'));
    std::uint32_t f2 = sb.add_message(msg(2), "", std::string(300, 'b'));
    std::uint32_t f3 = sb.add_message(msg(3), "", std::string(100, 'c'));
    std::string base = sb.write(dir);
    const std::uint32_t end_before = sb.base.end_frame;

    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(area.cur_off, f2);
    ASSERT_TRUE(kill_squish_msg(area));
    close_squish_area(area);

    SqBase b = header_of(base);
    EXPECT_EQ(b.num_msg, 2u);
    EXPECT_EQ(b.first_free, f2);
    EXPECT_EQ(b.last_free, f2);
    EXPECT_EQ(frame_at(base, f1).next_frame, f3);
    EXPECT_EQ(frame_at(base, f3).prev_frame, f1);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[0].ofs, f1);
    EXPECT_EQ(idx[1].ofs, f3);
    expect_chains_consistent(base);

    // A smaller message takes the hole, keeps its room and links at the end.
    ASSERT_EQ(add_plain(hints, base, "New", "", "short\r"), 3u);
    b = header_of(base);
    EXPECT_EQ(b.end_frame, end_before);
    EXPECT_EQ(b.first_free, 0u);
    EXPECT_EQ(b.last_free, 0u);
    EXPECT_EQ(b.last_frame, f2);
    EXPECT_EQ(b.uid, 5u);
    SqHdr h = frame_at(base, f2);
    EXPECT_EQ(h.frame_length, 238u + 1 + 301);
    EXPECT_EQ(h.msg_length, 238u + 1 + 7);
    EXPECT_EQ(h.prev_frame, f3);
    EXPECT_EQ(frame_at(base, f3).next_frame, f2);
    EXPECT_EQ(index_of(base).back().ofs, f2);
    EXPECT_EQ(index_of(base).back().umsgid, 4u);
    expect_chains_consistent(base);
}

// Growing messages leave frames too small for later ones; what was learnt
// about the free chain must not hide a frame that another program freed.
TEST_F(SquishBase, AFrameFreedByAnotherWriterIsFoundAgain) {
    std::string base = write_three(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(read_sq(area, text, nullptr));
        ASSERT_TRUE(update_squish_msg(area, "", std::string(40, 'g') + "\r"));
    }
    close_squish_area(area);
    // Another writer appends a large free frame and links it into the chain.
    std::string d = slurp(base + ".sqd");
    SqBase b = load_sqbase(reinterpret_cast<const unsigned char*>(d.data()));
    std::uint32_t big = std::uint32_t(d.size());
    test::FrameFields f;
    f.type = 1;
    f.frame_length = 1000;
    f.prev = b.last_free;
    d += test::frame_header(f) + std::string(1000, '\0');
    test::le32(d, b.last_free + 4, big);
    test::le32(d, 116, big);
    test::le32(d, 120, std::uint32_t(d.size()));
    dir.write("base.sqd", d);
    ASSERT_EQ(add_plain(hints, base, "x", "", std::string(500, 'z')), 4u);
    SqBase after = header_of(base);
    EXPECT_EQ(after.last_frame, big);
    EXPECT_EQ(after.end_frame, d.size());
    expect_chains_consistent(base);
}

TEST_F(SquishBase, FirstFitTakesTheFirstFreeFrameLargeEnough) {
    SqBuilder sb;
    sb.add_message(msg(1), "", "a");
    std::uint32_t small = sb.add_free(100);
    std::uint32_t large = sb.add_free(600);
    std::uint32_t larger = sb.add_free(900);
    std::string base = sb.write(dir);
    ASSERT_EQ(add_plain(hints, base, "x", "", std::string(300, 'z')), 2u);
    SqBase b = header_of(base);
    EXPECT_EQ(b.last_frame, large);
    EXPECT_EQ(b.first_free, small);
    EXPECT_EQ(b.last_free, larger);
    EXPECT_EQ(frame_at(base, small).next_frame, larger);
    EXPECT_EQ(frame_at(base, larger).prev_frame, small);
    expect_chains_consistent(base);
}

// A base kept open between adds takes the lengths of its files once under
// the lock of each add: what another writer appended in between, at the end
// of both files or into a freed frame, is never written over.
TEST_F(SquishBase, AddsToABaseKeptOpenFollowWhatOthersWroteBetween) {
    std::string base = write_three(dir);
    std::string names[2];
    UniqueFd kept_sqd, kept_sqi;
    ASSERT_TRUE(open_squish_files("T", base, kept_sqd, kept_sqi, names));
    const int sqd = kept_sqd.get(), sqi = kept_sqi.get();
    FileId ids[2];
    ASSERT_TRUE(file_id_of(sqd, ids[0]) && file_id_of(sqi, ids[1]));
    const SquishKeptOpen kept{names, ids};
    SquishFreeHints own;  // this run's; the other writer has its own
    auto add_kept = [&](const std::string& text) {
        XMsg x;
        set_field_text(x.to, "kept");
        int error = SQE_OK;
        return add_squish_msg(own, sqd, sqi, nullptr, x, "", text, error, &kept, base);
    };
    ASSERT_EQ(add_kept("four\r"), 4u);
    ASSERT_EQ(add_plain(hints, base, "other", "", std::string(300, 'o')), 5u);
    ASSERT_EQ(add_kept("six\r"), 6u);
    // The other writer kills the first message: its frame goes free, and
    // the next add of the kept base fits into it.
    ASSERT_TRUE(kill_first_message(hints, base));
    ASSERT_EQ(add_kept("m\r"), 6u);
    ASSERT_EQ(add_plain(hints, base, "other", "", std::string(500, 'p')), 7u);
    ASSERT_EQ(add_kept("eight\r"), 8u);
    expect_chains_consistent(base);
    expect_chain_follows_index(base);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    std::vector<std::string> bodies;
    TextLines text;
    while (read_sq(area, text, nullptr)) {
        std::string body;
        for (const std::string& line : text) body += line;
        bodies.push_back(body);
    }
    close_squish_area(area);
    EXPECT_EQ(bodies, (std::vector<std::string>{"m\r", "m\r", "four\r", std::string(300, 'o'),
                                                "six\r", "m\r", std::string(500, 'p'),
                                                "eight\r"}));
}

TEST_F(SquishBase, MaxMsgRemovesTheFirstMessage) {
    SqBuilder sb;
    sb.base.max_msg = 3;
    std::uint32_t f1 = sb.add_message(msg(1), "", "one\r");
    std::uint32_t f2 = sb.add_message(msg(2), "", "two\r");
    sb.add_message(msg(3), "", "three\r");
    std::string base = sb.write(dir);
    EXPECT_EQ(add_plain(hints, base, "x", "", "four\r"), 3u);
    SqBase b = header_of(base);
    EXPECT_EQ(b.num_msg, 3u);
    EXPECT_EQ(b.begin_frame, f2);
    EXPECT_EQ(b.first_free, f1);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].umsgid, 2u);
    EXPECT_EQ(idx[2].umsgid, 4u);
    expect_chains_consistent(base);
}

TEST_F(SquishBase, MaxMsgPurgeOfTheCurrentMessageLeavesNothingToWriteBack) {
    SqBuilder sb;
    sb.base.max_msg = 2;
    sb.add_message(msg(1), "", "one\r");
    sb.add_message(msg(2), "", "two\r");
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    XMsg x;
    EXPECT_EQ(add_squish_msg(hints, area.sqd.get(), area.sqi.get(), &area, x, "", "three\r",
                             area.error),
              2u);
    EXPECT_EQ(area.cur_off, 0u);
    EXPECT_FALSE(update_squish_msg(area, "", "changed\r"));
    close_squish_area(area);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[0].umsgid, 2u);
    EXPECT_EQ(idx[1].umsgid, 3u);
    expect_chains_consistent(base);
}

// The record reaches the .sqi with the add itself, before the header counts
// the message: a run that ends before its close leaves a whole base.
TEST_F(SquishBase, AddToTheSelectedAreaWritesItsIndexRecordAtOnce) {
    std::string base = dir / "b";
    ok_or_end_run(create_squish_base(base));
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    EXPECT_EQ(area.count, 0);
    XMsg x;
    set_field_text(x.to, "Me");
    EXPECT_EQ(
        add_squish_msg(hints, area.sqd.get(), area.sqi.get(), &area, x, "", "hi\r", area.error),
        1u);
    ASSERT_EQ(index_of(base).size(), 1u);
    EXPECT_EQ(index_of(base)[0].umsgid, 1u);
    TextLines text;
    EXPECT_FALSE(read_sq(area, text, nullptr));  // not read in this pass
    EXPECT_EQ(area.error, SQE_END);
    ASSERT_TRUE(rewind_squish_area(area));
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(text, TextLines{"hi\r"});
    close_squish_area(area);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(idx[0].hash, squish_hash("me"));
}

TEST_F(SquishBase, WriteBackInPlaceAndIntoANewFrame) {
    SqBuilder sb;
    std::uint32_t f1 = sb.add_message(msg(1), "", "one\r", 238 + 1 + 20);
    std::uint32_t f2 = sb.add_message(msg(2), "", "two\r");
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    // Fits the room of the frame.
    ASSERT_TRUE(update_squish_msg(area, "", "one, changed\r"));
    EXPECT_EQ(area.cur_off, f1);
    SqHdr h = frame_at(base, f1);
    EXPECT_EQ(h.msg_length, 238u + 1 + 14);
    EXPECT_EQ(h.frame_length, 238u + 1 + 20);
    // Grows beyond it: a new frame at the end takes its place in the chain.
    const std::uint32_t end = header_of(base).end_frame;
    ASSERT_TRUE(update_squish_msg(area, "", std::string(100, 'g') + "\r"));
    EXPECT_EQ(area.cur_off, end);
    SqBase b = header_of(base);
    EXPECT_EQ(b.begin_frame, end);
    EXPECT_EQ(b.first_free, f1);
    EXPECT_EQ(frame_at(base, end).next_frame, f2);
    EXPECT_EQ(frame_at(base, f2).prev_frame, end);
    EXPECT_EQ(b.end_frame, end + 28 + 238 + 1 + 102);
    close_squish_area(area);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[0].ofs, end);
    EXPECT_EQ(idx[0].umsgid, 1u);
    expect_chains_consistent(base);
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(text, TextLines{std::string(100, 'g') + "\r"});
    close_squish_area(area);
}

TEST_F(SquishBase, WriteBackKeepsTheUpperAttributeBits) {
    MsgRec rec;
    rec.attr = 0x0101;
    rec.to = "To";
    XMsg x;
    x.attr = 0xABCD0000u | 0x0002;
    x.umsgid = 42;
    x.replyto = 7;
    msg_to_xmsg(rec, x);
    EXPECT_EQ(x.attr, 0xABCD0101u);
    EXPECT_EQ(x.umsgid, 42u);
    EXPECT_EQ(x.replyto, 7u);
}

TEST_F(SquishBase, ReadingPutsFmptAndToptAfterIntlAndWritingDropsThem) {
    SqBuilder sb;
    XmsgFields x = msg(1);
    x.orig[3] = 4;
    x.dest[3] = 7;
    sb.add_message(x, kSoh + "INTL 2:5020/20 2:5020/10" + kSoh + "MSGID: 2:5020/10.4 1", "body\r");
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    TextLines want = {kSoh + "INTL 2:5020/20 2:5020/10\r", kSoh + "FMPT 4\r", kSoh + "TOPT 7\r",
                      kSoh + "MSGID: 2:5020/10.4 1\r", "body\r"};
    EXPECT_EQ(text, want);
    MsgRec rec;
    xmsg_to_msg(area.xmsg, rec);
    EXPECT_EQ(rec.orig.point, 4);
    EXPECT_EQ(rec.dest.point, 7);
    EXPECT_EQ(rec.to, "Receiver");
    std::string ctrl, body;
    split_control_text(text, ctrl, body);
    EXPECT_EQ(ctrl, kSoh + "INTL 2:5020/20 2:5020/10" + kSoh + "MSGID: 2:5020/10.4 1");
    EXPECT_EQ(body, "body\r");
    close_squish_area(area);
}

// Echomail stores its AREA: line first in the text: the control lines (and
// FMPT or TOPT rebuilt from the points) are read after it, so that the text
// shows the AREA: line, the kludges and the body as the message has them.
TEST_F(SquishBase, ReadingPutsTheControlLinesAfterALeadingAreaLine) {
    SqBuilder sb;
    XmsgFields x = msg(1);
    x.orig[3] = 4;
    sb.add_message(x, kSoh + "MSGID: 2:5020/10.4 1" + kSoh + "PID: p", "AREA:ECHO\rbody\r");
    sb.add_message(msg(2), "", "AREA:ECHO\r" + kSoh + "MSGID: 2:5020/10 2\rbody\r");
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(text, (TextLines{"AREA:ECHO\r", kSoh + "FMPT 4\r", kSoh + "MSGID: 2:5020/10.4 1\r",
                               kSoh + "PID: p\r", "body\r"}));
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(text, (TextLines{"AREA:ECHO\r", kSoh + "MSGID: 2:5020/10 2\r", "body\r"}));
    close_squish_area(area);
}

TEST(SquishText, SplitsControlInformationFromTheText) {
    struct Case {
        TextLines text;
        std::string ctrl, body;
    };
    const std::string k255 = kSoh + std::string(254, 'k');
    const Case cases[] = {
        {{}, "", ""},
        {{kSoh + "PID: a\r\n", "b\r"}, kSoh + "PID: a", "b\r"},
        // A SEEN-BY line right after the kludges belongs to the text.
        {{kSoh + "MSGID: x\r", "SEEN-BY: 1/2\r", kSoh + "PATH: 1/2\r"},
         kSoh + "MSGID: x", "SEEN-BY: 1/2\r" + kSoh + "PATH: 1/2\r"},
        // A Via line ends the head.
        {{kSoh + "Via 1:2/3\r", kSoh + "PID: a\r"}, "", kSoh + "Via 1:2/3\r" + kSoh + "PID: a\r"},
        // A kludge longer than a node goes on in the next node.
        {{k255, "tail\r", "b\r"}, k255 + "tail", "b\r"},
        {{kSoh + "TOPT 7\r", kSoh + "FMPT 4\r", kSoh + "A\r"}, kSoh + "A", ""},
        // A leading AREA: line stays first in the text; the kludges after
        // it are control information.
        {{"AREA:X\r", kSoh + "MSGID: a\r", kSoh + "PID: p\r", "b\r"}, kSoh + "MSGID: a" + kSoh + "PID: p",
         "AREA:X\rb\r"},
        {{"AREA:" + std::string(250, 'T'), "AG\r", kSoh + "MSGID: a\r", "b\r"}, kSoh + "MSGID: a",
         "AREA:" + std::string(250, 'T') + "AG\rb\r"},
        // Only the first line is the AREA: line.
        {{kSoh + "PID: p\r", "AREA:X\r", kSoh + "MSGID: a\r"}, kSoh + "PID: p",
         "AREA:X\r" + kSoh + "MSGID: a\r"},
        // Lines put between the AREA: line and the kludges stay right after
        // it in the text, the kludges behind them are control information...
        {{"AREA:X\r", "new " + std::string(250, 'n'), "line\r", "two\r", kSoh + "MSGID: a\r",
          kSoh + "PID: p\r", "b\r"},
         kSoh + "MSGID: a" + kSoh + "PID: p",
         "AREA:X\rnew " + std::string(250, 'n') + "line\rtwo\rb\r"},
        // ... but no kludge of the tail, after a SEEN-BY line or an Origin
        // line is taken for one of the head.
        {{"AREA:X\r", "b\r", kSoh + "PATH: 1/2\r"}, "", "AREA:X\rb\r" + kSoh + "PATH: 1/2\r"},
        {{"AREA:X\r", "b\r", kSoh + "Via 1:2/3\r", kSoh + "PID: p\r"}, "",
         "AREA:X\rb\r" + kSoh + "Via 1:2/3\r" + kSoh + "PID: p\r"},
        {{"AREA:X\r", "b\r", "SEEN-BY: 1/2\r", kSoh + "PID: p\r"}, "",
         "AREA:X\rb\rSEEN-BY: 1/2\r" + kSoh + "PID: p\r"},
        {{"AREA:X\r", "b\r", " * Origin: o (1:2/3)\r", kSoh + "PID: p\r"}, "",
         "AREA:X\rb\r * Origin: o (1:2/3)\r" + kSoh + "PID: p\r"},
    };
    for (const Case& c : cases) {
        std::string ctrl = "junk", body = "junk";
        split_control_text(c.text, ctrl, body);
        EXPECT_EQ(ctrl, c.ctrl);
        EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(ctrl_to_lines(kSoh + "MSGID: abc" + kSoh + "PID: x"),
              (TextLines{kSoh + "MSGID: abc\r", kSoh + "PID: x\r"}));
    TextLines long_ctrl = ctrl_to_lines(k255 + "tail");
    EXPECT_EQ(long_ctrl, (TextLines{k255, "tail\r"}));
}

TEST_F(SquishBase, RewindAfterKillPassesOverTheKilledMessage) {
    SqBuilder sb;
    for (std::uint32_t i = 1; i <= 3; ++i) sb.add_message(msg(i), "", "m" + std::to_string(i) + "\r");
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    ASSERT_TRUE(kill_squish_msg(area));
    ASSERT_TRUE(rewind_squish_area(area));
    std::vector<std::string> seen;
    while (read_sq(area, text, nullptr)) seen.push_back(text.at(0));
    EXPECT_EQ(area.error, SQE_END);
    EXPECT_EQ(seen, (std::vector<std::string>{"m2\r", "m3\r"}));
    close_squish_area(area);
    EXPECT_EQ(index_of(base).size(), 2u);
}

TEST_F(SquishBase, KillMovesLastreadPointersByUniqueNumber) {
    SqBuilder sb;
    sb.add_message(msg(10), "", "a\r");
    sb.add_message(msg(20), "", "b\r");
    sb.add_message(msg(30), "", "c\r");
    std::string base = sb.write(dir);
    std::string lr;
    for (std::uint32_t v : {20u, 2u, 30u, 20u}) test::le32(lr, lr.size(), v);
    dir.write("base.SQL", lr);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    ASSERT_TRUE(read_sq(area, text, nullptr));
    ASSERT_TRUE(kill_squish_msg(area));
    std::string after = slurp(dir / "base.SQL");
    ASSERT_EQ(after.size(), 16u);
    EXPECT_EQ(rd32(after, 0), 10u);
    EXPECT_EQ(rd32(after, 4), 2u);  // a message position, not a unique number
    EXPECT_EQ(rd32(after, 8), 30u);
    EXPECT_EQ(rd32(after, 12), 10u);
    // Next kill: the previous live message is still 10.
    ASSERT_TRUE(read_sq(area, text, nullptr));
    ASSERT_TRUE(kill_squish_msg(area));
    EXPECT_EQ(rd32(slurp(dir / "base.SQL"), 8), 10u);
    close_squish_area(area);
    EXPECT_FALSE(path_exists(dir / "base.sql"));
}

// A process that holds the classic record lock on byte 0 of the .sqd, as
// Squish writers do, until told to let go.
class ForeignLock {
public:
    explicit ForeignLock(const std::string& file) {
        if (pipe(ready_) != 0 || pipe(done_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            int fd = ::open(file.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            if (write(ready_[1], &c, 1) != 1) _exit(1);
            if (read(done_[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        char c = 0;
        held_ = child_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'y';
    }
    ~ForeignLock() {
        if (child_ > 0) {
            if (write(done_[1], "x", 1) != 1) kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(fd);
    }
    bool held() const { return held_; }

private:
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
    pid_t child_ = -1;
    bool held_ = false;
};

TEST_F(SquishBase, AFrameBeingWrittenFailsTheReadWhileItsWriterHoldsTheLock) {
    SqBuilder sb;
    std::uint32_t f = sb.add_message(msg(1), "", "a\r");
    test::le16(sb.data, f + 24, FRAME_UPDATE);
    std::string base = sb.write(dir);
    std::string before = slurp(base + ".sqd");
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    {
        ForeignLock writer(base + ".sqd");
        ASSERT_TRUE(writer.held());
        TextLines text;
        EXPECT_FALSE(read_sq(area, text, nullptr));
        EXPECT_EQ(area.error, SQE_FRAME_LOCKED);
    }
    close_squish_area(area);
    EXPECT_EQ(slurp(base + ".sqd"), before);
}

// A write-back in place that ended between its data and its closing header:
// the frame still says "being written" and holds its old lengths. With no
// writer holding the lock, the read closes it again with the lengths of
// what it holds.
TEST_F(SquishBase, AFrameLeftHalfWrittenIsClosedAgainByTheNextRead) {
    SqBuilder sb;
    std::uint32_t f = sb.add_message(msg(1), "", "an old text, longer than the new\r");
    sb.add_message(msg(2), "", "b\r");
    std::string fresh = kSoh + "PID: x" + '\0' + "new\r" + '\0';
    sb.data.replace(f + 28 + 238, fresh.size(), fresh);
    test::le16(sb.data, f + 24, FRAME_UPDATE);
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(text, (TextLines{kSoh + "PID: x\r", "new\r"}));
    ASSERT_TRUE(read_sq(area, text, nullptr));
    EXPECT_EQ(text, TextLines{"b\r"});
    close_squish_area(area);
    SqHdr h = frame_at(base, f);
    EXPECT_EQ(h.frame_type, FRAME_MSG);
    EXPECT_EQ(h.clen, 8u);
    EXPECT_EQ(h.msg_length, 238u + 8 + 5);
    expect_chains_consistent(base);
}

// Damaged frames give an error code when read; nothing is read or written out
// of place. (What a writer that ended halfway or a power loss leaves, such as
// a record naming a free frame or one past the end of the .sqd, is mended
// instead: OpeningRebuildsWhatAWriterLeftHalfway.)
TEST_F(SquishBase, DamagedBasesFailCleanly) {
    struct Case {
        const char* name;
        void (*damage)(SqBuilder&, std::uint32_t frame);
        int code;
    };
    const Case cases[] = {
        {"huge clen", [](SqBuilder& b, std::uint32_t f) { test::le32(b.data, f + 20, 0xFFFFFFFFu); },
         SQE_SQD_READ},
        {"msg shorter than XMSG", [](SqBuilder& b, std::uint32_t f) { test::le32(b.data, f + 16, 100); },
         SQE_SQD_READ},
        {"room past the file", [](SqBuilder& b, std::uint32_t f) { test::le32(b.data, f + 12, 0x7FFFFFF0u); },
         SQE_SQD_READ},
        {"msg longer than room", [](SqBuilder& b, std::uint32_t f) { test::le32(b.data, f + 16, 5000); },
         SQE_SQD_READ},
        {"bad id", [](SqBuilder& b, std::uint32_t f) { test::le32(b.data, f, 0x12345678); },
         SQE_BAD_ID},
        {"unknown frame type", [](SqBuilder& b, std::uint32_t f) { test::le16(b.data, f + 24, 2); },
         SQE_BAD_TYPE},
        {"index inside the header", [](SqBuilder& b, std::uint32_t) { test::le32(b.index, 0, 100); },
         SQE_SQD_SEEK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        SqBuilder sb;
        std::uint32_t f = sb.add_message(msg(1), "", "text\r");
        c.damage(sb, f);
        std::string base = sb.write(d);
        std::string before = slurp(base + ".sqd");
        SquishAreaState area;
        ASSERT_TRUE(open_squish_area("T", base, area, hints));
        TextLines text;
        EXPECT_FALSE(read_sq(area, text, nullptr));
        EXPECT_EQ(area.error, c.code);
        close_squish_area(area);
        EXPECT_EQ(slurp(base + ".sqd"), before);
    }
    // A base header that is not 256 bytes long is refused.
    TempDir d;
    SqBuilder sb;
    sb.add_message(msg(1), "", "x");
    std::string base = sb.write(d);
    std::string sqd = slurp(base + ".sqd");
    test::le16(sqd, 0, 255);
    d.write("base.sqd", sqd);
    SquishAreaState area;
    EXPECT_FALSE(open_squish_area("T", base, area, hints));
    EXPECT_EQ(area.error, SQE_SQD_READ);
}


// A selection that killed a message takes only its record out of the .sqi at
// the close: a record another writer appended meanwhile stays.
TEST_F(SquishBase, TheCloseKeepsRecordsAnotherWriterAppended) {
    std::string base = write_three(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    ASSERT_TRUE(read_sq(area, text, nullptr));
    ASSERT_TRUE(kill_squish_msg(area));
    EXPECT_EQ(add_plain(hints, base, "other", "", "appended\r"), 3u);
    close_squish_area(area);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].umsgid, 2u);
    EXPECT_EQ(idx[1].umsgid, 3u);
    EXPECT_EQ(idx[2].umsgid, 4u);
    expect_chains_consistent(base);
}

TEST_F(SquishBase, TimeStampsPassOverOlderMessages) {
    SqBuilder sb;
    auto stamp = [](int hour) {
        std::tm tm{};
        tm.tm_year = 124;
        tm.tm_mon = 0;
        tm.tm_mday = 2;
        tm.tm_hour = hour;
        tm.tm_isdst = -1;
        return unix_to_sqate(std::mktime(&tm));
    };
    XmsgFields a = msg(1), b = msg(2), c = msg(3);
    a.date_arrived = stamp(10);
    b.date_arrived = stamp(12);
    c.date_written = stamp(14);  // arrived 0: the written time counts
    sb.add_message(a, "", "a\r");
    sb.add_message(b, "", "b\r");
    sb.add_message(c, "", "c\r");
    std::string base = sb.write(dir);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    area.use_since = true;
    area.since = to_local_value(sqdate_to_unix(stamp(11)));
    LocalTime maxts = area.since;
    TextLines text;
    std::vector<std::string> seen;
    while (read_sq(area, text, &maxts)) seen.push_back(text.at(0));
    EXPECT_EQ(seen, (std::vector<std::string>{"b\r", "c\r"}));
    EXPECT_EQ(maxts, to_local_value(sqdate_to_unix(stamp(14))));
    close_squish_area(area);
}

// A second process holds the locks; the operations fail at once with code 24.
TEST_F(SquishBase, LocksHeldByAnotherProcessRefuseTheWrite) {
    SqBuilder sb;
    sb.add_message(msg(1), "", "a\r");
    std::string base = sb.write(dir);
    std::string before_sqd = slurp(base + ".sqd");
    std::string before_sqi = slurp(base + ".sqi");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The classic record locks other Squish programs use.
        int sqd = ::open((base + ".sqd").c_str(), O_RDWR);
        int sqi = ::open((base + ".sqi").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        bool ok = sqd >= 0 && fcntl(sqd, F_SETLK, &fl) == 0;
        fl.l_len = 0;
        ok = ok && sqi >= 0 && fcntl(sqi, F_SETLK, &fl) == 0;
        char c = ok ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int added = SQE_OK;
    EXPECT_EQ(add_plain(hints, base, "x", "", "b\r", &added), 0u);
    EXPECT_EQ(added, SQE_LOCKED);
    SquishAreaState area;
    EXPECT_FALSE(open_squish_area("T", base, area, hints));
    EXPECT_EQ(area.error, SQE_LOCKED);
    cfg.settings.chat = false;
    const Status packed = pack_squish_base(cfg, "T", base, hints);
    EXPECT_FALSE(packed.ok());
    EXPECT_EQ(packed.code(), SQE_LOCKED);
    EXPECT_EQ(slurp(base + ".sqd"), before_sqd);
    EXPECT_EQ(slurp(base + ".sqi"), before_sqi);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // With the other process gone the same add goes through.
    EXPECT_EQ(add_plain(hints, base, "x", "", "b\r"), 2u);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(SquishBase, ErrorTexts) {
    EXPECT_EQ(sq_error_text(0), "no errors\n");
    EXPECT_EQ(sq_error_text(24), "squish base locked by another process\n");
    EXPECT_EQ(sq_error_text(6), "unknown error code: 6\n");
    EXPECT_EQ(sq_error_text(25), "unknown error code: 25\n");
    EXPECT_EQ(sq_error_text(14), "sqi: invalid offset value read\n");
}

}  // namespace
}  // namespace qordep
