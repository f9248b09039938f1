// Attribute, age, size, date and file data blocks and their value parsers.
#include "config/attribute_blocks.h"

#include "config/config.h"
#include "config/config_data_fixture.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

using AttrBlockTest = ConfigDataTest;

// A free function can use kPos because the fixture declares it public.
std::string P() { return std::string("\a") + ConfigDataTest::kPos; }

// The form is days:mins and the result is in seconds, with either side optional: 1:1 gives 86400 +
// 60 = 86460 and :60 gives 3600. The error value -1 cannot be mistaken for an age, since valid
// ages are multiples of 60; "-1" gives -86400.
TEST(ParseAge, Forms) {
    const struct {
        const char* text;
        std::int32_t seconds;
    } cases[] = {
        {"1", 86400}, {"1:1", 86460}, {":60", 3600}, {":", 0}, {"2:", 172800},
        {"-1", -86400}, {"1x", -1}, {"1:x", -1}, {"", -1}, {"x", -1},
        {"24855", 24855 * 86400}, {"24856", -1}, {"99999", -1}, {":99999999", -1},
    };
    // The large values sit at the limit of 32 bits: 24855 days are 2147472000 seconds and fit
    // below 2147483647, while 24856 days are 2147558400 and must give -1 instead of wrapping
    // round.
    for (const auto& c : cases) EXPECT_EQ(parse_age(c.text), c.seconds) << c.text;
}

// Months count from 0 and years from 1900, as in struct tm, so 13.11.2001 gives 13, 10 and 101.
// Two-digit years below 70 belong to the next century: 69 becomes 169 and 70 stays 70. A star
// gives 0xffff.
TEST(ParseDateMask, Forms) {
    const struct {
        const char* text;
        bool ok;
        std::int32_t d, m, y;
    } cases[] = {
        {"*.*.*", true, 0xffff, 0xffff, 0xffff},
        {"13.11.2001", true, 13, 10, 101},
        {"13.11.01", true, 13, 10, 101},
        {"13.11.99", true, 13, 10, 99},
        {"1.1.69", true, 1, 0, 169},
        {"1.1.70", true, 1, 0, 70},
        {"32.1.01", false, 0, 0, 0},
        {"0.1.01", false, 0, 0, 0},
        {"1.13.01", false, 0, 0, 0},
        {"1.11", false, 0, 0, 0},
        {"a.1.01", false, 0, 0, 0},
        {"1.1.x", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::int32_t d = 0, m = 0, y = 0;
        EXPECT_EQ(parse_date_mask(c.text, d, m, y), c.ok) << c.text;
        // After a failure only the return value counts; the three outputs are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(d, c.d) << c.text;
        EXPECT_EQ(m, c.m) << c.text;
        EXPECT_EQ(y, c.y) << c.text;
    }
}

// Days are numbered from 1 for Sunday to 7 for Saturday and stored in the order written. The
// result is the number of days, and a single unknown word makes it 0, even after a valid one.
TEST(ParseWeekdays, Forms) {
    std::array<std::int32_t, 7> days{};
    EXPECT_EQ(parse_weekdays("sun SAT", days), 2);
    EXPECT_EQ(days[0], 1);
    EXPECT_EQ(days[1], 7);
    EXPECT_EQ(days[2], 0);
    EXPECT_EQ(parse_weekdays("Mon Funday", days), 0);
    EXPECT_EQ(parse_weekdays("", days), 0);
    // Eight words meet seven slots: the last Sun is dropped, and slot 6 still holds 7 for
    // Saturday.
    EXPECT_EQ(parse_weekdays("Sun Mon Tue Wed Thu Fri Sat Sun", days), 7);
    EXPECT_EQ(days[6], 7);
}

// Names match in any case, and one leading `!' is allowed but not two.
TEST(IsAttributeName, Tables) {
    EXPECT_TRUE(is_attribute_name("LOCAL"));
    EXPECT_TRUE(is_attribute_name("!sent"));
    EXPECT_TRUE(is_attribute_name("IMM"));  // FLAGS kludge
    EXPECT_FALSE(is_attribute_name("PVT"));
    EXPECT_FALSE(is_attribute_name("!!LOCAL"));
}

// Weekday errors quote the whole list of days, not just the wrong word. The date block refuses
// 13.11.2001, although parse_date_mask() accepts that text by itself.
TEST_F(AttrBlockTest, MalformedItemsGiveExactMessages) {
    const struct {
        DataHandler h;
        const char* line;
        std::string expected;
    } cases[] = {
        {def_data_attribute, "local PVT", P() + " incorrect attribute : `PVT'\n"},
        {def_data_messageage, "7x", P() + " syntax in age : `7x' -- should be days:mins"},
        {def_data_processage, "7 bad", P() + " incorrect address : `bad'\n"},
        {def_data_fileage, "2", P() + " no filename defined"},
        {def_data_fileage, "2:x a", P() + " syntax in age : `2:x' -- should be days:mins"},
        {def_data_fileage, "2 #/nonexistent/dir a",
         P() + " path doesn't exist : `/nonexistent/dir'"},
        {def_data_files, "#/nonexistent/dir a", P() + " path doesn't exist : `/nonexistent/dir'\n"},
        {def_data_files, "#/tmp", P() + " no filename defined\n"},
        {def_data_messagelength, "10q", P() + " incorrect length (10q) for tagname T"},
        {def_data_messagelength, "10k x", P() + " incorrect address `x' for tagname: `T'\n"},
        {def_data_date, "13.11.2001", P() + " incorrect date: `13.11.2001'"},
        {def_data_date, "*.*.* Sat Funday", P() + " incorrect day of week: `Sat Funday'"},
        {def_data_dayofweek, "Mon Funday", P() + " incorrect day of week: `Mon Funday'"},
    };
    for (const auto& c : cases) {
        // All rows use the tag T with different block types, so what an earlier row left under it
        // has to go first.
        free_config_data(cfg);
        EXPECT_EQ(fails(c.h, "T", c.line), c.expected) << c.line;
    }
}

// `a' and `A' are one tag, so the second line adds an item to the same block. The words of one
// line stay together in one item, in capitals.
TEST_F(AttrBlockTest, AttributeSetsPerLine) {
    ok(def_data_attribute, "a", "local !sent");
    ok(def_data_attribute, "A", "crash");
    const auto* b = cfg.attribute.attribute.find("A");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->items.size(), 2u);
    EXPECT_EQ(b->items[0].words, (std::vector<std::string>{"LOCAL", "!SENT"}));
}

TEST_F(AttrBlockTest, AgesWithAndWithoutPattern) {
    ok(def_data_messageage, "m", "7");
    ok(def_data_messageage, "m", "7:30 1:*/*");
    // The reference stays good for the checks below, because the later processage block goes into
    // a store of its own.
    const auto& items = cfg.attribute.messageage.find("M")->items;
    EXPECT_EQ(items[0].age, 7 * 86400);
    EXPECT_EQ(items[0].pattern.zone, kAddrAny);
    EXPECT_EQ(items[0].pattern.point, kAddrAny);
    // 7:30 is seven days and thirty minutes, 604800 + 1800 seconds. The line before it has no
    // address, which leaves the pattern open to any.
    EXPECT_EQ(items[1].age, 7 * 86400 + 30 * 60);
    EXPECT_EQ(items[1].pattern.zone, 1);
    ok(def_data_processage, "p", "1");
    EXPECT_NE(cfg.attribute.processage.find("P"), nullptr);
    EXPECT_EQ(cfg.attribute.messageage.size(), 1u);
}

TEST_F(AttrBlockTest, FilesTakeTheirDirectory) {
    mkdir(home_ + "in");
    touch(home_ + "in/go.flg");
    ok(def_data_files, "f", "#" + home_ + "in !stop.flg go.flg");
    ok(def_data_files, "f", "plain.flg");
    const auto& sets = cfg.attribute.files.find("F")->items;
    ASSERT_EQ(sets.size(), 2u);
    ASSERT_EQ(sets[0].entries.size(), 2u);
    // The directory after `#' goes in front of each name on its line, but the `!' stays the first
    // character. The next line has no `#' and takes no directory over.
    EXPECT_EQ(sets[0].entries[0].name, "!" + home_ + "in/stop.flg");
    EXPECT_EQ(sets[0].entries[1].name, home_ + "in/go.flg");
    EXPECT_EQ(sets[0].entries[1].directory, "");
    EXPECT_EQ(sets[1].entries[0].name, "plain.flg");

    // The switch must be on before the block is defined, because the handler then compiles the
    // mask and keeps the directory in its own field instead of joining the two.
    cfg.settings.use_regexp = true;
    ok(def_data_files, "g", "#" + home_ + "in go.*");
    const FilesEntry& e = cfg.attribute.files.find("G")->items.at(0).entries.at(0);
    EXPECT_TRUE(e.rx.valid());
    EXPECT_EQ(e.directory, home_ + "in/");
}

// A `#' with nothing attached takes settings.flag_dir, which must already end in a slash for the
// joined paths to come out right.
TEST_F(AttrBlockTest, HashAloneIsTheFlagDirectory) {
    mkdir(home_ + "flags");
    cfg.settings.flag_dir = home_ + "flags/";
    ok(def_data_fileage, "fa", "2 # a.flg b.flg");
    const auto& set = cfg.attribute.fileage.find("FA")->items.at(0);
    EXPECT_EQ(set.age, 2 * 86400);
    EXPECT_EQ(set.paths, (std::vector<std::string>{home_ + "flags/a.flg", home_ + "flags/b.flg"}));
}

TEST_F(AttrBlockTest, DatesAndLengths) {
    ok(def_data_date, "D", "*.*.* Sat Sun");
    ok(def_data_date, "D", "1.1.2001");
    const auto& d = cfg.attribute.date.find("D")->items;
    EXPECT_EQ(d[0].day, 0xffff);
    // Weekdays keep the order of the line, Sat as 7 before Sun as 1. A date without weekdays
    // leaves the first slot at 0.
    EXPECT_EQ(d[0].weekdays[0], 7);
    EXPECT_EQ(d[0].weekdays[1], 1);
    EXPECT_EQ(d[1].year, 101);
    EXPECT_EQ(d[1].weekdays[0], 0);
    ok(def_data_dayofweek, "W", "mon");
    EXPECT_EQ(cfg.attribute.dayofweek.find("W")->items.at(0).weekdays[0], 2);
    ok(def_data_messagelength, "L", "10K");
    // K counts 1024, so 10K is 10240; without an address the pattern matches any net.
    EXPECT_EQ(cfg.attribute.messagelength.find("L")->items.at(0).length, 10240);
    EXPECT_EQ(cfg.attribute.messagelength.find("L")->items.at(0).pattern.net, kAddrAny);
}

// Quotes are removed and the slash is added. Unlike the `#' directory of a files block, a path
// that does not exist is accepted.
TEST_F(AttrBlockTest, PathIsStoredWithSeparatorEvenWhenMissing) {
    mkdir(home_ + "out");
    ok(def_data_path, "P", "\"" + home_ + "out\"");
    ok(def_data_path, "P", home_ + "later");
    const auto& p = cfg.attribute.path.find("P")->items;
    EXPECT_EQ(p[0].path, home_ + "out/");
    EXPECT_EQ(p[1].path, home_ + "later/");
}

}  // namespace
