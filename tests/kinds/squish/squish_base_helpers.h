// Helpers of the Squish base tests: adds through the public path, the
// files read back, checks of both chains, and the fixture with the free-chain
// hints of a run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kinds/squish/squish_add.h"
#include "kinds/squish/squish_base.h"
#include "kinds/squish/squish_fixture.h"
#include "kinds/squish/squish_kill.h"

namespace qordep {

using test::rd16;
using test::rd32;
using test::slurp;
using test::SqBuilder;
using test::TempDir;
using test::XmsgFields;

inline const std::string kSoh = "\x01";

inline XmsgFields msg(std::uint32_t umsgid, const std::string& to = "Receiver") {
    XmsgFields x;
    x.umsgid = umsgid;
    x.to = to;
    return x;
}

// Adds through the public path of an area that is not selected; `error`,
// when given, gets the code the add ended with.
inline std::uint32_t add_plain(SquishFreeHints& hints, const std::string& base,
                               const std::string& to, const std::string& ctrl,
                               const std::string& body, int* error = nullptr) {
    UniqueFd sqd, sqi;
    if (!open_squish_files("T", base, sqd, sqi)) return 0;
    XMsg x;
    set_field_text(x.to, to);
    int code = SQE_OK;
    std::uint32_t r = add_squish_msg(hints, sqd.get(), sqi.get(), nullptr, x, ctrl, body, code);
    if (error) *error = code;
    sqd.reset();
    sqi.reset();
    return r;
}

// Kills the first message of the base through a selection of the area.
inline bool kill_first_message(SquishFreeHints& hints, const std::string& base) {
    SquishAreaState area;
    TextLines text;
    const bool killed = open_squish_area("T", base, area, hints) && read_sq(area, text, nullptr) &&
                        kill_squish_msg(area);
    close_squish_area(area);
    return killed;
}

inline SqBase header_of(const std::string& base) {
    std::string d = slurp(base + ".sqd");
    return load_sqbase(reinterpret_cast<const unsigned char*>(d.data()));
}

inline SqHdr frame_at(const std::string& base, std::uint32_t off) {
    std::string d = slurp(base + ".sqd");
    return load_sqhdr(reinterpret_cast<const unsigned char*>(d.data() + off));
}

inline std::vector<SqIdx> index_of(const std::string& base) {
    std::string d = slurp(base + ".sqi");
    std::vector<SqIdx> out;
    for (std::size_t i = 0; i + 12 <= d.size(); i += 12)
        out.push_back(load_sqidx(reinterpret_cast<const unsigned char*>(d.data() + i)));
    return out;
}

// Walks both chains and checks their links against the base header.
inline void expect_chains_consistent(const std::string& base) {
    SqBase b = header_of(base);
    std::uint32_t prev = 0, count = 0;
    for (std::uint32_t off = b.begin_frame; off; off = frame_at(base, off).next_frame) {
        SqHdr h = frame_at(base, off);
        EXPECT_EQ(h.id, SQHDR_ID);
        EXPECT_EQ(h.frame_type, FRAME_MSG) << off;
        EXPECT_EQ(h.prev_frame, prev) << off;
        prev = off;
        ASSERT_LT(++count, 1000u);
    }
    EXPECT_EQ(b.last_frame, prev);
    EXPECT_EQ(b.num_msg, count);
    EXPECT_EQ(b.high_msg, count);
    prev = 0;
    for (std::uint32_t off = b.first_free; off; off = frame_at(base, off).next_frame) {
        SqHdr h = frame_at(base, off);
        EXPECT_EQ(h.frame_type, FRAME_FREE) << off;
        EXPECT_EQ(h.prev_frame, prev) << off;
        prev = off;
        ASSERT_LT(++count, 2000u);
    }
    EXPECT_EQ(b.last_free, prev);
}

// The message chain from begin_frame runs through the frames of the index,
// in index order.
inline void expect_chain_follows_index(const std::string& base) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t off = header_of(base).begin_frame; off && chain.size() < 1000;
         off = frame_at(base, off).next_frame)
        chain.push_back(off);
    std::vector<std::uint32_t> indexed;
    for (const SqIdx& e : index_of(base)) indexed.push_back(e.ofs);
    EXPECT_EQ(chain, indexed);
}

// Appends a copy of message `id` (carrying its number) that the index does
// not name, as a move to a new frame writes it: linked back to `prev` and on
// to `next`, the rest of the base as it was.
inline std::uint32_t moved_copy(SqBuilder& b, std::uint32_t id, const std::string& text,
                                std::uint32_t prev, std::uint32_t next) {
    const test::BaseFields before = b.base;
    XmsgFields x = msg(id, "To " + std::to_string(id));
    x.attr = XMSG_UMSGID_VALID;
    const std::uint32_t at = b.add_message(x, "", text, 0, false);
    if (before.last_frame) test::le32(b.data, before.last_frame + 4, 0);
    test::le32(b.data, at + 4, next);
    test::le32(b.data, at + 8, prev);
    b.base = before;
    b.base.end_frame = std::uint32_t(b.data.size());
    return at;
}

// Three messages m1..m3 with the unique numbers 1..3; the base path.
inline std::string write_three(const TempDir& dir) {
    SqBuilder sb;
    for (std::uint32_t i = 1; i <= 3; ++i) sb.add_message(msg(i), "", "m\r");
    return sb.write(dir);
}

class SquishBase : public ::testing::Test {
protected:
    TempDir dir;
    SquishFreeHints hints;  // what a run learns about the free chains
};

}  // namespace qordep
