// Line positions in echomail: the AREA: line is never a body line, wherever
// the reader of its area puts it. Squish and JAM bases keep the kludges apart
// from the text and read them back in front of it, so that the AREA: line
// follows them; AddLine, DeleteLine, AddHeader and the -l and -h message
// arguments must still count from the line after it, in every kind. Lines
// inserted at line 0 go before everything, but never before the AREA: line
// of echomail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/crashmail_prefs.h"
#include "e2e/harness.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

struct Kind {
    const char* name;
    const char* tag;   // the echo and the area it is tossed into
    const char* area;  // its configuration line (relative paths below the home)
    const char* net_tag;   // a netmail area of the kind
    const char* net_area;  // and its configuration line
    // The file that holds the first message's text, or the directory whose
    // files hold it (a changed packet message goes into a new packet).
    const char* stored;
    const char* net_stored;  // the same for the netmail
    bool kludges_in_text;  // the stored text holds the head kludges
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    {"jam", "JAM.ECHO", "JAMAREA areas/jam JAM.ECHO echomail\n", "JAM.NET",
     "JAMAREA areas/jnet JAM.NET\n", "areas/jam.jdt", "areas/jnet.jdt", false},
    {"squish", "SQ.ECHO", "SQUISHAREA areas/sq SQ.ECHO echomail\n", "SQ.NET",
     "SQUISHAREA areas/sqnet SQ.NET\n", "areas/sq.sqd", "areas/sqnet.sqd", false},
    {"msg", "MSG.ECHO", "FIDOAREA areas/msg MSG.ECHO echomail\n", "MSG.NET",
     "FIDOAREA areas/msgnet MSG.NET\n", "areas/msg/1.msg", "areas/msgnet/1.msg", true},
    // read where it arrived
    {"packet", "PKT.ECHO", "", "", "", "in/", "in/", true},
};

// An echomail of the echo `tag` with head kludges, two body lines, a tear
// and an Origin line, SEEN-BY and PATH, in a packet from 2:5020/2; or a
// netmail with the same head kludges behind an INTL line, and the body.
string inbound_packet(const string& tag, bool netmail) {
    const string kludges = "\x01MSGID: 2:5020/2 1a2b3c4d\r\x01PID: Other 1.0\r";
    const string body = "Body line one.\rBody line two.\r";
    const string text =
        netmail ? "\x01INTL 2:5020/1 2:5020/2\r" + kludges + body
                : "AREA:" + tag + "\r" + kludges + body +
                      "--- \r * Origin: o (2:5020/2)\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r";
    const string msg = packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "All",
                                   .from = "Jane Echo", .subject = "Hi", .text = text});
    return packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}}), {msg});
}

// A home whose first message of the area `tag` came in a packet: tossed into
// the area of the kind by Move, or read where it arrived.
class EchoHome {
public:
    EchoHome(const Kind& kind, bool netmail) : kind_(kind), netmail_(netmail) {}

    // Writes the home and tosses the packet; a failure is a fatal failure of
    // the test.
    void toss() {
        for (const char* d : {"in", "areas", "tpl", "out"}) sb.make_dir(d);
        for (const char* d : {"areas/msg", "areas/msgnet"}) sb.make_dir(d);
        sb.write_config(minimal_config(string("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                              "TOUCHECHOMAIL NO\nTEMPLATEPATH tpl\n"
                                              "PKTAREA ") +
                                       sb.home() + "in IN echomail\nPKTAREA " + sb.home() +
                                       "out OUT echomail\n" + kind_.area + kind_.net_area));
        sb.write_file("tpl/hdr.tpl", "Template line\n");
        sb.write_file("in/0000000a.pkt", inbound_packet(kind_.tag, netmail_));
        tag = string(kind_.area).empty() ? "IN" : netmail_ ? kind_.net_tag : kind_.tag;
        if (tag == "IN") return;
        sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move('" + tag +
                                       "') } }\n");
        RunResult r = sb.run({"toss"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    }

    // Runs `calls` on the first message of the area (written back at the
    // end of the run), then reads it again: its text lines, kludges left out.
    vector<string> edit(const string& calls) {
        sb.write_script("ed.pl", "sub ed { Scan('" + tag + "'); ReadMsg(); " + calls + " }\n");
        sb.write_script("show.pl", "sub show { Scan('" + tag + "'); while (ReadMsg()) {"
                                   " my $e = GetEchoName(); Log(0, 'ECHO ' . ($e // 'none'));"
                                   " Log(0, 'TEXT ' . join('|', GetText())) } }\n");
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"ed", "show"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        vector<string> shown;
        echo_name.clear();
        for (const string& line : sb.log_lines()) {
            if (line.rfind("TEXT ", 0) == 0) shown.push_back(line.substr(5));
            if (line.rfind("ECHO ", 0) == 0) echo_name = line.substr(5);
        }
        EXPECT_EQ(1u, shown.size()) << sb.log();
        if (shown.empty()) return {};
        vector<string> lines;
        for (std::size_t at = 0;;) {
            const std::size_t bar = shown[0].find('|', at);
            lines.push_back(shown[0].substr(at, bar - at));
            if (bar == string::npos) break;
            at = bar + 1;
        }
        return lines;
    }

    // Moves the first message of the area into the packet area OUT and
    // gives that packet's bytes.
    string move_out() {
        sb.write_script("on.pl", "sub on { Scan('" + tag + "'); ReadMsg(); Move('OUT') }\n");
        RunResult r = sb.run({"on"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        const vector<string> names = sb.list_dir("out");
        EXPECT_EQ(1u, names.size());
        return names.empty() ? string() : sb.read_file("out/" + names[0]);
    }

    // The bytes of a file, or of all the files of a directory ending in "/".
    string stored(const string& name) const {
        if (name.empty() || name.back() != '/') return sb.read_file(name);
        string all;
        for (const string& f : sb.list_dir(name)) all += sb.read_file(name + f);
        return all;
    }

    Sandbox sb;
    string tag;
    string echo_name;  // what GetEchoName gave at the last edit's read

private:
    const Kind& kind_;
    bool netmail_;
};

class EchoLinePositions : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { home.toss(); }

    vector<string> edit(const string& calls) { return home.edit(calls); }

    vector<string> with_body(const vector<string>& body) const {
        vector<string> lines = {"AREA:" + string(GetParam().tag)};
        lines.insert(lines.end(), body.begin(), body.end());
        lines.push_back("--- ");
        lines.push_back(" * Origin: o (2:5020/2)");
        return lines;
    }

    EchoHome home{GetParam(), false};
    Sandbox& sb = home.sb;
    string& tag = home.tag;
};

TEST_P(EchoLinePositions, TheAreaLineIsNoBodyLine) {
    const string added = "Inserted first body line by script";
    EXPECT_EQ(with_body({added, "Body line one.", "Body line two."}), edit("AddLine('" + added + "');"));
    if (string(GetParam().name) == "jam") {
        // Stored as read: the AREA: line first, the new line right after it.
        const string jdt = sb.read_file("areas/jam.jdt");
        EXPECT_NE(string::npos, jdt.find("AREA:JAM.ECHO\r" + added + "\rBody line one.\r")) << jdt;
        EXPECT_EQ(string::npos, jdt.find(added + "\rAREA:")) << jdt;
    }
    if (string(GetParam().name) == "msg") {
        // The text after the 190-byte header: the AREA: line first, the
        // kludges of the packet after it, then the new line.
        const string msg = sb.read_file("areas/msg/1.msg");
        EXPECT_EQ(0, msg.compare(190, 14, "AREA:MSG.ECHO\r")) << msg;
        EXPECT_NE(string::npos, msg.find("\r" + added + "\rBody line one.\r")) << msg;
    }
    EXPECT_EQ(with_body({"Body line one.", "Body line two."}), edit("DeleteLine(1);"));
    EXPECT_EQ(with_body({"Body line two."}), edit("DeleteLine('-n 1');"));
    // A template and the lines of a message argument, counted the same way.
    EXPECT_EQ(with_body({"Template line", "Args line", "Body line two."}),
              edit("AddHeader('hdr'); ChangeMail('-l2 @Args line');"));
    EXPECT_EQ(with_body({"Template line", "Template line", "Args line", "Body line two."}),
              edit("ChangeMail('-h2 hdr');"));
    EXPECT_EQ(with_body({"Template line", "Args line", "Body line two."}),
              edit("DeleteLine(2);"));
}

// Passed on into a packet, the message is echomail to the receiver only when
// its text begins with the AREA: line, however its base stored the kludges.
TEST_P(EchoLinePositions, MovedIntoAPacketTheAreaLineComesFirst) {
    const string pkt = home.move_out();
    // The subject's end, then the AREA: line, then the kludges.
    const string area = "AREA:" + string(GetParam().tag) + "\r";
    EXPECT_NE(string::npos, pkt.find(string("Hi\0", 3) + area + "\x01")) << pkt;
    EXPECT_EQ(string::npos, pkt.find("\r" + area)) << pkt;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EchoLinePositions, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

// ---- Lines inserted at line 0 ----

// The ways of inserting at line 0 that reach the line insertion with 0.
struct AtZero {
    const char* name;
    const char* calls;  // run on the message
    const char* added;  // the line they insert
};

void PrintTo(const AtZero& z, std::ostream* os) { *os << z.name; }

const AtZero kAtZero[] = {
    {"AddLine", "AddLine('Put in at line zero', 0);", "Put in at line zero"},
    {"ChangeMail_l0", "ChangeMail('-l0 @Put in at line zero');", "Put in at line zero"},
    {"ChangeMail_h0", "ChangeMail('-h0 hdr');", "Template line"},
};

class LineZero : public ::testing::TestWithParam<std::tuple<Kind, AtZero>> {
protected:
    const Kind& kind() const { return std::get<0>(GetParam()); }
    const AtZero& at_zero() const { return std::get<1>(GetParam()); }
};

// Echomail stays echomail: its AREA: line stays first, the lines go right
// behind it, before the kludges; a base that keeps the kludges apart keeps
// them there; passed on into a packet the message begins with the AREA:
// line and crashmail tosses it into its echo.
TEST_P(LineZero, EchomailKeepsItsAreaLineFirst) {
    EchoHome home(kind(), false);
    ASSERT_NO_FATAL_FAILURE(home.toss());
    const string added = at_zero().added;
    const string area = "AREA:" + string(kind().tag) + "\r";
    EXPECT_EQ((vector<string>{"AREA:" + string(kind().tag), added, "Body line one.",
                              "Body line two.", "--- ", " * Origin: o (2:5020/2)"}),
              home.edit(at_zero().calls));
    EXPECT_EQ(kind().tag, home.echo_name) << home.sb.log();

    const string msgid = "\x01MSGID: 2:5020/2 1a2b3c4d";
    const string stored = home.stored(kind().stored);
    const string next = kind().kludges_in_text ? msgid + "\r" : string("Body line one.\r");
    EXPECT_NE(string::npos, stored.find(area + added + "\r" + next)) << stored;
    EXPECT_EQ(string::npos, stored.find(added + "\r" + area)) << stored;
    if (string(kind().name) == "msg") {
        EXPECT_EQ(0, stored.compare(190, area.size(), area));
    }
    // Squish keeps the kludges in the control information, JAM in subfields.
    if (!kind().kludges_in_text) {
        EXPECT_EQ(string::npos, stored.find(msgid + "\r")) << stored;
    }
    if (string(kind().name) == "squish") {
        EXPECT_NE(string::npos, stored.find(msgid + "\x01PID: Other 1.0")) << stored;
    }

    const string pkt = home.move_out();
    EXPECT_NE(string::npos, pkt.find(string("Hi\0", 3) + area)) << pkt;
    EXPECT_EQ(string::npos, pkt.find("\r" + area)) << pkt;

    const string missing = missing_peer({"crashmail"});
    if (!missing.empty()) {
        if (peers_required()) FAIL() << missing << " is not installed";
        return;
    }
    Sandbox& sb = home.sb;
    for (const char* d : {"cm/inb", "cm/out", "cm/tmp", "cm/pkt", "cm/echo", "cm/net", "cm/bad"})
        sb.make_dir(d);
    const string cm = sb.path("cm/");
    sb.write_file("cm/cm.prefs",
                  crashmail_prefs(sb, "AKA 2:5020/2.0\nDOMAIN \"fidonet\"\nNODE 2:5020/1.0 \"\" \"\"\n"
                                      "NETMAIL \"NETMAIL\" 2:5020/2.0 MSG \"" + cm + "net\"\n"
                                      "AREA \"BAD\" 2:5020/2.0 MSG \"" + cm + "bad\"\n"
                                      "AREA \"" + kind().tag + "\" 2:5020/2.0 MSG \"" + cm +
                                      "echo\"\nEXPORT 2:5020/1.0\n"));
    sb.write_file("cm/inb/00000001.pkt", pkt);
    const string cmd = crashmail_command(sb, "cm.prefs", "TOSS");
    ASSERT_EQ(0, std::system(cmd.c_str())) << sb.read_file("cm/stdout");
    const string log = sb.read_file("cm/cm.log");
    string tossed;
    for (const string& f : sb.list_dir("cm/echo")) tossed += sb.read_file("cm/echo/" + f);
    EXPECT_NE(string::npos, tossed.find(added + "\r")) << log;
    EXPECT_NE(string::npos, tossed.find("Body line one.\r")) << log;
    EXPECT_TRUE(sb.list_dir("cm/net").empty()) << log;
    EXPECT_TRUE(sb.list_dir("cm/bad").empty()) << log;
}

// Netmail has no AREA: line to keep first: the lines go before everything,
// as they always did.
TEST_P(LineZero, NetmailTakesTheLinesBeforeEverything) {
    EchoHome home(kind(), true);
    ASSERT_NO_FATAL_FAILURE(home.toss());
    const string added = at_zero().added;
    EXPECT_EQ((vector<string>{added, "Body line one.", "Body line two."}),
              home.edit(at_zero().calls));
    EXPECT_EQ("none", home.echo_name) << home.sb.log();
    const string stored = home.stored(kind().net_stored);
    // Where the kludges stay in the text, they follow the inserted line.
    const string first = added + "\r" + (kind().kludges_in_text ? "\x01" : "");
    if (string(kind().name) == "msg") {
        EXPECT_EQ(0, stored.compare(190, first.size(), first)) << stored;
    } else if (string(kind().name) == "packet") {
        EXPECT_NE(string::npos, stored.find(string("Hi\0", 3) + first)) << stored;
    } else {
        EXPECT_NE(string::npos, stored.find(first)) << stored;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineZero, ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kAtZero)),
    [](const ::testing::TestParamInfo<std::tuple<Kind, AtZero>>& i) {
        return string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

}  // namespace
}  // namespace qordep::test
