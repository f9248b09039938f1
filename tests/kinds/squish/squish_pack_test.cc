/*
 * Builds small Squish bases, packs them with pack_squish_base and checks the bytes left in the
 * .sqd and .sqi files. SqBuilder lays out messages and free frames by hand; the last test makes
 * its base with the library's own create, add and kill calls instead. After packing, most tests
 * open the base again and read it to the end, since correct headers alone don't show that the
 * frame chain can be walked. The fixture supplies a temporary directory and the free-chain hints,
 * and switches the chat setting in the shared cfg.
 */
#include "kinds/squish/squish_pack.h"

#include <gtest/gtest.h>

#include "base/end_run.h"

#include "config/config.h"
#include "kinds/squish/squish_add.h"
#include "kinds/squish/squish_base.h"
#include "kinds/squish/squish_kill.h"
#include "kinds/squish/squish_fixture.h"
#include "support/test_config.h"

namespace qordep {
namespace {

using test::rd32;
using test::slurp;
using test::SqBuilder;
using test::TempDir;
using test::XmsgFields;

// The other fields keep their defaults, so messages built with this differ in UMSGID and in
// whatever text the test adds.
XmsgFields msg(std::uint32_t umsgid) {
    XmsgFields x;
    x.umsgid = umsgid;
    return x;
}

// Text that makes a message of exactly `used` bytes (XMSG, one NUL of
// control information, the text and its NUL).
std::string text_for(std::uint32_t used) { return std::string(used - 238 - 2, 't'); }

// cfg is shared by the whole test program, so each test runs with chat off and TearDown leaves it
// on. A test that turns chat on itself needs no cleanup of its own.
class SquishPack : public ::testing::Test {
protected:
    void SetUp() override { cfg.settings.chat = false; }
    void TearDown() override { cfg.settings.chat = true; }
    TempDir dir;
    SquishFreeHints hints;  // what a run learns about the free chains
};

// Free frames stand before, between and after the messages, and the UMSGIDs 5, 6 and 9 have gaps.
// Packing must drop the free space but keep the UMSGIDs.
TEST_F(SquishPack, PutsTheIndexedFramesBackToBack) {
    SqBuilder sb;
    sb.base.skip_msg = 2;
    sb.base.max_msg = 9;
    sb.add_free(50);
    sb.add_message(msg(5), "", text_for(300), 400);
    sb.add_free(70);
    sb.add_message(msg(6), "", text_for(400));
    sb.add_message(msg(9), "", text_for(500));
    sb.add_free(10);
    sb.base.uid = 12;
    std::string base = sb.write(dir);
    // With chat off, packing must print nothing to standard output.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(pack_squish_base(cfg, "T", base, hints).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::string d = slurp(base + ".sqd");
    // This must stop the test on failure, because the loop below reads headers at fixed offsets up
    // to 1012 in this string.
    ASSERT_EQ(d.size(), 1540u);  // 256 + 3 * 28 + 1200
    SqBase b = load_sqbase(reinterpret_cast<const unsigned char*>(d.data()));
    EXPECT_EQ(b.num_msg, 3u);
    // The highest message number follows the count of messages, not the highest UMSGID, which is 9
    // here.
    EXPECT_EQ(b.high_msg, 3u);
    // The next UMSGID and the skip and maximum settings come through packing unchanged.
    EXPECT_EQ(b.uid, 12u);
    EXPECT_EQ(b.skip_msg, 2u);
    EXPECT_EQ(b.max_msg, 9u);
    EXPECT_EQ(b.begin_frame, 256u);
    EXPECT_EQ(b.last_frame, 1012u);
    EXPECT_EQ(b.first_free, 0u);
    EXPECT_EQ(b.last_free, 0u);
    EXPECT_EQ(b.end_frame, 1540u);
    // Each frame starts where the one before ends, after a 28-byte header and its message: 256 +
    // 28 + 300 = 584, 584 + 28 + 400 = 1012, and 1012 + 28 + 500 = 1540, the end of the file.
    const std::uint32_t offs[3] = {256, 584, 1012}, used[3] = {300, 400, 500};
    for (int i = 0; i < 3; ++i) {
        SqHdr h = load_sqhdr(reinterpret_cast<const unsigned char*>(d.data() + offs[i]));
        // Frame length equal to message length means that no slack is left inside a frame.
        EXPECT_EQ(h.frame_length, used[i]);
        EXPECT_EQ(h.msg_length, used[i]);
        // The chain is linked both ways, and 0 marks either end.
        EXPECT_EQ(h.prev_frame, i ? offs[i - 1] : 0u);
        EXPECT_EQ(h.next_frame, i < 2 ? offs[i + 1] : 0u);
        EXPECT_EQ(h.frame_type, FRAME_MSG);
    }
    std::string idx = slurp(base + ".sqi");
    // An index entry takes 12 bytes, with the frame offset at byte 0 and the UMSGID at byte 4. The
    // second entry therefore starts at 12 and the third at 24.
    ASSERT_EQ(idx.size(), 36u);
    EXPECT_EQ(rd32(idx, 0), 256u);
    EXPECT_EQ(rd32(idx, 4), 5u);
    EXPECT_EQ(rd32(idx, 12), 584u);
    EXPECT_EQ(rd32(idx, 24), 1012u);
    EXPECT_EQ(rd32(idx, 28), 9u);

    // The packed base reads back whole.
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    int n = 0;
    while (read_sq(area, text, nullptr)) {
        EXPECT_FALSE(text.empty());
        ++n;
    }
    EXPECT_EQ(n, 3);
    close_squish_area(area);
}

// An index that names a free frame (what a power loss leaves after a
// message moved to a new frame) or one frame twice is mended when the base is
// opened for packing: every message the frame chain holds is packed.
TEST_F(SquishPack, AnIndexNamingAFreeFrameOrOneFrameTwiceIsMendedBeforePacking) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        TempDir d;
        SqBuilder sb;
        sb.add_message(msg(1), "", "a\r");
        std::uint32_t fr = sb.add_free(400);
        std::uint32_t f2 = sb.add_message(msg(2), "", "b\r");
        // Byte 12 is the frame offset of the second entry, so variant 0 makes message 2 point at
        // the free frame. Variant 1 overwrites the first entry instead, so both entries name the
        // second message and the first is reachable only through the frame chain.
        if (variant == 0) test::le32(sb.index, 12, fr);
        else test::le32(sb.index, 0, f2);
        std::string base = sb.write(d);
        EXPECT_TRUE(pack_squish_base(cfg, "T", base, hints).ok());
        SquishAreaState area;
        ASSERT_TRUE(open_squish_area("T", base, area, hints));
        std::vector<std::string> texts;
        TextLines text;
        while (read_sq(area, text, nullptr)) texts.push_back(text.at(0));
        close_squish_area(area);
        EXPECT_EQ(texts, (std::vector<std::string>{"a\r", "b\r"}));
        // Packed: the two frames back to back, nothing free.
        const std::string sqd = slurp(base + ".sqd");
        EXPECT_EQ(rd32(sqd, 112), 0u);
        // Each frame holds a 28-byte header, the 238-byte XMSG, one NUL of control information and
        // three bytes of text with its NUL. That is 270 bytes, so the file has 256 + 540 = 796.
        EXPECT_EQ(sqd.size(), 256u + 2 * (28 + 238 + 1 + 3));
    }
}

// The base has no free frames, so the original and packed sizes must be equal. The tag is given in
// lower case and must be shown in upper case, and progress goes to standard output while the size
// report goes to standard error.
TEST_F(SquishPack, ShowsProgressWhileChatIsOn) {
    SqBuilder sb;
    for (std::uint32_t i = 1; i <= 30; ++i) sb.add_message(msg(i), "", "x\r");
    std::string base = sb.write(dir, "area");
    cfg.settings.chat = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pack_squish_base(cfg, "echo", base, hints).ok());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\npacking squish base (ECHO) " + std::string(30, '3') + " done.\n");
    std::string size = std::to_string(slurp(base + ".sqd").size());
    EXPECT_EQ(err, "Squish area: ECHO.  Original size= " + size + ". Packed size= " + size + ".\n\n");
}

// Repeated rounds make later additions meet the free frames that earlier kills left behind.
TEST_F(SquishPack, KillAddAndPackKeepTheBaseReadable) {
    std::string base = dir / "b";
    ok_or_end_run(create_squish_base(base));
    for (int round = 0; round < 3; ++round) {
        UniqueFd sqd, sqi;
        ASSERT_TRUE(open_squish_files("T", base, sqd, sqi));
        for (int i = 0; i < 5; ++i) {
            XMsg x;
            int error = SQE_OK;
            ASSERT_NE(add_squish_msg(hints, sqd.get(), sqi.get(), nullptr, x, "",
                                     std::string(50 * (i + 1), 'm'),
                                     error),
                      0u);
        }
        sqd.reset();
        sqi.reset();
        SquishAreaState area;
        ASSERT_TRUE(open_squish_area("T", base, area, hints));
        TextLines text;
        int i = 0;
        while (read_sq(area, text, nullptr))
            if (i++ % 2 == 0) {
                // The counter goes up after the test, so the first, third and fifth messages read
                // are killed, and so on.
                ASSERT_TRUE(kill_squish_msg(area));
            }
        close_squish_area(area);
    }
    SqBase before = [&] {
        std::string d = slurp(base + ".sqd");
        return load_sqbase(reinterpret_cast<const unsigned char*>(d.data()));
    }();
    // Without a free frame here, the pack below would have nothing to remove and the test would
    // prove little.
    EXPECT_NE(before.first_free, 0u);
    ASSERT_TRUE(pack_squish_base(cfg, "T", base, hints).ok());
    std::string d = slurp(base + ".sqd");
    SqBase after = load_sqbase(reinterpret_cast<const unsigned char*>(d.data()));
    EXPECT_EQ(after.num_msg, before.num_msg);
    // Three rounds of five additions used UMSGIDs 1 to 15, so the next is 16. Neither killing nor
    // packing gives numbers back.
    EXPECT_EQ(after.uid, 16u);
    EXPECT_EQ(after.end_frame, d.size());
    EXPECT_EQ(slurp(base + ".sqi").size(), 12u * after.num_msg);
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    TextLines text;
    std::uint32_t n = 0;
    while (read_sq(area, text, nullptr)) ++n;
    // The loop stops on any false result, so the error code has to show that it stopped at the end
    // of the base and not at a damaged frame.
    EXPECT_EQ(area.error, SQE_END);
    EXPECT_EQ(n, after.num_msg);
    close_squish_area(area);
}

}  // namespace
}  // namespace qordep
