// Nodelists end to end: the index check at start-up, the nodelist script
// functions, the NODELIST and VERSION9 matchers and the "#" address patterns,
// and a cross-check of the look-ups with crashmail's nodelist reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/peers.h"
#include "e2e/select_fixture.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Ends each line with CR LF and the whole text with the DOS end-of-file byte 0x1A, so an empty
// list gives just that byte. Text a test appends to the result therefore lies behind the 0x1A.
string nodelist_text(const vector<string>& lines) {
    string s;
    for (const string& l : lines) s += l + "\r\n";
    return s + "\x1a";
}

// The order of the lines carries the structure: Node_1 stands before the Hub line, so its uplink
// is the host 2:240/0, while Node_101 stands after it and belongs to hub 2:240/100. Many expected
// values below depend on these lines, so a new entry changes the counts and look-ups too.
const vector<string> kLines = {
    ";A test nodelist",
    "Zone,2,Europe,Somewhere,Zone_Coord,-,300,CM",
    ",1,Zone_Node,Town,Z_Op,-,300",
    "Region,24,Germany,Berlin,R_Coord,-,300",
    "Host,240,Net_240,Berlin,Host_Op,-,300",
    ",1,Node_1,Berlin,Joe_Doe,-,300",
    "Hub,100,Hub_100,Berlin,Hub_Op,-,300",
    ",101,Node_101,Berlin,Al_Bert,-,300",
    "Down,102,Down_102,Berlin,D_Op,-,300",
};

// Both blocks read the same nodelist, through two index kinds. The tests tell them apart by the
// Down node 2:240/102, which `v9` lists and `world` does not.
const string kBlocks =
    "DATA NODELIST world\nndx nl NODELIST\n#END#\n"
    "DATA VERSION9 v9\nv9x nl NODELIST\n#END#\n";

// Each test gets a new fixture object and with it a new sandbox, so no index file is present when
// a test starts.
class NodelistRun : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("nl");
        sb.write_file("nl/NODELIST.123", nodelist_text(kLines));
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\n" + kBlocks));
    }
    // Runs a script body; each `Log(1, ...)` line of it comes back in order.
    vector<string> script(const string& body, int exit_code = 0) {
        // The body becomes the sub `t` that the run names, and the closing `1;` gives Perl the
        // true value it wants from a loaded file.
        sb.write_script("t.pl", "sub t {\n" + body + "\n}\n1;\n");
        // Emptied before each run, because a test may call this several times and must get back
        // the lines of the latest run alone.
        sb.write_file("qordep.log", "");
        last = sb.run({"t"});
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value.
        EXPECT_EQ(last.exit_code, exit_code) << last.err << "\nlog:\n" << sb.log();
        vector<string> out;
        for (const string& l : sb.log_lines())
            if (l.rfind("> ", 0) == 0) out.push_back(l.substr(2));
        return out;
    }
    Sandbox sb;
    RunResult last;
};

TEST_F(NodelistRun, IndexesAreBuiltOnceAndRebuiltWhenTheNodelistChanges) {
    // The configuration is read only when a script is named.
    sb.write_script("e.pl", "sub e {}\n1;\n");
    // With no index files yet, the first start has to build both kinds.
    RunResult r = sb.run({"e"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("rebuilding nodelist indexes\n"), string::npos) << r.out;
    // The Zone, Region, Host and Hub lines count once each. The three lines with an empty keyword
    // (1, 1 and 101) are the nodes, and the Down entry is counted apart from them.
    EXPECT_NE(r.out.find("NODELIST.123:\n         found 1 zones, 1 regions, 1 hosts, 1 hubs, 3 nodes\n"
                         "         Pvt:0 Hold:0 Down:1\n"),
              string::npos)
        << r.out;
    EXPECT_NE(r.out.find("4 nets, 10 nodes       \n"), string::npos) << r.out;
    EXPECT_NE(r.out.find("end of argument parsing\n"), string::npos);
    for (const char* f : {"nl/nodeidx.ndx", "nl/nodeinc.ndx", "nl/ver9idx.v9x", "nl/ver9inc.v9x"})
        EXPECT_TRUE(sb.exists(f)) << f;

    // The same nodelist again: both indexes are checked and found current, and neither of the two
    // rebuild messages may appear.
    r = sb.run({"e"});
    EXPECT_NE(r.out.find("checking nodelist indexes...  done\n"), string::npos) << r.out;
    EXPECT_NE(r.out.find("checking v9 nodelist indexes...  done\n"), string::npos) << r.out;
    EXPECT_EQ(r.out.find("rebuilding"), string::npos) << r.out;
    EXPECT_EQ(r.out.find("compiling"), string::npos) << r.out;

    // One more line makes the file differ from the one the indexes were built from. Both kinds
    // must notice: "rebuilding" is the message looked for from one, "compiling" from the other.
    sb.write_file("nl/NODELIST.123", nodelist_text(kLines) + ",103,New,x,y\r\n");
    r = sb.run({"e"});
    EXPECT_NE(r.out.find("rebuilding nodelist indexes\n"), string::npos) << r.out;
    EXPECT_NE(r.out.find("compiling:`"), string::npos) << r.out;
}

TEST_F(NodelistRun, ConfigurationErrorsStopTheStart) {
    // No file in nl matches the template POINTS, so the start ends with exit code 1 and the reason
    // goes to stderr.
    sb.write_config(minimal_config("LOGFILE qordep.log\nDATA NODELIST w\nndx nl POINTS\n#END#\n"));
    sb.write_script("e.pl", "sub e {}\n1;\n");
    RunResult r = sb.run({"e"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(" nodelist file(s) template not found: `POINTS'\n"), string::npos) << r.err;
}

TEST_F(NodelistRun, GetUplinkAndGetNodelistRecord) {
    // Each Log call here has its answer at the same position in `want` below, so a call and its
    // expected line must be added or moved together.
    const vector<string> got = script(
        "Log(1, '> ' . GetUplink('2:240/101'));\n"
        "Log(1, '> ' . GetUplink(' 2:240/1.7 '));\n"
        "Log(1, '> ' . GetUplink('2:240/102'));\n"  // Down: only the v9 block lists it
        "Log(1, '> ' . (defined GetUplink('2:999/1') ? 'def' : 'undef'));\n"
        "Log(1, '> ' . join('|', GetNodelistRecord(0, '2:240/101')));\n"
        "Log(1, '> ' . join('|', GetNodelistRecord(4, '2:240/101')));\n"
        "Log(1, '> ' . join('|', GetNodelistRecord(3, '2:240/100', 'WORLD')));\n"
        "Log(1, '> ' . join('|', GetNodelistRecord(-5, '2:240/1')));\n"
        "Log(1, '> ' . join('|', GetNodelistRecord(20, '2:240/1')));\n"
        "my @r = GetNodelistRecord(3, '2:240/102'); Log(1, '> n=' . scalar(@r));\n"
        "@r = GetNodelistRecord(0, '2:240/0'); Log(1, '> n=' . scalar(@r));\n"
        "@r = GetNodelistRecord(0, '2:240/101', 'nosuch'); Log(1, '> n=' . scalar(@r));\n"
        "Log(1, '> ' . join('|', GetNodelistBlock()));\n"
        "Log(1, '> ' . join('|', GetNodelistBlock('v9')));\n"
        "Log(1, '> ' . (defined GetNodelistBlock('none') ? 'def' : 'undef'));\n");
    const string nl = sb.path("nl/");
    // The first argument of GetNodelistRecord limits the number of pieces. Limit 4 turns the line
    // of node 101 into 101, Node 101, Berlin and the unsplit rest "Al_Bert,-,300". Underscores
    // become blanks in the split fields but stay in the rest. An empty keyword is dropped, whereas
    // "Hub" is kept as a piece. Limit 0 returns the raw line, -5 the line as one piece without its
    // leading comma, and 20 splits every field.
    const vector<string> want = {
        "2:240/100",
        "2:240/0",
        "2:240/100",
        "undef",
        ",101,Node_101,Berlin,Al_Bert,-,300",
        "101|Node 101|Berlin|Al_Bert,-,300",
        "Hub|100|Hub_100,Berlin,Hub_Op,-,300",
        "1,Node_1,Berlin,Joe_Doe,-,300",
        "1|Node 1|Berlin|Joe Doe|-|300",
        "n=0",
        "n=0",
        "n=0",
        "ndx 0 0 " + nl + " NODELIST.123|v9x 65535 65535 " + nl + " NODELIST.123",
        "v9x 65535 65535 " + nl + " NODELIST.123",
        "undef",
    };
    EXPECT_EQ(got, want) << sb.log();
}

TEST_F(NodelistRun, ActiveNodelistSwitchesBlocksForEveryLookUp) {
    // With v9 off, node 102 has no uplink, but 101 still finds hub 100 through `world`. With v9
    // alone, 102 is found again, yet GetNodelistRecord returns nothing until '+world' brings that
    // block back. The unknown name in the last call is fatal, so five lines come back and the exit
    // code is 1.
    const vector<string> got = script(
        "ActiveNodelist('-v9');\n"
        "Log(1, '> ' . (GetUplink('2:240/102') // 'undef'));\n"
        "Log(1, '> ' . GetUplink('2:240/101'));\n"
        "ActiveNodelist('v9');\n"  // a plain word: every other block off
        "Log(1, '> ' . (GetUplink('2:240/102') // 'undef'));\n"
        "my @r = GetNodelistRecord(0, '2:240/101'); Log(1, '> n=' . scalar(@r));\n"
        "ActiveNodelist('+world');\n"
        "@r = GetNodelistRecord(0, '2:240/101'); Log(1, '> n=' . scalar(@r));\n"
        "ActiveNodelist('+world nosuch');\n"
        "Log(1, '> not reached');\n",
        1);
    EXPECT_EQ(got, (vector<string>{"undef", "2:240/100", "2:240/100", "n=0", "n=1"}));
    EXPECT_EQ(count_equal(sb.log_lines(),
                          "PERL: perl_ActiveNodelist() nodelist or v9 block undefined : `nosuch'"),
              1)
        << sb.log();
}

TEST_F(NodelistRun, ArgumentErrorsAreFatal) {
    struct Case {
        string call, message;
    };
    // The messages are compared as whole log lines, so the spelling, the brackets and the blanks
    // must stay just as the program logs them.
    const vector<Case> cases = {
        {"GetUplink('2:240')", "perl_GetUplink incorrect address : `2:240'"},
        {"GetUplink()", "perl_GetUplink argument count (need 1, exist 0)"},
        {"GetNodelistRecord(1)", "perl_GetNodelistRecord() argument count"},
        {"GetNodelistRecord(1, 'x')", "perl_GetNodelistRecord() incorrect address : `x'"},
        {"GetNodelistBlock(1, 2)", "perl_GetNedelistBlock() argument count"},
        {"NdlReBuild(1, 2)", "perl_NdlReBuild() argument count"},
        {"ActiveNodelist('  ')", "perl_ActiveNodelist() syntax `'"},
    };
    for (const Case& c : cases) {
        // The Log call behind the faulty one proves that the script stops there: its text must not
        // reach the log. script() itself checks the exit code 1.
        script(c.call + ";\nLog(1, '> went on');", 1);
        EXPECT_EQ(count_equal(sb.log_lines(), "PERL: " + c.message), 1) << c.call << "\n" << sb.log();
        EXPECT_EQ(count_containing(sb.log_lines(), "went on"), 0);
    }
}

TEST_F(NodelistRun, NdlReBuildRebuildsOnRequest) {
    sb.write_script("e.pl", "sub e {}\n1;\n");
    ASSERT_EQ(sb.run({"e"}).exit_code, 0);
    // The script changes the nodelist; the look-ups see the new node only
    // after the rebuild.
    vector<string> lines = kLines;
    // A new net with one node, so that its uplink, 2:250/0, cannot come from an old index.
    lines.push_back("Host,250,Net_250,x,y");
    lines.push_back(",3,New_Node,x,y");
    sb.write_file("nl/next.txt", nodelist_text(lines));
    // The new nodelist is moved into place from inside the script. Had it been there before the
    // run, the index check at start-up would have rebuilt the indexes and the test would show
    // nothing about NdlReBuild.
    const vector<string> got = script(
        "rename('" + sb.path("nl/next.txt") + "', '" + sb.path("nl/NODELIST.123") + "') or die;\n"
        "NdlReBuild('nosuch');\n"
        "Log(1, '> ' . (GetUplink('2:250/3') // 'undef'));\n"
        "NdlReBuild('v9');\n"
        "Log(1, '> ' . (GetUplink('2:250/3') // 'undef'));\n"
        "ActiveNodelist('world');\n"
        "my @r = GetNodelistRecord(2, '2:250/3'); Log(1, '> n=' . scalar(@r));\n"
        "NdlReBuild();\n"
        "Log(1, '> ' . join('|', GetNodelistRecord(2, '2:250/3')));\n");
    // An unknown block name rebuilds nothing, hence "undef". After 'v9' the uplink is known, but
    // `world` still has its old index and gives no record until NdlReBuild runs without an
    // argument.
    EXPECT_EQ(got, (vector<string>{"undef", "2:250/0", "n=0", "3|New_Node,x,y"})) << sb.log();
    // Three calls, three lines. script() emptied the log first, so nothing from the run that built
    // the indexes is counted.
    EXPECT_EQ(count_equal(sb.log_lines(), "rebuilding nodelist indexes"), 3) << sb.log();
}

TEST_F(NodelistRun, DamagedIndexFilesNeverCrash) {
    sb.write_script("e.pl", "sub e {}\n1;\n");
    ASSERT_EQ(sb.run({"e"}).exit_code, 0);
    const string v9 = sb.read_file("nl/ver9idx.v9x");
    const string idx = sb.read_file("nl/nodeidx.ndx");
    // Counts that do not fit the file, and index records pointing nowhere.
    string bad_v9 = v9;
    // Overwrites four bytes in place, so the file keeps its length and just the stored number is
    // wrong.
    bad_v9.replace(8, 4, string("\x56\x55\x55\x15", 4));
    sb.write_file("nl/ver9idx.v9x", bad_v9);
    string bad_idx = idx;
    // Sets the second half of each 8-byte record to 0x7FFFFFFF, stored low byte first, which is
    // far behind the end of the nodelist. The loop condition leaves a shorter remainder at the end
    // alone.
    for (std::size_t p = 0; p + 8 <= bad_idx.size(); p += 8) bad_idx.replace(p + 4, 4, "\xff\xff\xff\x7f");
    sb.write_file("nl/nodeidx.ndx", bad_idx);
    const vector<string> got = script(
        "Log(1, '> ' . (GetUplink('2:240/101') // 'undef'));\n"
        "my @r = GetNodelistRecord(0, '2:240/101'); Log(1, '> n=' . scalar(@r));\n");
    // The damage must look like "not listed" to the script, and script() also checks that the run
    // still ends with exit code 0.
    EXPECT_EQ(got, (vector<string>{"undef", "n=0"}));
    EXPECT_EQ(count_equal(sb.log_lines(), "is_v9_listed: error opening v9 nodelist:`" +
                                              sb.path("nl/ver9idx.v9x") + "'"),
              1)
        << sb.log();
}

// The matchers: a message from 2:240/101 to our 2:5020/1.
class NodelistSelect : public SelectTest {
protected:
    void SetUp() override {
        sb.make_dir("nl");
        sb.write_file("nl/NODELIST.123", nodelist_text(kLines));
        configure(kBlocks);
    }
    // Sets the sender alone; the rest of the message keeps the defaults of StoredMsg.
    void from(NetAddr a) {
        StoredMsg m;
        m.orig = a;
        put_message(m);
    }
};

TEST_F(NodelistSelect, BlocksAndNodelistPatterns) {
    from({2, 240, 101, 0});
    // The last column is the expected result of the call. SelectTo fails for `world` because our
    // own 2:5020/1 is not in this nodelist, and '!V9' shows both the negation and that block names
    // ignore case. Node 101 matches "100.#" through its hub, but not "1.#".
    expect_cases({
        {"SelectFrom", "world", 1},
        {"SelectTo", "world", 0},
        {"SelectFrom", "v9", 1},
        {"SelectFrom", "!V9", 0},
        {"SelectFrom", "@ADDRESS 2:240/100.#", 1},  // listed under hub 100
        {"SelectFrom", "@ADDRESS *:*/100.#", 1},
        {"SelectFrom", "@ADDRESS 2:240/1.#", 0},
        {"SelectFrom", "@ADDRESS 2:240/#", 0},  // net 240 is no region's own net
        {"SelectFrom", "@ADDRESS 2:#/*", 0},
    });
}

TEST_F(NodelistSelect, DownNodesAndOwnNets) {
    from({2, 240, 102, 0});
    expect_cases({{"SelectFrom", "world", 0}, {"SelectFrom", "v9", 1}});
    from({2, 24, 0, 0});
    expect_cases({{"SelectFrom", "@ADDRESS 2:24/#", 1}, {"SelectFrom", "@ADDRESS 2:#/*", 0}});
    from({2, 2, 1, 0});
    expect_cases({{"SelectFrom", "@ADDRESS 2:#/*", 1}, {"SelectFrom", "@ADDRESS *:2/#", 1},
                  {"SelectFrom", "world", 1}});
}

// crashmail's reader of the same nodelist agrees on listing and hub.
TEST(NodelistInterop, LookUpsAgreeWithCrashgetnode) {
    NEED_PEERS("crashgetnode");
    Sandbox sb;
    sb.make_dir("nl");
    sb.write_file("nl/NODELIST.123", nodelist_text(kLines));
    sb.write_file("nl/cmnodelist.prefs", "NODELIST\n");
    // No VERSION9 block here: it would give the Down node 2:240/102 the uplink 2:240/100, and the
    // comparison expects both programs to treat that node alike.
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                   "DATA NODELIST world\nndx nl NODELIST\n#END#\n"));
    const string dir = sb.path("nl");
    // crashlist has to run first, as it prepares the directory that crashgetnode is then asked
    // about.
    ASSERT_EQ(std::system(("crashlist " + dir + " >/dev/null 2>&1").c_str()), 0);
    // A node under the hub, the hub, a node before the hub, the Down node, a number that is not
    // listed, the region and a node in the zone's own net.
    const vector<string> addrs = {"2:240/101", "2:240/100", "2:240/1", "2:240/102",
                                  "2:240/5",   "2:24/0",    "2:2/1"};
    string body;
    for (const string& a : addrs)
        body += "Log(1, '> " + a + " ' . (GetUplink('" + a + "') // 'none'));\n";
    sb.write_script("t.pl", "sub t {\n" + body + "}\n1;\n");
    RunResult r = sb.run({"t"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    vector<string> ours;
    for (const string& l : sb.log_lines())
        if (l.rfind("> ", 0) == 0) ours.push_back(l.substr(2));
    vector<string> theirs;
    for (const string& a : addrs) {
        const string cmd = "crashgetnode " + a + " " + dir + " 2>&1";
        string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        const auto at = out.find(", Hub ");
        // An answer without a region or a hub counts as "none", the word our script logs for an
        // undefined uplink. A command that could not be started leaves `out` empty and ends here
        // as well.
        if (out.find("Region ") == string::npos || at == string::npos) {
            theirs.push_back(a + " none");
            continue;
        }
        // The number starts 6 characters on, behind ", Hub ", and ends at the line break. With
        // "100" for 2:240/101, the next line builds "2:240/101 2:240/100", the same form as our
        // log line.
        const string hub = out.substr(at + 6, out.find('\n', at) - at - 6);
        theirs.push_back(a + " " + a.substr(0, a.find('/') + 1) + hub);
    }
    EXPECT_EQ(ours, theirs) << sb.log();
}

}  // namespace
}  // namespace qordep::test
