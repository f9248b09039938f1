// Parsing of messages read from areas: zones and points, echomail, Via lines,
// loop checks and our own Via line.
#include <gtest/gtest.h>

#include <string>

#include "base/address.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/names.h"
#include "message/message.h"
#include "message/parse.h"
#include "support/test_config.h"

namespace qordep {
namespace {

// Feeds hand-built headers and text lines to parse_msg and checks the record it fills, the text it
// may repair or extend, and the list of Via lines it collects. The fixture resets the shared cfg,
// makes 2:5020/1@fidonet our main address and prepares a NETMAIL context before each test, so a
// test may change settings without undoing them. header() leaves out what the parser has to work
// out, and parse() passes the fixture's vias list and context along. The ParseHelpers tests call
// the smaller functions directly, and the one that needs a configuration sets it up itself.
const std::string SOH = "\x01";

// EXPECT_TRUE does not stop the test: a text that is no address is reported with that text, and
// the address is returned as it stands.
Addr A(const std::string& text) {
    Addr a;
    EXPECT_TRUE(str_to_addr(text, a)) << text;
    return a;
}

class Parse : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_config();
        cfg.settings.main_address = A("2:5020/1@fidonet");
        context = parse_context_for(cfg, AREA_MSG, "NETMAIL", "");
    }

    // A message as a *.MSG reader leaves it: nets and nodes, no zones.
    MsgRec header(int onet, int onode, int dnet, int dnode) {
        MsgRec m;
        m.orig.net = onet;
        m.orig.node = onode;
        m.dest.net = dnet;
        m.dest.node = dnode;
        return m;
    }
    void parse(MsgRec& m, TextLines& text) {
        // A test may parse two messages in a row; clearing here keeps the Via lines of the first
        // out of the checks on the second.
        vias.clear();
        parse_msg(cfg, m, text, vias, context);
    }
    // The line ends in a carriage return, so a test that needs a Via line without one has to write
    // it out by hand.
    std::string via(const std::string& addr, const std::string& stamp = "@20240102.030405.UTC") {
        return SOH + "Via " + addr + " " + stamp + " someprog 1.0\r";
    }
    TextLines vias;
    ParseContext context;
};

TEST_F(Parse, NetmailWithoutKludgesTakesMainZoneAndGetsOurViaLine) {
    MsgRec m = header(5020, 2, 5020, 1);
    TextLines text = {"Hello\r"};
    parse(m, text);
    EXPECT_EQ(addr_to_str(m.orig), "2:5020/2");
    EXPECT_EQ(addr_to_str(m.dest), "2:5020/1");
    // Nothing in the text names another target, so the message is routed to its destination.
    EXPECT_EQ(addr_to_str(m.route_to), "2:5020/1");
    EXPECT_EQ(m.orig.domain, "fidonet");
    // The main address lends its domain to the origin only; the destination takes the zone but no
    // domain.
    EXPECT_TRUE(m.dest.domain.empty());
    EXPECT_TRUE(m.status & ST_CHANGED);
    EXPECT_FALSE(m.status & (ST_INTL | ST_INTERZONE | ST_ECHOMAIL | ST_NULL));
    ASSERT_EQ(text.size(), 2u);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
    // time stamp behind the @ changes from run to run and is left out.
    EXPECT_EQ(text[1].rfind(SOH + "Via 2:5020/1@fidonet @", 0), 0u) << text[1];
    EXPECT_NE(text[1].find(" qordep 1.02/lnx 13-11-01\r"), std::string::npos) << text[1];
    // The Via line that parsing added does not count: only Hello is a body line.
    EXPECT_EQ(m.line_count, 1);
    EXPECT_EQ(m.flavour, FLAV_NORMAL);
    EXPECT_EQ(m.aka_domain, "fidonet");
}

TEST_F(Parse, PointNetmailWithIntlFmptAndMsgid) {
    MsgRec m = header(5020, 2, 5030, 4);
    // INTL names the destination first and the origin second. Here that gives the destination zone
    // 1 and the origin zone 2, and the differing zones set ST_INTERZONE; FMPT 7 then makes the
    // origin 2:5020/2.7.
    TextLines text = {SOH + "INTL 1:5030/4 2:5020/2\r", SOH + "FMPT 7\r",
                      SOH + "MSGID: 2:5020/2.7 1234abcd\r", SOH + "PID: x\r", "Hi\r"};
    parse(m, text);
    EXPECT_EQ(addr_to_str(m.orig), "2:5020/2.7");
    EXPECT_EQ(addr_to_str(m.dest), "1:5030/4");
    EXPECT_TRUE(m.status & ST_INTL);
    EXPECT_TRUE(m.status & ST_INTERZONE);
    EXPECT_EQ(m.intl, "1:5030/4 2:5020/2");
    EXPECT_EQ(m.msgid, "2:5020/2.7 1234abcd");
}

TEST_F(Parse, ZonegatedIntlGivesTheOriginZone) {
    MsgRec m = header(5020, 2, 2, 2);  // sent to the zone gate 3:2/2
    // The INTL destination 1:5030/4 does not match the header's 2/2. The destination therefore
    // keeps its net and node from the header and takes zone 3 from the INTL origin, and with both
    // zones equal ST_INTERZONE stays clear.
    TextLines text = {SOH + "INTL 1:5030/4 3:5020/2\r", "Hi\r"};
    parse(m, text);
    EXPECT_EQ(addr_to_str(m.orig), "3:5020/2");
    EXPECT_EQ(addr_to_str(m.dest), "3:2/2");
    EXPECT_TRUE(m.status & ST_INTL);
    EXPECT_FALSE(m.status & ST_INTERZONE);
}

TEST_F(Parse, InvalidIntlIsIgnored) {
    MsgRec m = header(5020, 2, 5020, 1);
    TextLines text = {SOH + "INTL garbage\r", "Hi\r"};
    parse(m, text);
    EXPECT_TRUE(m.intl.empty());
    EXPECT_FALSE(m.status & ST_INTL);
    // With the INTL line discarded, the zone falls back to that of the main address.
    EXPECT_EQ(m.orig.zone, 2);
}

TEST_F(Parse, KludgeNamesMatchOnlyAsWholeWordsAndWithoutCase) {
    MsgRec m = header(5020, 2, 5020, 1);
    // REPLYADDR and REPLYTO stand behind REPLY, so matching by prefix would overwrite m.reply with
    // their text. In the same way FMPTX 9 would turn the origin into point 9. The lower-case msgid
    // must still be taken.
    TextLines text = {SOH + "REPLY: 2:5020/1 55555555\r", SOH + "REPLYADDR joe@example.org\r",
                      SOH + "REPLYTO 2:5020/9 UUCP\r", SOH + "msgid: 2:5020/2 1\r",
                      SOH + "FMPTX 9\r", "Hi\r"};
    parse(m, text);
    EXPECT_EQ(m.reply, "2:5020/1 55555555");
    EXPECT_EQ(m.msgid, "2:5020/2 1");
    EXPECT_EQ(m.orig.point, 0);
}

TEST_F(Parse, PointsOfTheBaseReaderSurviveMissingFmptAndTopt) {
    MsgRec m = header(5020, 2, 5020, 1);
    m.orig.point = 5;
    m.dest.point = 6;
    // No FMPT or TOPT here, so the points 5 and 6 already in the header must not be reset to 0.
    TextLines text = {"AREA:FOO\r", "Hi\r"};
    parse(m, text);
    EXPECT_EQ(m.orig.point, 5);
    EXPECT_EQ(m.dest.point, 6);

    MsgRec n = header(5020, 2, 5020, 1);
    n.orig.point = 5;
    // Where the kludges are present they win: FMPT 3 replaces the 5 of the header, and TOPT 4
    // fills a destination point that was not set.
    TextLines text2 = {SOH + "FMPT 3\r", SOH + "TOPT 4\r", "Hi\r"};
    parse(n, text2);
    EXPECT_EQ(n.orig.point, 3);
    EXPECT_EQ(n.dest.point, 4);
}

TEST_F(Parse, OurLastViaLineMeansNoNewViaAndNoChange) {
    MsgRec m = header(5020, 2, 5020, 1);
    // The last Via is already ours, so a second one would only repeat it: the text stays at three
    // lines and the message need not be written back. Both Via lines are still collected in vias.
    TextLines text = {"Hi\r", via("2:5020/3"), via("2:5020/1@fidonet", "@20240102.030405.UTC+3")};
    parse(m, text);
    EXPECT_TRUE(m.status & ST_LASTVIA);
    EXPECT_TRUE(m.status & ST_SEEN);
    EXPECT_FALSE(m.status & ST_CHANGED);
    EXPECT_EQ(text.size(), 3u);
    EXPECT_EQ(vias.size(), 2u);
    // mktime takes these fields as local time, so the digits 03:04:05 of the stamp are expected
    // unshifted, whatever the +3 behind UTC says. tm_year counts from 1900 and tm_mon from 0,
    // which makes 124 and 0 January 2024.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    EXPECT_EQ(m.last_via_time, std::mktime(&tm));
}

TEST_F(Parse, ViasAfterOursSetLoopBits) {
    MsgRec m = header(5020, 2, 5020, 1);
    // Our address appears twice with a foreign node after each: 1, 5, 1, 6. That is enough for
    // both loop bits.
    TextLines text = {"Hi\r", via("2:5020/1"), via("2:5020/5"), via("2:5020/1"),
                      via("2:5020/6")};
    parse(m, text);
    EXPECT_TRUE(m.status & ST_SEEN);
    EXPECT_TRUE(m.status & ST_LOOP);
    EXPECT_TRUE(m.status & ST_LOOP2);
    EXPECT_FALSE(m.status & ST_LASTVIA);
    // Three lines follow our first Via, but only those of nodes 5 and 6 count; our own second line
    // does not.
    EXPECT_EQ(m.vias_after_us, 2);
    // The last Via belongs to node 6, so ours is due again and the message changes.
    EXPECT_TRUE(m.status & ST_CHANGED);
}

TEST_F(Parse, ViaLineWithoutLineEndIsRepairedInBothLists) {
    MsgRec m = header(5020, 2, 5020, 1);
    // Written by hand because via() would add the line end. The line has to be mended in the text
    // and in the collected list alike, or whatever is written behind it would run on in the same
    // line.
    TextLines text = {"Hi\r", SOH + "Via 2:5020/7 @20240101.000000.UTC x"};
    parse(m, text);
    ASSERT_EQ(vias.size(), 1u);
    EXPECT_EQ(vias[0].back(), '\r');
    EXPECT_EQ(text[1].back(), '\r');
}

TEST_F(Parse, EchomailIsTouchedOnlyWhenConfigured) {
    for (bool touch : {true, false}) {
        // With touch_echomail set, echomail gets our Via line like netmail and grows from 5 to 6
        // lines; without it neither the text nor ST_CHANGED may alter.
        cfg.settings.touch_echomail = touch;
        MsgRec m = header(5020, 2, 5020, 1);
        TextLines text = {"AREA:FIDO.TEST\r", "Hello\r", "--- \r", " * Origin: x (2:5020/2)\r",
                          "SEEN-BY: 5020/1\r"};
        parse(m, text);
        EXPECT_TRUE(m.status & ST_ECHOMAIL);
        EXPECT_EQ(bool(m.status & ST_CHANGED), touch);
        EXPECT_EQ(text.size(), touch ? 6u : 5u);
    }
}

// A message base hands the kludges of its control information over first;
// the AREA: line behind them still makes the message echomail, and a body
// line beginning with AREA: later on does not.
TEST_F(Parse, EchomailIsKnownByItsFirstBodyLineBehindKludges) {
    cfg.settings.touch_echomail = false;
    MsgRec m = header(5020, 2, 5020, 1);
    TextLines text = {SOH + "MSGID: 2:5020/2 1\r", SOH + "PID: x\r", "AREA:FIDO.TEST\r",
                      "Hello\r", "--- \r", " * Origin: x (2:5020/2)\r", "SEEN-BY: 5020/1\r"};
    parse(m, text);
    EXPECT_TRUE(m.status & ST_ECHOMAIL);
    EXPECT_FALSE(m.status & ST_CHANGED);
    EXPECT_EQ(text.size(), 7u);

    MsgRec n = header(5020, 2, 5020, 1);
    // Hello is the first body line here, so the AREA: line behind it is plain text. The message
    // stays netmail, gets a Via line and is marked changed although touch_echomail is off.
    TextLines net = {SOH + "MSGID: 2:5020/2 2\r", "Hello\r", "AREA:FIDO.TEST\r"};
    parse(n, net);
    EXPECT_FALSE(n.status & ST_ECHOMAIL);
    EXPECT_TRUE(n.status & ST_CHANGED);
}

// Other tossers store Squish and JAM echomail without an AREA: line: the
// definition of the area decides there, and only there.
TEST_F(Parse, MailWithoutAreaLineIsEchomailOnlyInSquishAndJamEchoAreas) {
    struct Case {
        int kind;
        bool echo_area;
        bool echomail;
    };
    // Both settings are tried for JAM and Squish. The AREA_MSG row shows that an echo definition
    // alone does not make a *.MSG message echomail.
    const Case cases[] = {
        {AREA_JAM, true, true},     {AREA_SQUISH, true, true}, {AREA_JAM, false, false},
        {AREA_SQUISH, false, false}, {AREA_MSG, true, false},
    };
    cfg.settings.touch_echomail = false;
    for (const Case& c : cases) {
        // Each round needs an empty area list; otherwise the ECHO area of the round before would
        // still be defined.
        fresh_areas();
        AreaDef area;
        area.tag = "ECHO";
        area.echomail = c.echo_area ? 1 : 0;
        cfg.areas.list(c.kind).push_back(area);
        // Replaces the NETMAIL context of SetUp, and is made only after the area has been added to
        // the configuration.
        context = parse_context_for(cfg, c.kind, "ECHO", "");
        MsgRec m = header(5020, 2, 5020, 1);
        TextLines text = {SOH + "MSGID: 2:5020/2 1\r", "Hello\r", "--- \r",
                          " * Origin: x (2:5020/2)\r", "SEEN-BY: 5020/1\r"};
        parse(m, text);
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " echo area " << c.echo_area);
        EXPECT_EQ(bool(m.status & ST_ECHOMAIL), c.echomail);
        EXPECT_EQ(bool(m.status & ST_CHANGED), !c.echomail);
        // Since echomail is not touched, the line count shows how the message was classed: 5 lines
        // as given, or 6 with our Via line.
        EXPECT_EQ(text.size(), c.echomail ? 5u : 6u);
        // The echo tag still comes only from an AREA: line.
        EXPECT_FALSE(find_area_line(text));
    }
    // cfg outlives the test, so the area of the last round is taken out again.
    fresh_areas();
}

TEST_F(Parse, OnlyKludgesTearAndOriginIsNull) {
    MsgRec m = header(5020, 2, 5020, 1);
    // A tear line and an origin line do not count as body text, nor do kludges, so line_count
    // stays 0 and the message is null.
    TextLines text = {SOH + "MSGID: 2:5020/2 1\r", "---\r", " * Origin: x (2:5020/2)\r"};
    parse(m, text);
    EXPECT_TRUE(m.status & ST_NULL);
    EXPECT_EQ(m.line_count, 0);
}

TEST_F(Parse, LastNodeGetsALineEndUnlessFull) {
    // Keeps our Via line from being appended, so the last line checked below is the one given.
    cfg.settings.touch_echomail = false;
    MsgRec m = header(5020, 2, 5020, 1);
    TextLines text = {"AREA:X\r", "no end"};
    parse(m, text);
    EXPECT_EQ(text.back(), "no end\r");

    MsgRec n = header(5020, 2, 5020, 1);
    // 255 characters is the limit for one text line: there is no room for a line end, and the line
    // is left alone rather than cut.
    TextLines full = {"AREA:X\r", std::string(255, 'x')};
    parse(n, full);
    EXPECT_EQ(full.back().size(), 255u);

    MsgRec k = header(5020, 2, 5020, 1);
    // A line feed at the end also counts as a line end, so no second carriage return is added.
    TextLines crlf = {"AREA:X\r", "ends\r\n"};
    parse(k, crlf);
    EXPECT_EQ(crlf.back(), "ends\r\n");
}

TEST_F(Parse, FlagsAndAttributesGiveTheFlavour) {
    MsgRec m = header(5020, 2, 5020, 1);
    m.attr = ATTR_CRASH;
    // Two FLAGS lines are read. KFS adds nothing to m.flags and does not wipe out DIR and IMM from
    // the line before. The flavour then joins these with the crash bit of the attributes.
    TextLines text = {SOH + "FLAGS DIR IMM\r", SOH + "FLAGS KFS\r", "x\r"};
    parse(m, text);
    EXPECT_EQ(m.flags, FLAG_DIR | FLAG_IMM);
    EXPECT_EQ(m.flavour, FLAV_CRASH | FLAV_DIR | FLAV_IMM);
    EXPECT_EQ(attr_to_flavor(ATTR_HOLD, 0), FLAV_HOLD);
    EXPECT_EQ(attr_to_flavor(0, 0), FLAV_NORMAL);
}

TEST_F(Parse, RoutedEchoNeedsTheAreaKludgeBeforeTheBody) {
    MsgRec m = header(5020, 2, 5020, 1);
    // This AREA has a SOH in front and is a kludge, unlike the plain AREA: line that marks
    // echomail. It counts only ahead of the first body line, so the second message, where x comes
    // first, is not routed echo.
    TextLines text = {SOH + "AREA:FOO\r", "x\r"};
    parse(m, text);
    EXPECT_TRUE(m.status & ST_ROUTEDECHO);
    MsgRec n = header(5020, 2, 5020, 1);
    TextLines late = {"x\r", SOH + "AREA:FOO\r"};
    parse(n, late);
    EXPECT_FALSE(n.status & ST_ROUTEDECHO);
}

TEST(ParseHelpers, ZaloopNeedsOurAkaBeforeTheRouteTarget) {
    fresh_config();
    cfg.settings.main_address = A("2:5020/1");
    // Via lines run from oldest to newest. If 2:5020/9 comes before us, the message reached us
    // through it; if it comes after us, we have already sent the message that way and sending it
    // there again would loop. The second list also shows that an address may be followed by a
    // comma and more text.
    const TextLines target_then_us = {SOH + "Via 2:5020/9 @x\r", SOH + "Via 2:5020/1 @x\r"};
    const TextLines us_then_target = {SOH + "Via 2:5020/1 @x\r", SOH + "Via 2:5020/9,x @x\r"};
    EXPECT_FALSE(check_zaloop(cfg, target_then_us, A("2:5020/9"), ""));
    EXPECT_TRUE(check_zaloop(cfg, us_then_target, A("2:5020/9"), ""));
}

TEST(ParseHelpers, OriginLineAddress) {
    struct Case {
        const char* line;
        bool found;
        const char* addr;
    } cases[] = {
        {" * Origin: My BBS (2:5020/2.5)\r", true, "2:5020/2.5"},
        {" * Origin: (home) My BBS (FidoNet 2:5020/2)\r", true, "2:5020/2"},
        {" * Origin: no address (here)\r", false, ""},
        {" * Origin: no parens\r", false, ""},
        {" * Origin: backwards )2:5020/2(\r", false, ""},
        {" * Origin: bad (2:50x20)\r", false, ""},
    };
    for (const Case& c : cases) {
        Addr a;
        EXPECT_EQ(get_echo_from(c.line, a), c.found) << c.line;
        // On failure the contents of the address are left open, so they are compared only when one
        // was found.
        if (c.found) {
            EXPECT_EQ(addr_to_str(a), c.addr) << c.line;
        }
    }
    TextLines text = {" * Origin: first (1:1/1)\r", "x\r", " * Origin: last (1:1/2)\r", "y\r"};
    std::string line = "unchanged";
    copy_origin_line(text, line);
    EXPECT_EQ(line, " * Origin: last (1:1/2)\r");
    std::string none = "unchanged";
    // Without an origin line the caller's string must keep its old value, not be emptied.
    copy_origin_line({"x\r"}, none);
    EXPECT_EQ(none, "unchanged");
}

TEST(ParseHelpers, EchoTagOfTheAreaLine) {
    // Kludges are skipped, and blanks, tabs and line ends around the tag are cut off. The first
    // line that is no kludge decides, and AREA: must be in capitals.
    EXPECT_EQ(find_area_line({SOH + "MSGID: 1\r", "AREA: FIDO.TEST \r", "x\r"}), "FIDO.TEST");
    EXPECT_EQ(find_area_line({"AREA:\tR50.SYSOP\r\n"}), "R50.SYSOP");
    EXPECT_FALSE(find_area_line({"Hello\r", "AREA:X\r"}).has_value());
    EXPECT_FALSE(find_area_line({"area:x\r"}).has_value());
    EXPECT_FALSE(find_area_line(TextLines{}).has_value());
}

TEST(ParseHelpers, FirstAddressOfAList) {
    Addr a;
    // Entries that are no address are passed over and the first real one wins, with its domain
    // ending at the comma. addr_to_str leaves the domain out, so only the numbers are compared.
    EXPECT_TRUE(parse_first_address("word, 2:5020/1.2@fidonet,3:1/1", a));
    EXPECT_EQ(addr_to_str(a), "2:5020/1.2");
    EXPECT_FALSE(parse_first_address("no address here", a));
}

TEST(ParseHelpers, ViaLineCarriesTheAkaWithDomainAndTheStamp) {
    std::string line = make_via_line(A("2:5020/1.3@fidonet"));
    EXPECT_EQ(line.rfind(SOH + "Via 2:5020/1.3@fidonet @", 0), 0u) << line;
    EXPECT_NE(line.find(".UTC qordep "), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\r');
    line = make_via_line(A("2:5020/1"));
    // An address without a domain gets none from the configuration: the blank follows the node
    // number directly.
    EXPECT_EQ(line.rfind(SOH + "Via 2:5020/1 @", 0), 0u) << line;
    // The same numbers in another domain, within the same second.
    line = make_via_line(A("2:5020/1@othernet"));
    EXPECT_EQ(line.rfind(SOH + "Via 2:5020/1@othernet @", 0), 0u) << line;
}

}  // namespace
}  // namespace qordep
