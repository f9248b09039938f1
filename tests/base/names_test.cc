/*
 * Pins down the name tables for message attributes, flags, internal flags and flavours, and the
 * conversions in both directions. Reading a name ignores case but needs the whole word, and an
 * unknown one gives a value with all bits set, or 0 for a flavour. Writing bits joins the
 * upper-case names with single spaces in table order and passes over bits that have no name.
 */
#include "base/names.h"

#include <gtest/gtest.h>

namespace qordep {
namespace {

TEST(NameTables, SizesAndDistinctBits) {
    EXPECT_EQ(attr_names().size(), 16u);
    EXPECT_EQ(flag_names().size(), 15u);
    EXPECT_EQ(iflag_names().size(), 26u);
    EXPECT_EQ(flavour_table().size(), 5u);
    // Collects the bits seen so far; a bit used by two rows would be printed under two names.
    // ST_LOGGED has no row, so it can be neither read nor written by name.
    std::uint32_t all = 0;
    for (const auto& r : iflag_names()) {
        EXPECT_EQ(all & r.bit, 0u) << r.name;
        all |= r.bit;
    }
    EXPECT_EQ(all & ST_LOGGED, 0u);
}

TEST(NameToBit, CaseBlindWholeNames) {
    for (const char* n : {"private", "Private", "PRIVATE"}) EXPECT_EQ(attr_from_name(n), 0x0001);
    EXPECT_EQ(attr_from_name("PVT"), 0xffff);
    EXPECT_EQ(attr_from_name("PRIV"), 0xffff);
    EXPECT_EQ(attr_from_name("!PRIVATE"), 0xffff);
    EXPECT_EQ(attr_from_name(""), 0xffff);
    EXPECT_EQ(attr_from_name("update"), 0x8000);
    EXPECT_EQ(flag_from_name("k/s"), 0x0200);
    EXPECT_EQ(flag_from_name("npd"), 0x4000);
    EXPECT_EQ(flag_from_name("KS"), 0xffff);
    EXPECT_EQ(iflag_from_name("zaloop"), 0x02000000u);
    EXPECT_EQ(iflag_from_name("CHANGED"), 0x00040000u);
    EXPECT_EQ(iflag_from_name("Logged"), 0xffffffffu);
    EXPECT_EQ(flavour_from_name("crash"), FLAV_CRASH);
    EXPECT_EQ(flavour_from_name("Normal"), FLAV_NORMAL);
    EXPECT_EQ(flavour_from_name("direct"), 0);
}

TEST(BitsToNames, UpperCaseInTableOrder) {
    // Table order is not bit order: PRIVATE is 0x0001 and still follows CRASH and LOCAL.
    EXPECT_EQ(attr_to_str(0), "");
    EXPECT_EQ(attr_to_str(ATTR_UPDATE | ATTR_PRIVATE | ATTR_CRASH), "CRASH PRIVATE UPDATE");
    EXPECT_EQ(attr_to_str(ATTR_PRIVATE | ATTR_LOCAL), "LOCAL PRIVATE");
    EXPECT_EQ(flags_to_str(FLAG_QD1), "QD1");
    EXPECT_EQ(flags_to_str(FLAG_NPD | FLAG_CFM), "CFM NPD");
    EXPECT_EQ(flags_to_str(0x8000), "");  // unnamed bit
    EXPECT_EQ(iflags_to_str(ST_LASTVIA | ST_CHANGED), "CHANGED LASTVIA");
    EXPECT_EQ(iflags_to_str(ST_LOGGED), "");
    // The lengths count the joining spaces: 26 names need 25, which leaves 178 characters of names
    // in 203. A renamed, added or dropped row changes the sum.
    EXPECT_EQ(iflags_to_str(0xffffffffu).size(), 203u);
    EXPECT_EQ(iflags_to_str(0xffffffffu).find("LOGGED"), std::string::npos);
    EXPECT_EQ(attr_to_str(0xffff).size(), 104u);
    EXPECT_EQ(flags_to_str(0xffff).size(), 59u);
}

// The text is passed by reference and used up, even when no word is known. Unknown words are
// skipped without an error, and neither a longer word nor a prefix counts: "DIRX DI" gives 0. An
// overlong word must not spoil the DIR after it.
TEST(FlagsFromStr, OrsKnownWordsAndEmptiesTheText) {
    struct Case {
        const char* text;
        std::uint16_t bits;
    } cases[] = {
        {"DIR  foo\tKFS", 0x0021},
        {"", 0},
        {"  imm  ", FLAG_IMM},
        {"K/S LOK npd", FLAG_KS | FLAG_LOK | FLAG_NPD},
        {"DIRX DI", 0},
        {"DIRDIRDIRDIRDIRDIRDIR DIR", FLAG_DIR},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(flags_from_str(text), c.bits) << c.text;
        EXPECT_EQ(text, "") << c.text;
    }
}

}  // namespace
}  // namespace qordep
