// Line positions in echomail: the AREA: line is never a body line, wherever
// the reader of its area puts it. Squish and JAM bases keep the kludges apart
// from the text and read them back in front of it, so that the AREA: line
// follows them; AddLine, DeleteLine, AddHeader and the -l and -h message
// arguments must still count from the line after it, in every kind.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

struct Kind {
    const char* name;
    const char* tag;   // the echo and the area it is tossed into
    const char* area;  // its configuration line (relative paths below the home)
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    {"jam", "JAM.ECHO", "JAMAREA areas/jam JAM.ECHO echomail\n"},
    {"squish", "SQ.ECHO", "SQUISHAREA areas/sq SQ.ECHO echomail\n"},
    {"msg", "MSG.ECHO", "FIDOAREA areas/msg MSG.ECHO echomail\n"},
    {"packet", "PKT.ECHO", ""},  // read where it arrived
};

// An echomail of the echo `tag` with head kludges, two body lines, a tear
// and an Origin line, SEEN-BY and PATH, in a packet from 2:5020/2.
string inbound_packet(const string& tag) {
    const string text = "AREA:" + tag +
                        "\r\x01MSGID: 2:5020/2 1a2b3c4d\r\x01PID: Other 1.0\r"
                        "Body line one.\rBody line two.\r--- \r * Origin: o (2:5020/2)\r"
                        "SEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r";
    const string msg = packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "All",
                                   .from = "Jane Echo", .subject = "Hi", .text = text});
    return packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}}), {msg});
}

class EchoLinePositions : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const Kind& k = GetParam();
        for (const char* d : {"in", "areas", "tpl"}) sb.make_dir(d);
        sb.make_dir("areas/msg");
        sb.write_config(minimal_config(string("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                              "TOUCHECHOMAIL NO\nTEMPLATEPATH tpl\n"
                                              "PKTAREA ") +
                                       sb.home() + "in IN echomail\nPKTAREA " + sb.home() +
                                       "out OUT echomail\n" + k.area));
        sb.make_dir("out");
        sb.write_file("tpl/hdr.tpl", "Template line\n");
        sb.write_file("in/0000000a.pkt", inbound_packet(k.tag));
        tag = string(k.area).empty() ? "IN" : k.tag;
        if (tag == "IN") return;
        sb.write_script("toss.pl",
                        "sub toss { Scan('IN'); while (ReadMsg()) { Move(GetEchoName()) } }\n");
        RunResult r = sb.run({"toss"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    }

    // Runs `calls` on the first message of the area (written back at the
    // end of the run), then reads it again: its text lines, kludges left out.
    vector<string> edit(const string& calls) {
        sb.write_script("ed.pl", "sub ed { Scan('" + tag + "'); ReadMsg(); " + calls + " }\n");
        sb.write_script("show.pl", "sub show { Scan('" + tag + "'); while (ReadMsg()) {"
                                   " Log(0, 'TEXT ' . join('|', GetText())) } }\n");
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"ed", "show"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        vector<string> shown;
        for (const string& line : sb.log_lines())
            if (line.rfind("TEXT ", 0) == 0) shown.push_back(line.substr(5));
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

    vector<string> with_body(const vector<string>& body) const {
        vector<string> lines = {"AREA:" + string(GetParam().tag)};
        lines.insert(lines.end(), body.begin(), body.end());
        lines.push_back("--- ");
        lines.push_back(" * Origin: o (2:5020/2)");
        return lines;
    }

    Sandbox sb;
    string tag;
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
    sb.write_script("on.pl", "sub on { Scan('" + tag + "'); ReadMsg(); Move('OUT') }\n");
    RunResult r = sb.run({"on"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    const vector<string> names = sb.list_dir("out");
    ASSERT_EQ(1u, names.size());
    const string pkt = sb.read_file("out/" + names[0]);
    // The subject's end, then the AREA: line, then the kludges.
    const string area = "AREA:" + string(GetParam().tag) + "\r";
    EXPECT_NE(string::npos, pkt.find(string("Hi\0", 3) + area + "\x01")) << pkt;
    EXPECT_EQ(string::npos, pkt.find("\r" + area)) << pkt;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EchoLinePositions, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
