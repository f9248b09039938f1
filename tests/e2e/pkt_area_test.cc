// Packet areas seen from scripts: reading packets message by message,
// writing them back, damaged packets, adding mail per destination with size
// limits, passwords and file boxes, and the whole-packet functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;
using namespace std::string_literals;

// A type 2+ header from `onet/onode` to `dnet/dnode` in zone 2.
string pkt_header(unsigned onet, unsigned onode, unsigned dnet, unsigned dnode,
                  const string& password = "PW") {
    return packet_header({.orig = {2, onet, onode, 0}, .dest = {2, dnet, dnode, 0},
                          .password = password});
}

// The parts are fixed apart from subject, text and type, so two calls with equal arguments are
// expected to give equal bytes and tests can rebuild a message to compare with a file. Type 7 is
// passed later to make a message the reader rejects.
string packed(const string& subject, const string& text, unsigned type = 2) {
    return packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "All",
                       .from = "Sender", .subject = subject, .text = text,
                       .type = std::uint16_t(type)});
}

// The subject is repeated in the body, so a message can be found in a raw file by its text, as
// "first text" is below. Use different subjects within one test to tell the messages apart.
string echo(const string& subject) {
    return packed(subject, "AREA:TEST\r" + subject + " text\r--- \r * Origin: o (2:5020/2)\r"
                           "SEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r");
}

// An empty list gives a packet that holds no messages. A packet that must lack its terminator is
// built by joining header and message by hand instead.
string pkt(const vector<string>& msgs, const string& hdr = pkt_header(5020, 2, 5020, 1)) {
    return packet(hdr, msgs);
}

// Each test gets a new fixture and so its own sandbox. Call config() before run_script(), since
// the script's areas exist only through the configuration written there.
class PktArea : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("in");
        sb.make_dir("other");
    }
    // `extra` is placed before the IN and OTHER areas and runs straight into the next PKTAREA
    // line, so it must end with a newline.
    void config(const string& extra = "") {
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\nTOUCHECHOMAIL NO\n" +
                                       extra + "PKTAREA " + sb.home() + "in IN\nPKTAREA " +
                                       sb.home() + "other OTHER\n"));
    }
    // The body becomes sub t, which the program is told to run by the argument "t". Its out()
    // helper writes one log line with the values joined by '|', which the C++ out() reads back.
    RunResult run_script(const string& body) {
        sb.write_script("t.pl", "sub out { Log(0, 'OUT ' . join('|', @_)); }\nsub t { " + body +
                                    " }\n1;\n");
        RunResult r = sb.run({"t"});
        // EXPECT is used because ASSERT macros cannot stand in a function that returns a value. A
        // failed run is reported here and the test still goes on to its own checks.
        EXPECT_EQ(r.exit_code, 0) << r.err << dump();
        return r;
    }
    // Keeps only lines that start with the marker and cuts its four characters: "OUT TB|1" becomes
    // "TB|1". The order is that of the log, so tests can compare whole sequences.
    vector<string> out() const {
        vector<string> v;
        for (const string& l : sb.log_lines())
            if (l.rfind("OUT ", 0) == 0) v.push_back(l.substr(4));
        return v;
    }
    // Returns bare names, to which callers add the directory again. The match is case-sensitive,
    // so "0000000A.PKT" would not be counted.
    vector<string> pkts(const string& dir) const {
        vector<string> v;
        for (const string& n : sb.list_dir(dir))
            if (n.size() > 4 && n.substr(n.size() - 4) == ".pkt") v.push_back(n);
        return v;
    }
    string dump() const { return "\nlog:\n" + sb.log(); }
    Sandbox sb;
};

TEST_F(PktArea, MessagesAreReadInTurnKeptAsReadAndKilledOnesDropped) {
    config();
    const string e1 = echo("one"), e2 = echo("two"), e3 = echo("three");
    sb.write_file("in/0000000a.pkt", pkt({e1, e2, e3}));
    run_script("Scan('IN'); out(ExpandMacro('PKTFROM'));"
               "while (ReadMsg()) { out(GetSubject(), ExpandMacro('PKTFROM'), ExpandMacro('PKTTO'),"
               " GetRouting()); Kill() if GetSubject() eq 'two'; }");
    // Before a packet is open the name has no value of its own.
    EXPECT_EQ(out(), (vector<string>{"PKTFROM", "one|2:5020/2|2:5020/1|2:5020/1",
                                     "two|2:5020/2|2:5020/1|2:5020/1",
                                     "three|2:5020/2|2:5020/1|2:5020/1"}))
        << dump();
    // Comparing the whole file shows that the header and both kept messages are unchanged byte for
    // byte, and that only the bytes of "two" are gone.
    EXPECT_EQ(sb.read_file("in/0000000a.pkt"), pkt({e1, e3}));
    EXPECT_EQ(count_equal(sb.log_lines(), "Opening 2+ Pkt `" + sb.home() +
                                              "in/0000000a.pkt'  from 2:5020/2 to 2:5020/1"),
              1)
        << dump();
}

// The script changes nothing itself. Reading the netmail is enough, because a Via line is added to
// it on the way, while the echomail message stays untouched in its old packet.
TEST_F(PktArea, AChangedMessageLeavesItsPacketForANewOneHeadedForItsRoute) {
    config();
    const string net = packed("netmail", "\x01INTL 2:5020/1 2:5020/2\rHello\r");
    sb.write_file("in/0000000a.pkt", pkt({echo("kept"), net}));
    run_script("Scan('IN'); while (ReadMsg()) { out(GetSubject()); }");
    EXPECT_EQ(out(), (vector<string>{"kept", "netmail"})) << dump();
    EXPECT_EQ(sb.read_file("in/0000000a.pkt"), pkt({echo("kept")})) << dump();
    const vector<string> files = pkts("in");
    ASSERT_EQ(files.size(), 2u) << dump();
    // The new packet's name is not known in advance and may be listed before or after the old one,
    // so it is picked as the one that is not 0000000a.pkt.
    const string moved = sb.read_file("in/" + (files[0] == "0000000a.pkt" ? files[1] : files[0]));
    // Origin and password of the packet it came from, addressed to its route.
    EXPECT_EQ(moved.substr(0, 58), pkt_header(5020, 2, 5020, 1));
    // The s suffix keeps the zero bytes that separate the fields. As a plain C string the literal
    // would end after "All" and the check would prove almost nothing.
    EXPECT_NE(moved.find("All\0Sender\0netmail\0\x01INTL 2:5020/1 2:5020/2\rHello\r\x01Via "s),
              string::npos)
        << moved;
    // The first zero ends the message text and the other two are the zero word that ends the
    // packet.
    EXPECT_EQ(moved.substr(moved.size() - 3), "\0\0\0"s);
}

// The copies of one source packet are flushed through descriptors held
// until the packet goes; more copies than descriptors held still all arrive
// before it goes, and none is flushed twice or through a closed descriptor.
TEST_F(PktArea, MoreCopiesFromOnePacketThanHeldDescriptorsAllArriveBeforeItGoes) {
    sb.make_dir("echo");
    config("FIDOAREA " + sb.home() + "echo TEST echomail\n");
    constexpr int kCount = 300;
    vector<string> msgs;
    for (int i = 1; i <= kCount; ++i) msgs.push_back(echo("m" + std::to_string(i)));
    sb.write_file("in/00000001.pkt", pkt(msgs));
    // $n counts only the moves that returned a non-empty string, so a failed move would show up as
    // a total below 300.
    run_script("my $n = 0; Scan('IN'); while (ReadMsg()) { $n++ if Move('TEST') ne '' } "
               "out($n);");
    EXPECT_EQ(out(), vector<string>{std::to_string(kCount)});
    EXPECT_TRUE(pkts("in").empty());
    vector<string> files = sb.list_dir("echo");
    EXPECT_EQ(files.size(), std::size_t(kCount));
    // Together with the count above, finding each name from 1.msg to 300.msg proves that there is
    // no gap and no extra file.
    for (int i = 1; i <= kCount; ++i)
        EXPECT_NE(std::find(files.begin(), files.end(), std::to_string(i) + ".msg"), files.end())
            << i;
    EXPECT_EQ(sb.log().find("error flushing"), string::npos) << dump();
}

TEST_F(PktArea, DamagedPacketsAreRenamedNeverDeletedAndTheRestIsRead) {
    config();
    // This file occupies the name that 00000001.pkt would get when renamed, which forces the
    // choice of another name. Its content is checked later to show that it was not overwritten.
    sb.write_file("in/00000001.bad", "older");
    sb.write_file("in/00000001.pkt", pkt_header(5020, 2, 5020, 1) + echo("cut"));  // no terminator
    sb.write_file("in/00000002.pkt", pkt({echo("good")}));
    sb.write_file("in/00000003.pkt", pkt({echo("first"), packed("bad", "x", 7)}));
    sb.write_file("in/00000004.pkt", pkt({}));  // empty
    sb.write_file("in/0000000A.PKT", pkt({echo("upper")}));
    sb.write_file("in/readme.pkt", pkt({echo("not a packet name")}));
    // "first" is tossed before the damage behind it is met.
    const RunResult r = run_script("Scan('IN'); while (ReadMsg()) { out(GetSubject());"
                                   " Move('OTHER') if GetSubject() eq 'first'; }");
    // "cut" is missing although its message is complete, so that packet is rejected before any
    // message is handed out. "upper" shows that an upper-case name is accepted, and readme.pkt is
    // passed over.
    EXPECT_EQ(out(), (vector<string>{"good", "first", "upper"})) << dump();
    // No failure of the run: exit code 0 (above), nothing on the terminal.
    EXPECT_EQ(r.out, "reading configuration file `qordep.cfg'\n\n");
    EXPECT_EQ(r.err, "");
    const vector<string> names = sb.list_dir("in");
    EXPECT_EQ(sb.read_file("in/00000001.bad"), "older");
    // Kept whole: "first" is in it and in OTHER, so tossing it again by
    // hand would deliver "first" twice.
    EXPECT_EQ(sb.read_file("in/00000003.bad"), pkt({echo("first"), packed("bad", "x", 7)}));
    const vector<string> moved = pkts("other");
    ASSERT_EQ(moved.size(), 1u) << dump();
    EXPECT_NE(sb.read_file("other/" + moved[0]).find("first text"), string::npos);
    EXPECT_FALSE(sb.exists("in/00000001.pkt"));
    // The empty packet is removed without leaving a .bad file, as the count of three below
    // confirms.
    EXPECT_FALSE(sb.exists("in/00000004.pkt"));
    EXPECT_EQ(sb.read_file("in/00000002.pkt"), pkt({echo("good")}));
    int bad = 0;
    // The length is tested first because substr(8) throws on names shorter than eight characters.
    // A match adds 1: "00000003.bad" has 8 + 4 = 12 characters.
    for (const string& n : names) bad += n.size() == 12 && n.substr(8) == ".bad";
    EXPECT_EQ(bad, 3) << dump();  // the older one, 00000003.bad and a serial name
    EXPECT_EQ(count_containing(sb.log_lines(), "read_pkt error: grunged pkt/?ut file"), 1);
}

TEST_F(PktArea, NewMailGoesIntoOnePacketPerDestinationUntilItsSizeLimit) {
    // The two tables are tied to the area by the names pw and len on its PKTAREA line. Only
    // 2:345/6 has a password, and only nodes of 2:346 have a limit, small enough that a second
    // message needs a new packet.
    config("DATA PASSWORDADDRESS pw\nSECRET 2:345/6\n#END#\n"
           "DATA PKTLENGTH len\n1 2:346/*\n#END#\n"
           "PKTAREA " + sb.home() + "out OUT pw len\n");
    sb.make_dir("out");
    // The backslash before @ must reach Perl, as these strings are double-quoted there and @to6
    // would otherwise be replaced by an array. The subjects come out as "@to6 1" to "@to6 3".
    run_script("for my $n (1..3) { CreateMail('OUT', '@2:345/6 Joe', \"-s \\@to6 $n\"); }"
               "CreateMail('OUT', '@2:345/7 Ann', '-s @to7');"
               "for my $n (1..2) { CreateMail('OUT', '@2:346/1 Bob', \"-s \\@lim $n\"); }");
    const vector<string> files = pkts("out");
    // One packet holds the three messages for 2:345/6, one holds the message for 2:345/7, and two
    // hold one message each for 2:346/1: 1 + 1 + 2 = 4.
    ASSERT_EQ(files.size(), 4u) << dump();
    int to6 = 0, to7 = 0, lim = 0;
    for (const string& f : files) {
        const string p = sb.read_file("out/" + f);
        // 58 bytes of header plus the three closing zeros make 61. Stopping here also keeps the
        // substr calls below within the string.
        ASSERT_GE(p.size(), 61u);
        EXPECT_EQ(p.substr(p.size() - 3), "\0\0\0"s) << f;
        EXPECT_EQ(p.substr(24, 2), "\xfe\x01"s);  // product code low, revision major
        EXPECT_EQ(p.substr(42, 2), "\x00\x02"s);  // product code high, revision minor
        // The net is stored low byte first: 345 is 0x59 0x01, so 89 + 256. Going through unsigned
        // char stops a byte above 0x7f from being sign-extended. For the node the low byte is
        // enough, as the nodes used are 6, 7 and 1.
        const unsigned dnet = unsigned((unsigned char)p[22]) | (unsigned((unsigned char)p[23]) << 8);
        const unsigned dnode = unsigned((unsigned char)p[2]);
        if (dnet == 345 && dnode == 6) {
            ++to6;
            EXPECT_EQ(p.substr(26, 8), "SECRET\0\0"s);
            for (const char* s : {"to6 1", "to6 2", "to6 3"})
                EXPECT_NE(p.find(s), string::npos) << s;
        } else if (dnet == 345) {
            ++to7;
            // With no entry in the password table the field is left as eight zero bytes.
            EXPECT_EQ(p.substr(26, 8), string(8, '\0'));
        } else {
            ++lim;
        }
    }
    EXPECT_EQ(to6, 1);
    EXPECT_EQ(to7, 1);
    EXPECT_EQ(lim, 2) << dump();
}

TEST_F(PktArea, FileBoxesAndTheFileBoxPathChooseSubDirectories) {
    config("PKTAREA " + sb.home() + "tb TB t-box\nPKTAREA " + sb.home() + "bb BB b-box\n");
    sb.make_dir("tb");
    sb.make_dir("bb");
    // IN gets two messages: "@f" while the path is set, and "@plain" after the call without
    // arguments has cleared it. Scanning IN must therefore count 1, not 2.
    run_script("CreateMail('TB', '@2:345/6 Joe', '-s @t');"
               "CreateMail('BB', '@2:345/6 Joe', '-s @b');"
               "SetFboxPath('fbox'); CreateMail('IN', '@2:345/6 Joe', '-s @f'); SetFboxPath();"
               "CreateMail('IN', '@2:345/6 Joe', '-s @plain');"
               "for my $a ('TB', 'BB', 'IN') { Scan($a); my $n = 0; $n++ while ReadMsg();"
               " out($a, $n); }");
    EXPECT_EQ(pkts("tb/2.345.6.0").size(), 1u) << dump();
    EXPECT_EQ(pkts("bb/fidonet.2.345.6.0.Normal").size(), 1u) << dump();
    EXPECT_EQ(pkts("in/fbox").size(), 1u) << dump();
    // Box areas read their box sub-directories; plain areas only their own.
    EXPECT_EQ(out(), (vector<string>{"TB|1", "BB|1", "IN|1"})) << dump();
}

TEST_F(PktArea, TheFileBoxPathOutlivesReReadConfig) {
    config();
    run_script("SetFboxPath('fbox'); ReReadConfig(); CreateMail('IN', '@2:345/6 Joe', '-s @f');");
    EXPECT_EQ(pkts("in/fbox").size(), 1u);
    EXPECT_TRUE(pkts("in").empty());
}

TEST_F(PktArea, ReadPktOpensEachPacketOnceAndGetPktHdrDescribesIt) {
    config();
    sb.write_file("in/00000001.pkt", pkt({echo("a1")}));
    sb.write_file("in/00000002.pkt", pkt({echo("b1"), echo("b2")}));
    sb.write_file("in/00000003.pkt", pkt({echo("c1")}, pkt_header(5020, 3, 5020, 1, "LONGPASS")));
    // The first ReadMsg gives a1, and the second runs past the end of packet 1 and gives b1 from
    // packet 2. ReadPkt then skips the unread b2 and opens packet 3, and the last call finds no
    // further packet and returns 0.
    run_script("Scan('IN'); my @h = GetPktHdr(); out(defined $h[0] ? 'hdr' : 'undef');"
               "ReadPkt(); ReadMsg(); out(GetSubject()); ReadMsg(); out(GetSubject());"
               "out(ReadPkt()); ReadMsg(); out(GetSubject()); out(GetPktHdr()); out(ReadPkt());");
    EXPECT_EQ(out(), (vector<string>{"undef", "a1", "b1", "1", "c1",
                                     "2:5020/3|2:5020/1|15 Jan 24  12:30:45|LONGPASS|0|fe|2|1|0|" +
                                         sb.home() + "in/00000003.pkt",
                                     "0"}))
        << dump();
    // Nothing changed: every packet is as it was.
    EXPECT_EQ(sb.read_file("in/00000002.pkt"), pkt({echo("b1"), echo("b2")}));
}

// The current message and those before it stay in the source; the action covers only what follows.
// After k2 is read, KillPkt drops k3 and k4. CopyPkt leaves the packet open, so KillPkt can still
// drop c2, but a second KillPkt returns 0.
TEST_F(PktArea, KillPktAndMovePktEndThePacketAtTheCurrentMessage) {
    config();
    const string k1 = echo("k1"), k2 = echo("k2"), k3 = echo("k3"), k4 = echo("k4");
    sb.write_file("in/00000001.pkt", pkt({k1, k2, k3, k4}));
    sb.write_file("in/00000002.pkt", pkt({echo("m1"), echo("m2"), echo("m3")}));
    sb.write_file("in/00000003.pkt", pkt({echo("c1"), echo("c2")}));
    run_script("Scan('IN'); ReadMsg(); ReadMsg(); out(KillPkt());"
               "ReadMsg(); out(GetSubject()); ReadMsg(); out(MovePkt('OTHER'));"
               "ReadMsg(); out(GetSubject()); out(CopyPkt('OTHER')); out(KillPkt()); out(KillPkt());");
    EXPECT_EQ(out(), (vector<string>{"1", "m1", "1", "c1", "1", "1", "0"})) << dump();
    EXPECT_EQ(sb.read_file("in/00000001.pkt"), pkt({k1, k2})) << dump();
    EXPECT_EQ(sb.read_file("in/00000002.pkt"), pkt({echo("m1"), echo("m2")})) << dump();
    EXPECT_EQ(sb.read_file("in/00000003.pkt"), pkt({echo("c1")})) << dump();
    const vector<string> moved = pkts("other");
    ASSERT_EQ(moved.size(), 2u) << dump();
    std::vector<string> contents = {sb.read_file("other/" + moved[0]),
                                    sb.read_file("other/" + moved[1])};
    // The names of the new packets do not tell which one holds c2 and which m3, so both lists are
    // sorted and compared by content.
    std::sort(contents.begin(), contents.end());
    vector<string> want = {pkt({echo("c2")}), pkt({echo("m3")})};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents, want);
}

TEST_F(PktArea, SetPktHdrChangesTheHeaderWrittenBackAndBadArraysChangeNothing) {
    config();
    sb.write_file("in/00000001.pkt", pkt({echo("s1"), echo("s2")}));
    // The two-element array is refused with a log line and leaves the header alone. The
    // nine-element one is taken, and GetPktHdr adds the file path as a tenth value.
    run_script("Scan('IN'); ReadPkt(); SetPktHdr([1, 2]);"
               "SetPktHdr(['2:5020/9.3', '2:5020/1', '01 Feb 24  10:20:30', 'NEWPASSWORD', '0',"
               " 'fe', '7', '1', 'abc']);"
               "out(GetPktHdr()); while (ReadMsg()) { out(GetSubject(), ExpandMacro('PKTFROM')); }");
    const string file = sb.read_file("in/00000001.pkt");
    ASSERT_GE(file.size(), 58u) << dump();
    EXPECT_EQ(file.substr(58), pkt({echo("s1"), echo("s2")}).substr(58));
    // A point's net is marked with 0xffff here and the real net 5020 moves to the auxiliary field,
    // so a reader needs both fields to restore 2:5020/9.3.
    EXPECT_EQ(file.substr(20, 2), le16(0xffff));  // origin net of a point
    EXPECT_EQ(file.substr(38, 2), le16(5020));    // auxiliary net
    EXPECT_EQ(file.substr(50, 2), le16(3));       // origin point
    // The field has eight bytes, so the eleven characters of NEWPASSWORD are cut to NEWPASSW.
    EXPECT_EQ(file.substr(26, 8), "NEWPASSW");
    // Months are stored from zero, so February is 1; the second 1 is the day. The two-digit year
    // 24 is written as 2024.
    EXPECT_EQ(file.substr(4, 12), le16(2024) + le16(1) + le16(1) + le16(10) + le16(20) + le16(30));
    EXPECT_EQ(file.substr(43, 1), "\x07");
    // The last element is read as hexadecimal: abc becomes 0x00000abc, stored low byte first as bc
    // 0a 00 00.
    EXPECT_EQ(file.substr(54, 4), "\xbc\x0a\0\0"s);
    EXPECT_EQ(out(), (vector<string>{"2:5020/9.3|2:5020/1|01 Feb 24  10:20:30|NEWPASSW|0|fe|7|1|abc|" +
                                         sb.home() + "in/00000001.pkt",
                                     "s1|2:5020/9.3", "s2|2:5020/9.3"}))
        << dump();
    EXPECT_EQ(count_equal(sb.log_lines(),
                          "perl_SetPktHdr() wrong number of elements in pkt hdr array"),
              1)
        << dump();
}

TEST_F(PktArea, ThePktHdrMessageArgumentHeadsTheNewPacket) {
    config();
    // The array is declared with `our` because "-p hdr" passes only its name, and a `my` variable
    // cannot be looked up by name in the package.
    run_script("our @hdr = ('2:5020/1', '2:345/6', '02 Mar 24  01:02:03', 'given', '0', 'fe',"
               " '0', '9', '0');"
               "CreateMail('OTHER', '@2:345/6 Joe', '-s @with header', '-p hdr');");
    const vector<string> files = pkts("other");
    ASSERT_EQ(files.size(), 1u) << dump();
    const string p = sb.read_file("other/" + files[0]);
    EXPECT_EQ(p.substr(26, 8), "given\0\0\0"s);
    EXPECT_EQ(p.substr(4, 6), le16(2024) + le16(2) + le16(2));
    EXPECT_EQ(p.substr(16, 4), le16(0) + le16(2));           // baud 0, type 2
    // The same word, 1, is stored twice: with its bytes swapped here and in plain order at offset
    // 44.
    EXPECT_EQ(p.substr(40, 2), le16(0x0100));
    EXPECT_EQ(p.substr(44, 2), le16(0x0001));
    EXPECT_EQ(p.substr(25, 1), "\x09");
}

TEST_F(PktArea, ArgumentCountsAreFatal) {
    config();
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"ReadPkt(1)", "perl_ReadPkt() argument count"},
        {"KillPkt(1)", "perl_KillPkt() argument count"},
        {"GetPktHdr(1)", "perl_GetPktHdr() argument count"},
        {"SetFboxPath(1, 2)", "perl_SetFboxPath() argument count"},
        {"CopyPkt()", "perl_CopyPkt() argument count (need 1, exist 0)"},
        {"MovePkt(1, 2)", "perl_MovePkt() argument count (need 1, exist 2)"},
        {"SetPktHdr()", "perl_SetPktHdr() argument count (need 1, exist 0"},
    };
    // Each case needs its own run because the bad call ends the program. run_script() is not used,
    // since it expects exit code 0 and these runs must return 1.
    for (const Case& c : cases) {
        sb.write_script("t.pl", string("sub t { ") + c.call + "; }\n1;\n");
        RunResult r = sb.run({"t"});
        EXPECT_EQ(r.exit_code, 1) << c.call;
        EXPECT_NE(sb.log().find(c.message), string::npos) << c.call << dump();
    }
}

}  // namespace
}  // namespace qordep::test
