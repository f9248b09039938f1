/*
 * Checks the line model that message texts are kept in and the functions that work on it. A body
 * is cut into nodes of limited size, and a logical line runs until a node ends in CR or CR LF.
 * Inserting and deleting count logical body lines, which leaves out kludges, the echomail AREA
 * line, tear and Origin, unless raw mode counts plain nodes. The classifiers decide which lines
 * are left out. The last tests cover the scanning display and the attribute text; the display test
 * changes the shared cfg.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "base/names.h"
#include "message/attr_text.h"
#include "support/test_config.h"

namespace qordep {
namespace {

// Joined to the names at run time, since a hex escape in one literal would swallow a following
// letter from A to F.
const std::string kSoh = "\x01";

// A netmail with head kludges, two body lines, tear and Origin lines and
// the tail kludges.
TextLines netmail() {
    // The tests below rely on these positions: head kludges at 0 and 1, body at 2 and 3, tear at
    // 4, Origin at 5, and tail kludges at 6 to 8. Adding or moving a line shifts the expected
    // indexes in several of them.
    return {kSoh + "MSGID: 2:5020/10 12345678\r",
            kSoh + "PID: test\r",
            "line one\r",
            "line two\r",
            "--- tear\r",
            " * Origin: somewhere (2:5020/10)\r",
            "SEEN-BY: 5020/1\r",
            kSoh + "PATH: 5020/10\r",
            kSoh + "Via 2:5020/1 @20240101.000000.UTC qordep\r"};
}

// A node ends after a CR, after a CR LF pair, or when it is full at 255 characters, whichever
// comes first. So 300 characters without a CR become nodes of 255 and 45.
TEST(TextToLines, CutsAfterCrAndAFollowingLf) {
    struct Case {
        std::string text;
        TextLines want;
    };
    const std::string x255(255, 'x');
    const Case cases[] = {
        {"", {}},
        {"a\r\nb", {"a\r\n", "b"}},
        {"a\rb\r", {"a\r", "b\r"}},
        {"a\n\nb", {"a\n\nb"}},  // LF alone does not cut
        {"a\r\r\n", {"a\r", "\r\n"}},
        {std::string(300, 'x'), {x255, std::string(45, 'x')}},
        // A CR as the 255th character fills the node: the LF starts the next.
        {std::string(254, 'x') + "\r\nz", {std::string(254, 'x') + "\r", "\nz"}},
        {std::string(253, 'x') + "\r\nz", {std::string(253, 'x') + "\r\n", "z"}},
        // The text ends at its first NUL, as a stored body does.
        {std::string("ab\r\0junk", 8), {"ab\r"}},
    };
    for (const Case& c : cases) {
        // The size serves as the label because the texts hold CRs and long runs that would garble
        // the output.
        EXPECT_EQ(text_to_lines(c.text), c.want) << c.text.size();
    }
}

// Joining the nodes must give back the input exactly, so cutting may neither drop nor add a line
// end.
TEST(TextToLines, KeepsEveryByte) {
    std::string text;
    // A CR stands at every multiple of 97 and an LF at the other multiples of 89. At 1067 and 1068
    // they meet and form a CR LF pair, so that cut is tested as well. No NUL may occur, as it
    // would end the text early.
    for (int i = 0; i < 2000; ++i) text += (i % 97 == 0) ? '\r' : (i % 89 == 0 ? '\n' : 'a');
    TextLines lines = text_to_lines(text);
    std::string joined;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), kLineMax);
        joined += l;
    }
    EXPECT_EQ(joined, text);
}

// Pieces are one shorter than a full node, which leaves room for the CR added to the last one: 254
// characters plus CR make 255. Earlier pieces get no CR, so all of them together stay one logical
// line. Exactly 508 characters give two nodes and no empty third. Unlike text_to_lines, an empty
// string still gives one line.
TEST(StringToLines, CutsIntoPiecesOf254) {
    struct Case {
        std::string text;
        TextLines want;
    };
    const std::string x254(254, 'x');
    const Case cases[] = {
        {"", {"\r"}},
        {"hello", {"hello\r"}},
        {x254, {x254 + "\r"}},
        {x254 + "y", {x254, "y\r"}},
        {x254 + x254, {x254, x254 + "\r"}},
        {std::string("ab\0cd", 5), {"ab\r"}},
    };
    for (const Case& c : cases) EXPECT_EQ(string_to_lines(c.text), c.want) << c.text.size();
}

// A bare LF doesn't end a line, and neither does an empty node.
TEST(LogicalLines, EndInCrOrCrLf) {
    EXPECT_TRUE(ends_logical_line("a\r"));
    EXPECT_TRUE(ends_logical_line("a\r\n"));
    EXPECT_TRUE(ends_logical_line("\r"));
    EXPECT_FALSE(ends_logical_line("a\n"));
    EXPECT_FALSE(ends_logical_line("a"));
    EXPECT_FALSE(ends_logical_line(""));
}

// Line numbers start at 1 and name the line that the new ones go in front of. Without raw, number
// 1 skips the two head kludges and lands at index 2. Numbers past the body stop at the tear line,
// index 4, while -1 goes on past tear and Origin to index 6. In raw mode the index is simply the
// number less one.
TEST(InsertLines, PositionsOnANetmail) {
    struct Case {
        int n;
        bool raw;
        std::size_t at;  // index of the inserted node afterwards
    };
    const Case cases[] = {
        {0, false, 0},    // before everything
        {1, false, 2},    // before the first body line
        {2, false, 3},
        {3, false, 4},    // fewer body lines: before the tear line
        {99, false, 4},
        {-1, false, 6},   // after tear and Origin, before the tail kludges
        {1, true, 0},     // raw: every node is a line
        {3, true, 2},
        {9, true, 8},
        {10, true, 9},    // past the end: appended
    };
    for (const Case& c : cases) {
        // A fresh copy for every case, because insert_lines changes the list in place.
        TextLines lines = netmail();
        insert_lines(lines, {"NEW\r", "NEW2\r"}, c.n, c.raw);
        // Both new nodes are read by index next, so a wrong size has to stop the test here.
        ASSERT_EQ(lines.size(), netmail().size() + 2);
        EXPECT_EQ(lines[c.at], "NEW\r") << "n=" << c.n << " raw=" << c.raw;
        EXPECT_EQ(lines[c.at + 1], "NEW2\r") << "n=" << c.n << " raw=" << c.raw;
    }
}

TEST(InsertLines, CountsLogicalLinesNotNodes) {
    struct Case {
        TextLines text;
        int n;
        std::size_t at;
    };
    const std::string x255(255, 'x');
    const Case cases[] = {
        // A long line stored in two nodes is one line.
        {{x255, "yy\r", "z\r"}, 2, 2},
        // CR LF ends a line as CR does.
        {{"a\r\n", "b\r\n", kSoh + "Via x\r"}, 2, 1},
        {{"a\r\n", "b\r\n", kSoh + "Via x\r"}, -1, 2},
        // The area line of an echomail is no body line.
        {{"AREA:TEST\r", "one\r", "two\r"}, 1, 1},
        {{"AREA:TEST\r", "one\r", "two\r"}, 2, 2},
        // Also behind the kludges that a base reads in front of the text;
        // an AREA: line in the body is a body line.
        {{kSoh + "MSGID: 1\r", "AREA:TEST\r", "one\r"}, 1, 2},
        {{kSoh + "MSGID: 1\r", kSoh + "PID: x\r", "AREA:TEST\r", "one\r", "two\r"}, 2, 4},
        {{"one\r", "AREA:TEST\r", "two\r"}, 2, 1},
        // Line 0 is before everything, but echomail keeps its AREA: line
        // (of one or more nodes) first, wherever the base read it.
        {{"AREA:TEST\r", kSoh + "MSGID: 1\r", "one\r"}, 0, 1},
        {{"AREA:" + std::string(250, 'T'), "EST\r", kSoh + "MSGID: 1\r", "one\r"}, 0, 2},
        {{kSoh + "MSGID: 1\r", "AREA:TEST\r", "one\r"}, 0, 2},
        {{"one\r", "AREA:TEST\r", "two\r"}, 0, 0},
        // Without tail kludges n = -1 appends; a head kludge whose name only
        // begins like a tail kludge is no tail kludge.
        {{"one\r", "--- \r", kSoh + "PATHX: 1\r"}, -1, 3},
        {{}, 1, 0},
        {{}, -1, 0},
    };
    for (const Case& c : cases) {
        TextLines lines = c.text;
        insert_lines(lines, {"NEW\r"}, c.n, false);
        ASSERT_EQ(lines.size(), c.text.size() + 1);
        // The label must not read the first node of an empty text, which two of the cases have.
        EXPECT_EQ(lines[c.at], "NEW\r") << "n=" << c.n << " first=" << (c.text.empty() ? "" : c.text[0]);
    }
}

TEST(DeleteLine, RemovesTheNthLogicalLine) {
    struct Case {
        TextLines text;
        int n;
        bool raw;
        bool removed;
        TextLines want;
    };
    const std::string x255(255, 'x');
    TextLines mail = netmail();
    TextLines without_line_one = mail;
    // Index 2 is the first body line of netmail(), behind the two head kludges.
    without_line_one.erase(without_line_one.begin() + 2);
    TextLines without_msgid = mail;
    without_msgid.erase(without_msgid.begin());
    const Case cases[] = {
        {mail, 1, false, true, without_line_one},
        {mail, 3, false, false, mail},  // kludges, tear and Origin do not count
        {mail, 0, false, false, mail},
        {mail, 1, true, true, without_msgid},
        {{x255, "yy\r", "z\r"}, 1, false, true, {"z\r"}},
        {{"a\r\n", "b\r\n", kSoh + "Via x\r"}, 1, false, true, {"b\r\n", kSoh + "Via x\r"}},
        {{"AREA:TEST\r", "one\r", "two\r"}, 1, false, true, {"AREA:TEST\r", "two\r"}},
        {{"AREA:TEST\r", "one\r", "two\r"}, 1, true, true, {"one\r", "two\r"}},
        {{kSoh + "MSGID: 1\r", "AREA:TEST\r", "one\r", "two\r"}, 1, false, true,
         {kSoh + "MSGID: 1\r", "AREA:TEST\r", "two\r"}},
        {{kSoh + "MSGID: 1\r", "AREA:TEST\r", "one\r"}, 2, false, false,
         {kSoh + "MSGID: 1\r", "AREA:TEST\r", "one\r"}},
        {{"one\r", "AREA:TEST\r"}, 2, false, true, {"one\r"}},
        {{"a\r", "b", "c"}, 2, false, true, {"a\r"}},  // the last line has no CR
        {{}, 1, false, false, {}},
    };
    for (const Case& c : cases) {
        TextLines lines = c.text;
        // The call inside the check does the deleting, so the text can be compared only after it.
        EXPECT_EQ(delete_line(lines, c.n, c.raw), c.removed) << "n=" << c.n;
        EXPECT_EQ(lines, c.want) << "n=" << c.n << " raw=" << c.raw;
    }
}

// A tear line is three dashes followed at once by a blank or a CR; bare dashes at the end of the
// text don't count, nor does a fourth dash.
TEST(Classifiers, TearOriginViaKludge) {
    EXPECT_TRUE(is_tearline("---\r"));
    EXPECT_TRUE(is_tearline("---\r\n"));
    EXPECT_TRUE(is_tearline("--- "));
    EXPECT_TRUE(is_tearline("--- anything\r"));
    EXPECT_FALSE(is_tearline("----\r"));
    EXPECT_FALSE(is_tearline("---"));
    EXPECT_FALSE(is_tearline("---x\r"));
    EXPECT_FALSE(is_tearline(" --- \r"));

    // The leading blank and the capital O are both required.
    EXPECT_TRUE(is_origin_line(" * Origin: x (1:2/3)\r"));
    EXPECT_FALSE(is_origin_line(" * origin: x\r"));
    EXPECT_FALSE(is_origin_line("* Origin: x\r"));

    // Via is found in either case, but only behind the control character. The @ form is what
    // hide_via_lines leaves, so a hidden line no longer counts.
    EXPECT_TRUE(is_via_line(kSoh + "Via 2:5020/1\r"));
    EXPECT_TRUE(is_via_line(kSoh + "VIA"));
    EXPECT_FALSE(is_via_line(kSoh + "Vi"));
    EXPECT_FALSE(is_via_line("@Via 2:5020/1\r"));
    EXPECT_FALSE(is_via_line("Via 2:5020/1\r"));

    // The control character alone is enough. SEEN-BY is the exception that has none and must be in
    // upper case, and an AREA line is not counted here.
    EXPECT_TRUE(is_kludge_line(kSoh));
    EXPECT_TRUE(is_kludge_line("SEEN-BY: 1/2\r"));
    EXPECT_FALSE(is_kludge_line("seen-by: 1/2\r"));
    EXPECT_FALSE(is_kludge_line("AREA:TEST\r"));
    EXPECT_FALSE(is_kludge_line(""));
}

// The name must match a table row in full and with the same case; it may end at a colon, blank,
// tab, CR or the end of the text. REPLYADDR therefore doesn't pass for REPLY. Note the differences
// from the simpler classifiers: VIA in capitals gets 0 here though is_via_line accepts it, and
// AREA gets 1 though is_kludge_line refuses it.
TEST(Classifiers, KludgeKindComparesWholeNamesWithCase) {
    struct Case {
        std::string text;
        // The tail kludges SEEN-BY, PATH, Via and Recv give 2, the other known names in these
        // cases give 1, and an unknown name gives 0.
        int kind;
    };
    const Case cases[] = {
        {"SEEN-BY: 5020/1\r", 2},
        {kSoh + "MSGID: 2:5020/1 1\r", 1},
        {kSoh + "msgid: 2:5020/1 1\r", 0},
        {kSoh + "PATH: 5020/1\r", 2},
        {kSoh + "Via 2:5020/1\r", 2},
        {kSoh + "VIA 2:5020/1\r", 0},
        {kSoh + "Recv 2:5020/1\r", 2},
        {kSoh + "FLAGS\tDIR\r", 1},
        {kSoh + "INTL", 1},
        {kSoh + "TOPT\r", 1},
        {"AREA:TEST\r", 1},
        {kSoh + "REPLY: 2:5020/1 1\r", 1},
        {kSoh + "REPLYADDR user@host\r", 0},
        {kSoh + "REPLYTO 2:5020/1 UUCP\r", 0},
        {kSoh + "PIDX\r", 0},
        {kSoh + "CHRS: CP866 2\r", 0},
        {kSoh, 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(get_kludge_kind(c.text), c.kind) << c.text;
}

// Rows are looked up with the id as index, as the checks below do, so a new row must stand at the
// position its id names.
TEST(KludgeTable, FourteenRowsInIdOrder) {
    const auto& t = kludge_table();
    ASSERT_EQ(t.size(), 14u);
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].id, i);
    EXPECT_STREQ(t[KL_SEENBY].name, "SEEN-BY");
    EXPECT_STREQ(t[KL_VIA].name, "Via");
    EXPECT_EQ(t[KL_RECV].kind, 2u);
}

TEST(TextLists, LengthAppendAndHiddenVias) {
    TextLines lines = netmail();
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size();
    // The length is the plain sum of the node sizes, so control characters and line ends count
    // too.
    EXPECT_EQ(text_length(lines), total);
    EXPECT_EQ(text_length({}), 0u);

    append_line(lines, "tail\r");
    EXPECT_EQ(lines.back(), "tail\r");

    lines.push_back(kSoh + "VIA 2:5020/2\r");
    // Only the leading control character becomes @. The name keeps its case, and kludges other
    // than Via are left alone.
    hide_via_lines(lines);
    EXPECT_EQ(lines[8], "@Via 2:5020/1 @20240101.000000.UTC qordep\r");
    EXPECT_EQ(lines.back(), "@VIA 2:5020/2\r");
    EXPECT_EQ(lines[0], kSoh + "MSGID: 2:5020/10 12345678\r");
}

// The line ends in a CR without an LF, so the next count is written over it on a terminal. The
// area name is shown in upper case.
TEST(ShowScanning, WritesOnlyWhileChatIsOn) {
    cfg.settings.chat = true;
    testing::internal::CaptureStdout();
    show_scanning(cfg, "netMail", 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scanning NETMAIL         12\r");
    cfg.settings.chat = false;
    testing::internal::CaptureStdout();
    show_scanning(cfg, "netMail", 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The setting is shared with other tests, so chat is left on.
    cfg.settings.chat = true;
}

// Attributes, flags and status follow in that order. The blank before the flags stays even when no
// attribute stands in front of them, and an empty flags group in the middle doesn't leave two
// blanks.
TEST(FormatAttrs, GroupsJoinedByOneBlank) {
    MsgRec m;
    EXPECT_EQ(format_attrs(m), "");
    m.flags = FLAG_DIR;
    EXPECT_EQ(format_attrs(m), " DIR");
    m.attr = ATTR_PRIVATE;
    m.status = ST_CHANGED | ST_LOGGED;
    // ST_LOGGED is set in the status but must not show up in the text.
    EXPECT_EQ(format_attrs(m), attr_to_str(ATTR_PRIVATE) + " DIR " + iflags_to_str(ST_CHANGED));
    m.flags = 0;
    EXPECT_EQ(format_attrs(m), attr_to_str(ATTR_PRIVATE) + " " + iflags_to_str(ST_CHANGED));
}

TEST(FormatAttrs, StaysWithin255Characters) {
    MsgRec m;
    m.attr = 0xffff;
    m.flags = 0xffff;
    m.status = 0xffffffff;
    std::string full = attr_to_str(m.attr) + " " + flags_to_str(m.flags) + " " + iflags_to_str(m.status);
    // Makes sure the full text really is too long; otherwise the comparison below would pass
    // without any cutting.
    ASSERT_GT(full.size(), 255u);
    EXPECT_EQ(format_attrs(m), full.substr(0, 255));
}

}  // namespace
}  // namespace qordep

