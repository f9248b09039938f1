// The demo of `make demo`: examples/run-demo.sh run on the built binary in a
// kept scratch home, and what its mail run left there.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

bool ends_with(const string& s, const string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_PEERS("python3", "zip", "unzip");
        const string out = sb.root() + "demo.out";
        const string cmd = "cd '" + sb.root() + "' && env -u QORDEP DEMO_KEEP='" +
                           sb.path("demo") + "' bash '" QORDEP_SOURCE_DIR
                           "/examples/run-demo.sh' '" QORDEP_BINARY "' >'" + out + "' 2>&1";
        const int status = std::system(cmd.c_str());
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        output = sb.read_file(out);
    }
    string file(const string& name) const { return sb.read_file("demo/" + name); }
    // The log lines of both runs without their times.
    vector<string> log() const {
        vector<string> v;
        for (const string& l : split_lines(file("qordep.log"))) v.push_back(strip_time(l));
        return v;
    }
    string dump() const { return "\noutput:\n" + output; }

    Sandbox sb;
    int exit_code = -1;
    string output;
};

TEST_F(Demo, RunsCleanlyAndShowsEverySection) {
    EXPECT_EQ(exit_code, 0) << dump();
    for (const char* part : {"== exit code: 0\n", "== qordep.log:\n", "== area netmail:\n",
                             "== area personal:\n", "== area DEMO.ECHO:\n", "== area OUT:\n",
                             "== outbound tree:\n", "== flow file outbound/139c0064.flo"})
        EXPECT_NE(output.find(part), string::npos) << part << dump();
    // Two runs of qordep, each ended normally.
    EXPECT_EQ(count_containing(log(), "Runtime: "), 2) << dump();
    EXPECT_EQ(count_containing(log(), "PERL: "), 0) << dump();
    // ExpandMacro without a message in memory: the run's values, no error.
    EXPECT_EQ(count_equal(log(), "demo: qordep 1.02/lnx 13-11-01 at 2:5020/9999"), 1) << dump();
    EXPECT_EQ(count_containing(log(), "macro not yet implemented"), 0) << dump();
}

TEST_F(Demo, EchomailIsTossedIntoTheJamAreaAndLeftAlone) {
    for (const char* ext : {".jhr", ".jdt", ".jdx"})
        EXPECT_TRUE(sb.exists(string("demo/echo/demo") + ext)) << ext << dump();
    const string text = file("echo/demo.jdt");
    EXPECT_NE(text.find("Welcome to DEMO.ECHO"), string::npos) << dump();
    EXPECT_NE(text.find("Thanks, Jane."), string::npos) << dump();
    // Read back through the script functions, in the order tossed.
    const size_t area = output.find("== area DEMO.ECHO:\n");
    const size_t first = output.find("from 'Jane Echo' (2:5020/2) to 'All'", area);
    const size_t second = output.find("from 'Joe Echo' (2:5020/2) to 'Jane Echo'", area);
    ASSERT_NE(area, string::npos) << dump();
    EXPECT_NE(first, string::npos) << dump();
    EXPECT_NE(second, string::npos) << dump();
    EXPECT_LT(first, second) << dump();
    // Reading echomail with TOUCHECHOMAIL NO changes nothing in the base.
    EXPECT_EQ(count_containing(log(), "updated in DEMO.ECHO"), 0) << dump();
    EXPECT_EQ(file("echo/demo.jhr").find("Via "), string::npos) << dump();
    // The inbound packet was emptied and removed.
    for (const string& n : sb.list_dir("demo/inbound")) EXPECT_EQ(n, ".keep") << dump();
}

TEST_F(Demo, TransitNetmailLeavesAsAPacketAndArcmailForTheUplink) {
    // 2:5020/100 is net 0x139c, node 0x0064.
    const string packet = file("outbound/139c0064.out");
    ASSERT_FALSE(packet.empty()) << dump();
    EXPECT_EQ(packet.substr(2, 2), string("\x64\x00", 2));  // destination node of the header
    EXPECT_NE(packet.find(string("Ivan Far\0Ann Sender\0Passing through\0", 36)), string::npos);
    EXPECT_TRUE(ends_with(packet, string("\0\0", 2)));
    EXPECT_TRUE(sb.list_dir("demo/outbound.qdx").empty()) << dump();

    // One bundle, listed once in the flow file, holding the sysop's reply.
    string bundle;
    for (const string& n : sb.list_dir("demo/outbound"))
        if (n != ".keep" && !ends_with(n, ".out") && !ends_with(n, ".flo")) bundle = n;
    ASSERT_FALSE(bundle.empty()) << dump();
    EXPECT_EQ(file("outbound/139c0064.flo"), "#" + sb.path("demo/outbound/") + bundle + "\r\n");
    EXPECT_EQ(file("outbound/" + bundle).substr(0, 4), "PK\x03\x04");
    for (const string& n : sb.list_dir("demo/outpkt")) EXPECT_EQ(n, ".keep") << dump();
    EXPECT_NE(output.find("== bundle outbound/" + bundle + " holds:\n"), string::npos) << dump();
}

TEST_F(Demo, NetmailIsSortedAndTheReportWritten) {
    const vector<string> lines = log();
    EXPECT_EQ(count_containing(lines, "Moved to area PERSONAL"), 3) << dump();
    EXPECT_EQ(count_equal(lines, "   Bounced"), 1) << dump();
    EXPECT_GE(index_of(lines, "   Moved to area OUTPKT"), 0) << dump();
    // The report is the fourth message of PERSONAL.
    const string report = file("personal/4.msg");
    ASSERT_GT(report.size(), 190u) << dump();
    EXPECT_EQ(report.substr(72, 19), string("qordep mail report\0", 19));
    for (const char* line : {"  2 echomail into DEMO.ECHO\r", "3 moved to PERSONAL:\r",
                             "1 bounced:\r", "1 sent on as arcmail:\r",
                             "Outbound: packets filed and arcmail packed for 2:5020/100.\r"})
        EXPECT_NE(report.find(line), string::npos) << line << "\n" << report;
}

}  // namespace
}  // namespace qordep::test
