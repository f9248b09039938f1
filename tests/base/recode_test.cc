/*
 * Tests how a table of byte replacements is read from a text file and applied to strings. The
 * loading tests mostly write a small table, load it over the identity and compare all 256 entries,
 * so a stray change shows as well as a missing one. Bad lines are skipped, while a byte value out
 * of range or too many pairs ends the reading and leaves the earlier pairs in force. The last test
 * applies separate tables for incoming and outgoing text.
 */
#include "base/recode.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::TempDir;

// The table a file gives, starting from the identity; what went to stderr.
RecodeTable load(const std::string& bytes, std::string* err = nullptr) {
    // The directory goes when the function returns; the table is a copy in memory and outlives it.
    // The capture is ended in here, because the framework allows only one at a time.
    TempDir t;
    std::string path = t.write("map.tbl", bytes);
    RecodeTable table = identity_table();
    testing::internal::CaptureStderr();
    load_recode_table(table, path);
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return table;
}

// Only the listed bytes differ from the identity.
void expect_changes(const RecodeTable& table, std::vector<std::pair<int, int>> changes) {
    // Changes are applied in order. All 256 entries are compared, including those that should
    // still map to themselves.
    RecodeTable expect = identity_table();
    for (auto [from, to] : changes) expect[from] = static_cast<unsigned char>(to);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], expect[i]) << "byte " << i;
}

// The base follows the prefix: 0200 and 0101 are octal for 128 and 65. A replacement above 255 is
// cut to its low eight bits: 321 is 256 + 65 and gives 65, and 0x143 gives 0x43.
TEST(Getctab, PairsInCNotation) {
    expect_changes(load("0x80 0xC0\n200 65\n"), {{128, 192}, {200, 65}});
    expect_changes(load("0200 0101\n"), {{128, 65}});
    expect_changes(load("65 321\n"), {{65, 65}});  // low eight bits of the replacement
    expect_changes(load("66 0x143 trailing words are ignored\n"), {{66, 0x43}});
    expect_changes(load("# 128 129\n"), {{128, 129}});  // '#' only separates
    expect_changes(load("128#129\n"), {{128, 129}});
    expect_changes(load("65 66\n65 67\n"), {{65, 67}});  // later lines win
}

TEST(Getctab, SkippedLines) {
    // Zero is refused on either side. A line also needs two whole numbers, so "67 12z" is skipped
    // and not read as 12.
    expect_changes(load("65 0\n0 65\n"), {});
    expect_changes(load("65\nfoo bar\n66 x\n67 12z\n\n"), {});
    // A replacement whose low eight bits are 0 would put NUL into names and text.
    expect_changes(load("65 256\n66 0x200\n67 68\n"), {{67, 68}});
}

TEST(Getctab, TextModeLineEnds) {
    expect_changes(load("0x80 0xC0\r\n0x81 0xC1\r\n"), {{128, 192}, {129, 193}});
    // 0x1a ends the table as it ends any text file here, so the second pair is never seen.
    expect_changes(load("0x80 0xC0\r\n\x1a" "0x81 0xC1\r\n"), {{128, 192}});
}

TEST(Getctab, ValueTooBigStopsReading) {
    std::string err;
    RecodeTable t = load("128 129\n256 1\n130 131\n", &err);
    expect_changes(t, {{128, 129}});
    EXPECT_NE(err.find(": line 2: char val too big\n"), std::string::npos) << err;
    EXPECT_EQ(err.rfind("getctab: ", 0), 0u) << err;
    load("-1 5\n", &err);
    EXPECT_NE(err.find("line 1: char val too big"), std::string::npos) << err;
}

TEST(Getctab, LongLinesCountAsSeveral) {
    std::string err;
    load(std::string(511, ' ') + "256 1\n", &err);
    EXPECT_NE(err.find(": line 2: char val too big\n"), std::string::npos) << err;
    // The part beyond the 511th character is a line of its own.
    expect_changes(load(std::string(506, ' ') + "65 66\n"), {{65, 66}});
    // The cut after 511 characters falls behind "65", leaving two lines with one number each, and
    // both are skipped. With 510 spaces it falls inside the number: "6" is left alone, and "5 66"
    // is a valid pair for byte 5.
    expect_changes(load(std::string(509, ' ') + "65 66\n"), {});
    expect_changes(load(std::string(510, ' ') + "65 66\n"), {{5, 66}});
}

TEST(Getctab, AtMost256Pairs) {
    std::string text;
    // Bytes run from 1 to 255 and then start again, and the replacements stay within 1 to 255 too,
    // so no pair is skipped as zero and all 257 count towards the limit. The closing line would
    // map byte 1 to 200; finding 8 there shows that it was not stored.
    for (int i = 0; i < 257; ++i) text += std::to_string(1 + i % 255) + " " + std::to_string(1 + (i + 7) % 255) + "\n";
    text += "1 200\n";
    std::string err;
    RecodeTable t = load(text, &err);
    EXPECT_NE(err.find("getctab: char map table \""), std::string::npos) << err;
    EXPECT_NE(err.find("\" is big\n"), std::string::npos) << err;
    // Pair 256 (i = 255) was the last one stored: byte 1 maps to 1 + 262 % 255.
    EXPECT_EQ(t[1], 1 + 262 % 255);
}

TEST(Getctab, LogsTheTableRead) {
    TempDir t;
    std::string path = t.write("in.tbl", "65 66\n");
    RecodeTable table = identity_table();
    {
        // The message belongs to level 3, so a capture at level 2 stays empty. The block ends that
        // capture before the next one starts.
        test::LogCapture quiet(2);
        load_recode_table(table, path);
        EXPECT_TRUE(quiet.lines().empty());
    }
    test::LogCapture log(3);
    load_recode_table(table, path);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"read recoding table from " + path});
}

TEST(Getctab, MissingFileLeavesTheTable) {
    test::LogCapture log(10);
    TempDir t;
    RecodeTable table = identity_table();
    // A change made beforehand tells an untouched table from one that was reset to the identity.
    table[65] = 66;
    testing::internal::CaptureStderr();
    load_recode_table(table, t / "none.tbl");
    load_recode_table(table, t.path());  // a directory is no table file
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "getctab: cannot open mapchan file \"" + (t / "none.tbl") +
                       "\"\ngetctab: cannot open mapchan file \"" + t.path() + "\"\n");
    EXPECT_EQ(table[65], 66);
    EXPECT_TRUE(log.lines().empty());  // nothing is logged for a missing table
}

TEST(Recode, AppliesTheTablesInPlace) {
    RecodeState state;
    init_recode_tables(state);
    // Each direction has its own table: 'a' passes recode_in unchanged, though the outgoing table
    // maps it, and becomes 'b' only in recode_out.
    state.intab->at(0x80) = 0xC0;
    state.outtab->at('a') = 'b';
    std::string s = "a\x80z";
    recode_in(state, s);
    EXPECT_EQ(s, "a\xC0z");
    recode_out(state, s);
    EXPECT_EQ(s, "b\xC0z");
    std::string empty;
    recode_in(state, empty);
    EXPECT_EQ(empty, "");
    state.intab_name = "in.tbl";
    // Freeing also clears the table's name, and both calls must then cope with having no table.
    free_recode_tables(state);
    EXPECT_FALSE(state.intab_name);
    s = "a\x80";
    recode_in(state, s);  // no tables: nothing happens
    recode_out(state, s);
    EXPECT_EQ(s, "a\x80");
}

}  // namespace
}  // namespace qordep
