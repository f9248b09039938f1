#include "kinds/squish/squish_mend.h"

#include <gtest/gtest.h>

#include "kinds/squish/squish_add.h"
#include "kinds/squish/squish_base.h"
#include "kinds/squish/squish_base_helpers.h"
#include "kinds/squish/squish_fixture.h"
#include "kinds/squish/squish_kill.h"

namespace qordep {
namespace {

// What a writer that ended halfway (killed, or a write failing) can leave,
// built byte by byte: opening the area brings the base back to one
// consistent state without losing a message that is in the frame chain or
// whole in a frame its record names.
TEST_F(SquishBase, OpeningRebuildsWhatAWriterLeftHalfway) {
    struct Case {
        const char* name;
        void (*damage)(SqBuilder&, const std::vector<std::uint32_t>& frames);
        std::vector<std::uint32_t> read;  // the unique numbers read back, in order
    };
    const Case cases[] = {
        // An add that raised the header before writing its record.
        {"the header counts a message the index lacks",
         [](SqBuilder& b, const auto&) { b.index.resize(24); }, {1, 2, 3}},
        {"a frame of the chain no record names",
         [](SqBuilder& b, const auto&) { b.index.erase(12, 12); }, {1, 2, 3}},
        {"a record with offset 0",
         [](SqBuilder& b, const auto&) { test::le32(b.index, 12, 0); }, {1, 2, 3}},
        {"a record with number 0xFFFFFFFF",
         [](SqBuilder& b, const auto&) { test::le32(b.index, 16, 0xFFFFFFFFu); }, {1, 2, 3}},
        {"a piece of a record at the end of the index",
         [](SqBuilder& b, const auto&) { b.index += std::string(7, '\x5A'); }, {1, 2, 3}},
        {"the header counts nothing",
         [](SqBuilder& b, const auto&) {
             b.base.num_msg = b.base.high_msg = 0;
             b.base.begin_frame = b.base.last_frame = 0;
         },
         {1, 2, 3}},
        // A kill whose record had not yet left the index.
        {"the record of a killed message",
         [](SqBuilder& b, const auto& f) {
             test::le32(b.data, f[0] + 4, f[2]);
             test::le32(b.data, f[2] + 8, f[0]);
             test::le32(b.data, f[1] + 4, 0);
             test::le32(b.data, f[1] + 8, 0);
             test::le16(b.data, f[1] + 24, FRAME_FREE);
             b.base.first_free = b.base.last_free = f[1];
             b.base.num_msg = b.base.high_msg = 2;
         },
         {1, 3}},
        // An add that wrote its frame, its record and the link from the
        // last frame, but not the header.
        {"a whole message named by its record, linked but not counted",
         [](SqBuilder& b, const auto& f) {
             b.base.num_msg = b.base.high_msg = 2;
             b.base.last_frame = f[1];
             b.base.end_frame = f[2];
             b.base.uid = 3;
         },
         {1, 2, 3}},
        {"a whole message named by its record, neither linked nor counted",
         [](SqBuilder& b, const auto& f) {
             test::le32(b.data, f[1] + 4, 0);
             b.base.num_msg = b.base.high_msg = 2;
             b.base.last_frame = f[1];
             b.base.end_frame = f[2];
             b.base.uid = 3;
         },
         {1, 2, 3}},
        // A frame whose record names a free frame that a later add wrote
        // over: the record's number no longer matches.
        {"a record whose frame holds another message",
         [](SqBuilder& b, const auto&) {
             b.index += b.index.substr(12, 12);
             test::le32(b.index, 40, 77);
         },
         {1, 2, 3}},
        // The .sqi of an add reached the disk, its .sqd did not: the record
        // names a frame past the end of the file. One more add and a kill
        // of another base's first message keep the counts equal.
        {"a record past the end of the .sqd",
         [](SqBuilder& b, const auto&) {
             test::le32(b.index, 24, std::uint32_t(b.data.size()));
         },
         {1, 2, 3}},
        // The .sqd of a move to a new frame reached the disk, the .sqi did
        // not: the record names the old frame, now free.
        {"a record naming a frame freed by a move",
         [](SqBuilder& b, const auto& f) {
             const std::uint32_t moved = moved_copy(b, 2, "m2, grown\r", f[0], f[2]);
             test::le32(b.data, f[0] + 4, moved);
             test::le32(b.data, f[2] + 8, moved);
             test::le32(b.data, f[1] + 4, 0);
             test::le32(b.data, f[1] + 8, 0);
             test::le16(b.data, f[1] + 24, FRAME_FREE);
             b.base.first_free = b.base.last_free = f[1];
         },
         {1, 2, 3}},
        // A move that switched the record to the new frame and ended before
        // relinking: the chain runs through the old copy, which the index
        // no longer names.
        {"a moved record, the chain through the old copy",
         [](SqBuilder& b, const auto& f) {
             test::le32(b.index, 12, moved_copy(b, 2, "m2, grown\r", f[0], f[2]));
         },
         {1, 2, 3}},
        // The same for the last message, relinked from the frame before it
        // but not in the header: last_frame names a frame the chain no
        // longer reaches.
        {"a moved last message, last_frame on the old copy",
         [](SqBuilder& b, const auto& f) {
             const std::uint32_t moved = moved_copy(b, 3, "m3, grown\r", f[1], 0);
             test::le32(b.data, f[1] + 4, moved);
             test::le32(b.index, 24, moved);
         },
         {1, 2, 3}},
        {"a chain link past the end of the .sqd",
         [](SqBuilder& b, const auto& f) {
             test::le32(b.data, f[1] + 4, std::uint32_t(b.data.size()) + 64);
         },
         {1, 2, 3}},
        // Header offsets past the end of the file.
        {"end_frame and the free chain past the end of the .sqd",
         [](SqBuilder& b, const auto&) {
             b.base.end_frame = std::uint32_t(b.data.size()) + 500;
             b.base.first_free = b.base.last_free = std::uint32_t(b.data.size()) + 100;
         },
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        SqBuilder sb;
        std::vector<std::uint32_t> frames;
        for (std::uint32_t i = 1; i <= 3; ++i) {
            XmsgFields x = msg(i, "To " + std::to_string(i));
            x.attr = XMSG_UMSGID_VALID;
            frames.push_back(sb.add_message(x, "", "m" + std::to_string(i) + "\r"));
        }
        c.damage(sb, frames);
        std::string base = sb.write(d);

        SquishAreaState area;
        ASSERT_TRUE(open_squish_area("T", base, area, hints));
        std::vector<std::uint32_t> read;
        TextLines text;
        while (read_sq(area, text, nullptr)) read.push_back(area.xmsg.umsgid);
        EXPECT_EQ(area.error, SQE_END);
        EXPECT_EQ(read, c.read);
        close_squish_area(area);
        expect_chains_consistent(base);
        expect_chain_follows_index(base);
        auto idx = index_of(base);
        ASSERT_EQ(idx.size(), c.read.size());
        for (std::size_t i = 0; i < idx.size(); ++i) {
            EXPECT_EQ(idx[i].umsgid, c.read[i]);
            SqHdr h = frame_at(base, idx[i].ofs);
            EXPECT_EQ(h.frame_type, FRAME_MSG);
        }
        SqBase b = header_of(base);
        EXPECT_GT(b.uid, c.read.back());
        EXPECT_EQ(slurp(base + ".sqi").size(), 12u * b.num_msg);
        // A message added now lands past every kept frame.
        std::uint32_t last_end = 0;
        for (const SqIdx& e : idx) last_end = std::max(last_end, e.ofs + 28 + frame_at(base, e.ofs).frame_length);
        EXPECT_GE(b.end_frame, last_end);
        EXPECT_LE(b.end_frame, slurp(base + ".sqd").size());
        // Opening again finds nothing to change.
        std::string sqd = slurp(base + ".sqd"), sqi = slurp(base + ".sqi");
        ASSERT_TRUE(open_squish_area("T", base, area, hints));
        close_squish_area(area);
        EXPECT_EQ(slurp(base + ".sqd"), sqd);
        EXPECT_EQ(slurp(base + ".sqi"), sqi);
        EXPECT_NE(add_plain(hints, base, "x", "", "new\r"), 0u);
        expect_chains_consistent(base);
        expect_chain_follows_index(base);
    }
}

// A record that a rebuild puts back takes the number and the hash of its to
// name from the frame; a frame whose XMSG carries no number (older writers
// leave the bit clear) gets the next unique number, and a record naming such
// a frame is kept whatever number it has.
TEST_F(SquishBase, ARebuiltRecordTakesItsNumberAndHashFromTheFrame) {
    SqBuilder sb;
    XmsgFields a = msg(4, "Alpha"), b = msg(9, "Beta"), c = msg(0, "Gamma");
    a.attr = 0;  // the record says 4, the XMSG nothing
    b.attr = XMSG_UMSGID_VALID;
    c.attr = 0;
    sb.add_message(a, "", "a\r");
    test::le32(sb.index, 4, 4);
    std::uint32_t f2 = sb.add_message(b, "", "b\r");
    std::uint32_t f3 = sb.add_message(c, "", "c\r");
    sb.index.resize(12);
    sb.base.uid = 10;
    std::string base = sb.write(dir);
    std::string before = slurp(base + ".sqd");
    SquishAreaState area;
    ASSERT_TRUE(open_squish_area("T", base, area, hints));
    close_squish_area(area);
    auto idx = index_of(base);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].umsgid, 4u);
    EXPECT_EQ(idx[0].hash, 0u);  // a record that holds stays as it is
    EXPECT_EQ(idx[1].ofs, f2);
    EXPECT_EQ(idx[1].umsgid, 9u);
    EXPECT_EQ(idx[1].hash, squish_hash("beta"));
    EXPECT_EQ(idx[2].ofs, f3);
    EXPECT_EQ(idx[2].umsgid, 10u);
    EXPECT_EQ(idx[2].hash, squish_hash("gamma"));
    EXPECT_EQ(header_of(base).uid, 11u);
    // The frames themselves are not touched: only the header changed.
    EXPECT_EQ(slurp(base + ".sqd").substr(256), before.substr(256));
}

// Chains that do not hold around the frame an add or a kill works on are
// rebuilt first; what cannot be rebuilt stops the write and changes nothing.
TEST_F(SquishBase, DamagedChainsAreRebuiltBeforeAnAddOrAKill) {
    {
        // A free chain that loops: dropped (its frames become lost space).
        SqBuilder sb;
        sb.add_message(msg(1), "", "a");
        std::uint32_t f1 = sb.add_free(10);
        std::uint32_t f2 = sb.add_free(10);
        test::le32(sb.data, f2 + 4, f1);
        std::string base = sb.write(dir, "loop");
        EXPECT_EQ(add_plain(hints, base, "x", "", std::string(100, 'x')), 2u);
        EXPECT_EQ(header_of(base).first_free, 0u);
        expect_chains_consistent(base);
    }
    {
        // A base whose end_frame lies inside its header.
        SqBuilder sb;
        sb.base.end_frame = 16;
        std::string base = sb.write(dir, "end");
        std::string before = slurp(base + ".sqd");
        EXPECT_EQ(add_plain(hints, base, "x", "", "y"), 0u);
        EXPECT_EQ(slurp(base + ".sqd"), before);
    }
    {
        // A message chain link that names a free frame.
        SqBuilder sb;
        std::uint32_t f1 = sb.add_message(msg(1), "", "a");
        std::uint32_t f2 = sb.add_message(msg(2), "", "b");
        std::uint32_t fr = sb.add_free(10);
        test::le32(sb.data, f1 + 4, fr);
        std::string base = sb.write(dir, "link");
        EXPECT_TRUE(kill_first_message(hints, base));
        auto idx = index_of(base);
        ASSERT_EQ(idx.size(), 1u);
        EXPECT_EQ(idx[0].ofs, f2);
        expect_chains_consistent(base);
    }
    {
        // A write-back that linked the message's new frame but ended before
        // the index named it: the index still names the old frame, which
        // the chain no longer reaches. The old frame is the message.
        SqBuilder sb;
        auto numbered = [](std::uint32_t id) {
            XmsgFields x = msg(id);
            x.attr = XMSG_UMSGID_VALID;
            return x;
        };
        std::uint32_t f1 = sb.add_message(numbered(1), "", "one\r");
        std::uint32_t f2 = sb.add_message(numbered(2), "", "two\r");
        std::uint32_t f3 = sb.add_message(numbered(3), "", "three\r");
        std::uint32_t moved = sb.add_message(numbered(2), "", "two, grown\r", 0, false);
        test::le32(sb.data, moved + 4, f3);
        test::le32(sb.data, moved + 8, f1);
        test::le32(sb.data, f1 + 4, moved);
        test::le32(sb.data, f3 + 8, moved);
        test::le32(sb.data, f3 + 4, 0);
        sb.base.num_msg = sb.base.high_msg = 3;
        sb.base.last_frame = f3;
        sb.base.uid = 4;
        std::string base = sb.write(dir, "moved");
        SquishAreaState area;
        ASSERT_TRUE(open_squish_area("T", base, area, hints));
        TextLines text;
        ASSERT_TRUE(read_sq(area, text, nullptr));
        ASSERT_TRUE(read_sq(area, text, nullptr));
        EXPECT_EQ(text, TextLines{"two\r"});
        EXPECT_EQ(area.cur_off, f2);
        EXPECT_TRUE(kill_squish_msg(area));
        close_squish_area(area);
        auto idx = index_of(base);
        ASSERT_EQ(idx.size(), 2u);
        EXPECT_EQ(idx[0].ofs, f1);
        EXPECT_EQ(idx[1].ofs, f3);
        expect_chains_consistent(base);
    }
    {
        // A move of the last message that switched its record and relinked
        // the frame before it, but not the header: last_frame names the old
        // copy, which the chain no longer reaches. An add linked there would
        // hang outside the chain; the base is rebuilt first.
        SqBuilder sb;
        XmsgFields one = msg(1), two = msg(2);
        one.attr = two.attr = XMSG_UMSGID_VALID;
        std::uint32_t f1 = sb.add_message(one, "", "one\r");
        sb.add_message(two, "", "two\r");
        std::uint32_t moved = moved_copy(sb, 2, "two, grown\r", f1, 0);
        test::le32(sb.data, f1 + 4, moved);
        test::le32(sb.index, 12, moved);
        std::string base = sb.write(dir, "tail");
        EXPECT_EQ(add_plain(hints, base, "x", "", "new\r"), 3u);
        expect_chains_consistent(base);
        expect_chain_follows_index(base);
        auto idx = index_of(base);
        ASSERT_EQ(idx.size(), 3u);
        EXPECT_EQ(idx[0].ofs, f1);
        EXPECT_EQ(idx[1].ofs, moved);
        EXPECT_EQ(idx[2].umsgid, 3u);
    }
}

}  // namespace
}  // namespace qordep
