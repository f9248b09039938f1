// Text, name and kludge data blocks.
#include "config/text_blocks.h"

#include "config/config.h"
#include "config/config_data_fixture.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

using TextBlockTest = ConfigDataTest;

// BEL and then the fixture's kPos: the start of each fatal text that
// BadExpressionsAreFatalWithTheLibraryText checks.
std::string P() { return std::string("\a") + ConfigDataTest::kPos; }

TEST_F(TextBlockTest, PatternsAreUnquotedAndCut) {
    ok(def_data_name, "N", "Sysop");
    // The quotes go but the blanks inside them stay, so this is stored as a different pattern from
    // the first line's.
    ok(def_data_name, "N", "'  Sysop  '");
    // In a name block the ! stays part of the pattern; only the kludge test below sees it taken
    // off as a negation.
    ok(def_data_name, "N", "!Sysop");
    ok(def_data_subject, "S", std::string(100, 'x'));
    ok(def_data_textstring, "T", "\"  quoted text \"");
    const auto& n = cfg.text.name.find("N")->items;
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].pattern, "Sysop");
    EXPECT_EQ(n[1].pattern, "  Sysop  ");
    EXPECT_EQ(n[2].pattern, "!Sysop");
    EXPECT_FALSE(n[0].rx.valid());
    // The 100 characters given are cut to 71.
    EXPECT_EQ(cfg.text.subject.find("S")->items.at(0).pattern, std::string(71, 'x'));
    EXPECT_EQ(cfg.text.textstring.find("T")->items.at(0).pattern, "  quoted text ");
    EXPECT_EQ(cfg.text.name.find("N")->name, "N");
}

TEST_F(TextBlockTest, EchoNameExpressionIsCompiledFromTheWholeLine) {
    cfg.settings.use_regexp = true;
    ok(def_data_echoname, "E", "^NET\\..*LONGER_THAN_NINETEEN$");
    const auto& e = cfg.text.echoname.find("E")->items.at(0);
    // The stored text stops at 19 characters, while the expression keeps the rest of the line. A
    // search that lacks _NINETEEN therefore has to fail; an expression built from the cut text
    // would match it.
    EXPECT_EQ(e.pattern, "^NET\\..*LONGER_THAN");
    EXPECT_EQ(e.pattern.size(), 19u);
    ASSERT_TRUE(e.rx.valid());
    EXPECT_TRUE(e.rx.search("NET.X_LONGER_THAN_NINETEEN"));
    EXPECT_FALSE(e.rx.search("NET.X_LONGER_THAN"));
}

TEST_F(TextBlockTest, RegexpSwitchActsOnTheLinesAfterIt) {
    // Added while use_regexp is still off. Turning the switch on later doesn't compile this item,
    // so n[0] has no expression and n[1] has one.
    ok(def_data_name, "N", "sys.*");
    cfg.settings.use_regexp = true;
    cfg.settings.rx_ignore_case = true;
    ok(def_data_name, "N", "sys.*");
    const auto& n = cfg.text.name.find("N")->items;
    EXPECT_FALSE(n[0].rx.valid());
    ASSERT_TRUE(n[1].rx.valid());
    EXPECT_TRUE(n[1].rx.search("SYSOP"));  // case-blind under RXIGNORECASE
}

TEST_F(TextBlockTest, BadExpressionsAreFatalWithTheLibraryText) {
    cfg.settings.use_regexp = true;
    const struct {
        DataHandler h;
        const char* line;
        const char* shown;
    } cases[] = {
        {def_data_name, "[abc", "[abc"},
        {def_data_subject, "\"(x\"", "(x"},
        {def_data_kludge, "MSGID [", "\x01["},
    };
    for (const auto& c : cases) {
        // Each case starts from empty blocks, so nothing of block B is left over from the case
        // before.
        free_config_data(cfg);
        std::string err = fails(c.h, "B", c.line);
        // Only the text up to the bracket and the closing one are compared, since the reason
        // between them is the library's own wording.
        std::string head = P() + " regular expression syntax : `" + c.shown + "' (";
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_EQ(err.back(), ')') << err;
    }
}

TEST_F(TextBlockTest, KludgeLinesAreSetsOfPatterns) {
    ok(def_data_kludge, "k", "MSGID !REPLY");
    // Goes into the same block as the line for k, which makes two items under the name K.
    ok(def_data_kludge, "K", "PID:");
    const auto* b = cfg.text.kludge.find("K");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, "K");
    ASSERT_EQ(b->items.size(), 2u);
    const auto& set = b->items[0].patterns;
    ASSERT_EQ(set.size(), 2u);
    // Each word gets a \x01 in front. For !REPLY the ! is dropped first and kept as positive =
    // false.
    EXPECT_EQ(set[0].pattern, "\x01MSGID");
    EXPECT_TRUE(set[0].positive);
    EXPECT_EQ(set[1].pattern, "\x01REPLY");
    EXPECT_FALSE(set[1].positive);
    std::string longword(200, 'k');
    ok(def_data_kludge, "K", longword);
    // Read through the pointer found before this line was added, so adding to a block must not
    // move it. The 200 characters are cut to 127.
    EXPECT_EQ(b->items[2].patterns[0].pattern.size(), 127u);
}

}  // namespace
