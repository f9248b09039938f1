/*
 * Checks how the text and record of a new message are put together. One group of tests covers
 * control lines: making them, setting or removing FLAGS, and renewing MSGID. Another covers
 * compose_text, which joins kludges, template, extra lines, tear and origin in a fixed order, and
 * copy_bounce_text, which filters an old text for quoting. The rest covers the record fields,
 * attribute words and address merging. Text is a list of nodes that usually end in CR, and a
 * logical line may span several nodes, which several cases depend on.
 */
#include "message/compose.h"

#include <gtest/gtest.h>

#include "base/end_run.h"

#include "base/process.h"
#include "base/names.h"
#include "base/version.h"

namespace qordep {
namespace {

// Kept as a separate string because a hex escape takes in every hex digit after it: "\x01FMPT"
// would be read as \x01F followed by MPT.
const std::string kSoh = "\x01";

// Point 0 means no point: addresses built without one are printed without the dot part.
Addr addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
          const std::string& domain = "") {
    Addr a;
    a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = domain;
    return a;
}

// The serial of a MSGID line, which is new for every line made.
std::string serial_of(const std::string& line) { return line.substr(line.rfind(' ') + 1, 8); }

// The destination has no point and no flags are set, so neither TOPT nor FLAGS appears and four
// lines remain.
TEST(MakeKludges, NetmailFromAPointGetsIntlFmptThenMsgidAndPid) {
    MsgRec r;
    r.orig = addr(2, 5020, 10, 7, "fidonet");
    r.dest = addr(1, 23, 45);
    TextLines k = make_kludges(r, false);
    ASSERT_EQ(k.size(), 4u);
    // INTL names the destination first and leaves out points. The sender's point 7 travels in FMPT
    // instead.
    EXPECT_EQ(k[0], kSoh + "INTL 1:23/45 2:5020/10\r");
    EXPECT_EQ(k[1], kSoh + "FMPT 7\r");
    const std::string msgid = kSoh + "MSGID: 2:5020/10.7@fidonet ";
    EXPECT_EQ(k[2].substr(0, msgid.size()), msgid);
    // After the address come the eight digits of the serial and the closing CR. The serial changes
    // on every call, so only its length and its lower-case hex digits can be checked.
    EXPECT_EQ(k[2].size(), msgid.size() + 8 + 1);
    EXPECT_EQ(serial_of(k[2]).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(k[3], kSoh + "PID: qordep " + version_text() + "\r");
    // The line above follows version_text() wherever it goes; this one pins the exact text, so it
    // must be edited whenever the version changes.
    EXPECT_EQ(k[3], kSoh + "PID: qordep 1.02/lnx 13-11-01\r");
}

TEST(MakeKludges, FlagsStandAfterTheAddressKludgesAndEchomailHasNone) {
    MsgRec r;
    r.orig = addr(2, 5020, 10);
    r.dest = addr(2, 5020, 20, 3);
    r.flags = FLAG_DIR | FLAG_IMM;
    TextLines net = make_kludges(r, false);
    // INTL, TOPT, FLAGS, MSGID and PID. The sender has no point, so there is no FMPT.
    ASSERT_EQ(net.size(), 5u);
    EXPECT_EQ(net[0], kSoh + "INTL 2:5020/20 2:5020/10\r");
    EXPECT_EQ(net[1], kSoh + "TOPT 3\r");
    EXPECT_EQ(net[2], kSoh + "FLAGS " + flags_to_str(r.flags) + "\r");
    // With an empty domain the address ends without an @ part.
    const std::string msgid = kSoh + "MSGID: 2:5020/10 ";
    EXPECT_EQ(net[3].substr(0, msgid.size()), msgid);

    TextLines echo = make_kludges(r, true);
    // The same record as echomail loses INTL and TOPT, which leaves three lines starting with
    // FLAGS.
    ASSERT_EQ(echo.size(), 3u);
    EXPECT_EQ(echo[0], net[2]);
    EXPECT_NE(serial_of(echo[1]), serial_of(net[3]));  // a new serial per message
}

// Each case gives a text, the flag words without the kludge name, and the text expected
// afterwards. Empty words ask for removal. When there is no AREA, INTL, FMPT or TOPT line to stand
// behind, a new FLAGS line goes to the very top, as in the last case.
TEST(SetFlagsKludge, ReplacesInsertsOrRemovesTheLine) {
    struct Case {
        TextLines text;
        std::string words;
        TextLines want;
    };
    const std::string flags = kSoh + "FLAGS DIR\r";
    const Case cases[] = {
        // Empty words and no FLAGS line: nothing changes.
        {{kSoh + "MSGID: x\r", "body\r"}, "", {kSoh + "MSGID: x\r", "body\r"}},
        // An echomail: second, after the AREA line.
        {{"AREA:TEST\r", kSoh + "MSGID: x\r", "body\r"},
         "DIR",
         {"AREA:TEST\r", flags, kSoh + "MSGID: x\r", "body\r"}},
        // After the INTL, FMPT and TOPT lines.
        {{kSoh + "INTL a b\r", kSoh + "FMPT 1\r", kSoh + "TOPT 2\r", kSoh + "MSGID: x\r"},
         "DIR",
         {kSoh + "INTL a b\r", kSoh + "FMPT 1\r", kSoh + "TOPT 2\r", flags, kSoh + "MSGID: x\r"}},
        // An existing line, found without regard to case, is replaced in place.
        {{kSoh + "MSGID: x\r", kSoh + "flags IMM\r", "body\r"},
         "DIR",
         {kSoh + "MSGID: x\r", flags, "body\r"}},
        // ... or removed.
        {{kSoh + "MSGID: x\r", kSoh + "FLAGS IMM\r", "body\r"}, "", {kSoh + "MSGID: x\r", "body\r"}},
        // A FLAGS line below the first body line is not the message's.
        {{kSoh + "MSGID: x\r", "body\r", kSoh + "FLAGS IMM\r"},
         "DIR",
         {flags, kSoh + "MSGID: x\r", "body\r", kSoh + "FLAGS IMM\r"}},
    };
    for (const Case& c : cases) {
        TextLines t = c.text;
        set_flags_kludge(t, c.words);
        EXPECT_EQ(t, c.want) << c.words;
    }
}

TEST(SetFlagsKludge, ANodeThatEndsNoLineBeforeTheFlagsLineDoesNotShiftTheDeletion) {
    // The MSGID node ends in a bare LF, so it and the FLAGS node form one
    // logical line: deleting the second logical line would take the body.
    TextLines t = {kSoh + "MSGID: x\n", kSoh + "FLAGS IMM\r", "body one\r", "body two\r"};
    // The line has to be removed by its node, here index 1, and not by its logical line number.
    set_flags_kludge(t, "");
    EXPECT_EQ(t, (TextLines{kSoh + "MSGID: x\n", "body one\r", "body two\r"}));
    // CR LF line ends too.
    TextLines crlf = {kSoh + "MSGID: x\r\n", kSoh + "FLAGS IMM\r\n", "body\r\n"};
    // The replacement ends in a bare CR even though the old line ended in CR LF; the other nodes
    // keep their ends.
    set_flags_kludge(crlf, "DIR");
    EXPECT_EQ(crlf, (TextLines{kSoh + "MSGID: x\r\n", kSoh + "FLAGS DIR\r", "body\r\n"}));
}

// Template line number 0 means before everything except the AREA line, so the template lands above
// MSGID. Extra line number -1 means after the body, but still above the tear and Origin lines. The
// echo name is put in upper case, and the Origin address shows the point but not the domain.
TEST(ComposeText, AreaLineOnTopTearAndOriginAfterTheBodyBeforeTailKludges) {
    TextLines kludges = {kSoh + "MSGID: 2:5020/10 1\r", "SEEN-BY: 5020/1\r"};
    MsgArgs a;
    a.tpl = TextLines{"template\r"};
    a.tno = 0;
    a.lines = TextLines{"extra\r"};
    a.lno = -1;
    a.echo = "test.echo";
    a.tear = "qordep";
    a.origin = "Our BBS";
    TextLines t = compose_text(kludges, a, addr(2, 5020, 10, 4, "fidonet"));
    EXPECT_EQ(t, (TextLines{"AREA:TEST.ECHO\r", "template\r", kSoh + "MSGID: 2:5020/10 1\r",
                            "extra\r", "--- qordep\r", " * Origin: Our BBS (2:5020/10.4)\r",
                            "SEEN-BY: 5020/1\r"}));
    // The arguments' lines and texts are used up.
    EXPECT_FALSE(a.tpl || a.lines || a.echo || a.tear || a.origin);
}

// The template goes in first and its lines count as body lines, so number 3 for the extra lines
// means before "three". An empty echo adds no AREA line, while an empty tear still gives a tear
// line with no text. The origin is not set at all and adds nothing.
TEST(ComposeText, LinesGoBeforeTheNumberedBodyLineAndEmptyEchoAddsNothing) {
    TextLines kludges = {kSoh + "MSGID: x\r"};
    MsgArgs a;
    a.tpl = TextLines{"one\r", "two\r", "three\r"};
    a.tno = 1;
    a.lines = TextLines{"inserted\r"};
    a.lno = 3;
    a.echo = "";
    a.tear = "";
    TextLines t = compose_text(kludges, a, addr(2, 5020, 10));
    EXPECT_EQ(t, (TextLines{kSoh + "MSGID: x\r", "one\r", "two\r", "inserted\r", "three\r", "--- \r"}));
}

// MSGID, SEEN-BY and PATH are dropped, while AREA and Via stay. Changing one character in the tear
// and Origin lines keeps them readable but stops them from being taken for the tear and Origin of
// the bounce message.
TEST(CopyBounceText, KeepsBodyAndViaLinesAndDefusesTearAndOrigin) {
    TextLines text = {"AREA:X\r",        kSoh + "MSGID: x\r", "body\r",
                      "--- tear\r",      " * Origin: o (1:2/3)\r", "SEEN-BY: 1/1\r",
                      kSoh + "PATH: 1/1\r", kSoh + "Via 1:2/3 @x\r"};
    EXPECT_EQ(copy_bounce_text(text),
              (TextLines{"AREA:X\r", "body\r", "-+- tear\r", " + Origin: o (1:2/3)\r",
                         kSoh + "Via 1:2/3 @x\r"}));
}

// The template record supplies whatever the arguments don't set: here the date, time, MSGID and
// flavour survive, while names, addresses and attributes are replaced.
TEST(BuildMsgRecord, TakesNamesAddressesAttributesAndTheDateOnlyWhenSet) {
    MsgRec t;
    t.from = "old";
    t.date = "01 Jan 24  12:00:00";
    t.time = 1000;
    t.msgid = "kept";
    t.flavour = FLAV_HOLD;
    MsgArgs a;
    a.from = "From";
    a.to = "To";
    a.subject = "Subj";
    a.orig = addr(2, 5020, 10, 0, "fidonet");
    a.dest = addr(1, 2, 3, 4);
    a.attr = AttrSet{ATTR_LOCAL, FLAG_DIR, ST_CHANGED};
    MsgRec r = build_msg_record(t, a);
    EXPECT_EQ(r.from, "From");
    EXPECT_EQ(r.to, "To");
    EXPECT_EQ(r.subject, "Subj");
    EXPECT_EQ(r.orig.domain, "fidonet");
    EXPECT_EQ(r.dest.point, 4);
    EXPECT_EQ(r.attr, ATTR_LOCAL);
    EXPECT_EQ(r.flags, FLAG_DIR);
    EXPECT_EQ(r.status, ST_CHANGED);
    EXPECT_EQ(r.date, t.date);
    EXPECT_EQ(r.time, 1000);
    EXPECT_EQ(r.msgid, "kept");
    EXPECT_EQ(r.flavour, FLAV_HOLD);

    // The numeric time and the printed date must change together, or the record would carry two
    // different dates.
    a.date = 86400 * 365;  // 1 Jan 1971 00:00 UTC
    r = build_msg_record(t, a);
    EXPECT_EQ(r.time, a.date);
    EXPECT_EQ(r.date, "01 Jan 71  00:00:00");
}

// Names are matched without regard to case, and a leading ! clears the bit instead of setting it.
// The three words land in three separate fields of AttrSet.
TEST(ParseAttrWord, SetsAndClearsInTheTableThatKnowsTheName) {
    AttrSet s;
    ok_or_end_run(parse_attr_word("private", s));
    ok_or_end_run(parse_attr_word("Dir", s));
    ok_or_end_run(parse_attr_word("changed", s));
    ok_or_end_run(parse_attr_word("intl", s));
    EXPECT_EQ(s.attr, ATTR_PRIVATE);
    EXPECT_EQ(s.flags, FLAG_DIR);
    EXPECT_EQ(s.status, ST_CHANGED | ST_INTL);
    ok_or_end_run(parse_attr_word("!PRIVATE", s));
    ok_or_end_run(parse_attr_word("!dir", s));
    // The word is accepted without an error, yet the status keeps both bits.
    ok_or_end_run(parse_attr_word("!Intl", s));  // cannot be cleared
    EXPECT_EQ(s.attr, 0);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.status, ST_CHANGED | ST_INTL);

    ::testing::internal::CaptureStderr();
    // An unknown name ends the run with Fatal, and the message shows the name without its !.
    EXPECT_THROW(ok_or_end_run(parse_attr_word("!bogus", s)), Fatal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SetAttribute error: incorrect `bogus'\n");
}

// The first line is written in lower case and must still be found. Whole lines are replaced, so
// the old address and serial are gone, and the body line between them stays as it was.
TEST(RenewMsgidOrigin, EveryMsgidGetsTheOriginAndANewSerial) {
    MsgRec r;
    r.orig = addr(2, 5020, 10, 1, "fidonet");
    TextLines t = {kSoh + "msgid: 1:1/1 00000001\r", "body\r", kSoh + "MSGID: 1:1/1 00000002\r"};
    renew_msgid_origin(r, t);
    const std::string msgid = kSoh + "MSGID: 2:5020/10.1@fidonet ";
    EXPECT_EQ(t[0].substr(0, msgid.size()), msgid);
    EXPECT_EQ(t[2].substr(0, msgid.size()), msgid);
    EXPECT_EQ(t[0].size(), msgid.size() + 8 + 1);
    EXPECT_NE(serial_of(t[0]), serial_of(t[2]));
    EXPECT_EQ(t[1], "body\r");
}

// The wildcard zone and net keep 2:5020 and the nodelist marker keeps point 5, so only the node
// changes, to 7. The domain has no wildcard: an empty one clears the target's. In the second merge
// point 0 is a real value and replaces the 5.
TEST(MergeAddress, WildcardPartsKeepTheTargetAndTheDomainIsAlwaysCopied) {
    Addr target = addr(2, 5020, 10, 5, "fidonet");
    merge_address(addr(kAddrAny, kAddrAny, 7, kAddrNodelist), target);
    EXPECT_EQ(addr_to_str(target), "2:5020/7.5");
    EXPECT_EQ(target.domain, "");
    merge_address(addr(1, 2, 3, 0, "x"), target);
    EXPECT_EQ(addr_to_str(target), "1:2/3");
    EXPECT_EQ(target.domain, "x");
}

}  // namespace
}  // namespace qordep
