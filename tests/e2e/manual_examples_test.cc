// The examples of the three manual pages run as a reader would run them.
// Every example block (.EX) of qordep(1), qordep.cfg(5) and qordep-script(7)
// is taken from the page itself: the example of each script function runs
// in a home that has every area, block and file those examples name, with
// a current message; the longer examples (the synopsis's toss, the
// listing, echomail for a link, the configuration, the nodelist block)
// run in homes of their own and their results are checked; the command
// lines of qordep(1) run in copies of the example homes with qordep on
// PATH. Any other example says on the line before it why it cannot run
// (".\" example not run: ..."), and a test holds every page to that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/bytes.h"
#include "support/cut_file.h"
#include "support/msg_file.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;

const char* const kPages[] = {"qordep.1", "qordep.cfg.5", "qordep-script.7"};

bool contains(const string& hay, const string& needle) { return hay.find(needle) != string::npos; }

bool starts_with(const string& s, const string& start) { return s.rfind(start, 0) == 0; }

string replace_all(string text, const string& from, const string& to) {
    for (std::size_t at = text.find(from); at != string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A line of man(7) source as the reader sees it: the escapes of the pages
// turned into their characters, font changes dropped.
string roff_plain(const string& line) {
    static const std::map<string, string> named = {
        {"aq", "'"}, {"ga", "`"}, {"rs", "\\"}, {"dq", "\""}, {"em", "--"}};
    string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char c = line[++i];
        if (c == '(' && i + 2 < line.size()) {
            const auto it = named.find(line.substr(i + 1, 2));
            out += it == named.end() ? "\\(" + line.substr(i + 1, 2) : it->second;
            i += 2;
        } else if (c == 'f') {
            ++i;  // \fB, \fI, \fR, \fP
        } else if (c == 'e') {
            out += '\\';
        } else if (c == '-') {
            out += '-';
        } else if (c != '&' && c != 'c') {
            out += '\\';
            out += c;
        }
    }
    return out;
}

struct PageExample {
    string page, section, sub;  // the page, its .SH and .SS headings
    string note;  // what the roff comment ".\" example ..." before it says
    string text;  // the example as the reader sees it
};

// Shown for a parameter of the tests: where the example stands.
void PrintTo(const PageExample& e, std::ostream* os) { *os << e.page << " " << e.section << " " << e.sub; }

vector<PageExample> page_examples(const string& page) {
    std::ifstream in(string(QORDEP_SOURCE_DIR "/man/") + page);
    vector<PageExample> out;
    string section, sub, previous, line;
    bool inside = false;
    auto heading = [](const string& l) {
        string h = l.substr(4);
        if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
        return h;
    };
    while (std::getline(in, line)) {
        if (inside) {
            if (line == ".EE")
                inside = false;
            else
                out.back().text += roff_plain(line) + "\n";
        } else if (starts_with(line, ".SH ")) {
            section = heading(line);
            sub.clear();
        } else if (starts_with(line, ".SS ")) {
            sub = heading(line);
        } else if (line == ".EX") {
            const string mark = ".\\\" example";
            string note = starts_with(previous, mark) ? previous.substr(mark.size()) : string();
            while (!note.empty() && note.front() == ' ') note.erase(0, 1);
            out.push_back({page, section, sub, note, ""});
            inside = true;
        }
        previous = line;
    }
    return out;
}

// The script functions' sections of qordep-script.7: one a function of the
// function table (the unit tests hold the page to the table).
int function_section_count() {
    std::ifstream in(string(QORDEP_SOURCE_DIR "/man/qordep-script.7"));
    int count = 0;
    bool functions = false;
    string line;
    while (std::getline(in, line)) {
        if (starts_with(line, ".SH ")) functions = line == ".SH FUNCTIONS";
        else if (functions && starts_with(line, ".SS ")) ++count;
    }
    return count;
}

vector<PageExample> all_page_examples() {
    vector<PageExample> all;
    for (const char* page : kPages) {
        const vector<PageExample> some = page_examples(page);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// The one example of the pages whose note is `note`.
string example_text(const string& note) {
    string text;
    int found = 0;
    for (const PageExample& e : all_page_examples())
        if (e.note == note) {
            text = e.text;
            ++found;
        }
    EXPECT_EQ(found, 1) << "examples with the note \"" << note << "\"";
    return text;
}

// The examples that the tests below find by their notes.
const std::set<string> kKeyedExamples = {"synopsis", "list", "echomail configuration",
                                         "echomail", "configuration", "compress", "nodelist",
                                         "cut file"};

// Paths of an installed system, as the examples write them, for a sandbox.
string in_sandbox(const string& text, const Sandbox& sb) {
    string home = sb.home();
    home.pop_back();
    string out = replace_all(text, "/usr/local/share/doc/qordep/examples",
                             QORDEP_SOURCE_DIR "/examples");
    return replace_all(out, "/var/lib/qordep", home);
}

// Nothing went wrong in the run: no fatal error, no script that failed,
// nothing on standard error, and the run ended with its runtime line.
void expect_clean_run(const RunResult& r, const Sandbox& sb, const string& what) {
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(r.exit_code, 0) << what << r.out << r.err << sb.log();
    EXPECT_EQ(r.err, "") << what;
    EXPECT_FALSE(contains(r.out, "script execution failed")) << what << r.out;
    EXPECT_EQ(count_containing(log, "PERL: "), 0) << what << sb.log();
    EXPECT_EQ(count_containing(log, "program aborted"), 0) << what << sb.log();
    EXPECT_GE(count_containing(log, "Runtime: "), 1) << what << sb.log();
}

TEST(ManualExamples, EveryExampleIsRunByATestOrSaysWhyNot) {
    std::map<string, int> keyed;
    int functions = 0, commands = 0, not_run = 0;
    for (const PageExample& e : all_page_examples()) {
        const string where = e.page + " " + e.section + " " + e.sub;
        EXPECT_FALSE(e.text.empty()) << where;
        if (e.page == "qordep-script.7" && e.section == "FUNCTIONS") {
            EXPECT_EQ(e.note, "") << where;
            ++functions;
        } else if (starts_with(e.note, "in ")) {
            EXPECT_EQ(e.page, "qordep.1") << where;
            ++commands;
        } else if (starts_with(e.note, "not run: ") && e.note.size() > 9) {
            ++not_run;
        } else {
            EXPECT_TRUE(kKeyedExamples.count(e.note)) << where << ": no test runs this example";
            ++keyed[e.note];
        }
    }
    // One example a script function.
    EXPECT_EQ(functions, function_section_count());
    EXPECT_GT(functions, 0);
    EXPECT_GE(commands, 5);
    EXPECT_LE(not_run, 1);
    for (const string& key : kKeyedExamples) EXPECT_EQ(keyed[key], 1) << key;
}

// ---- The examples of the script functions ----

const NetAddr kUs{2, 5020, 1234, 0}, kUplink{2, 5020, 100, 0}, kFar{2, 5030, 7, 0};

const char* const kNodelist =
    ";A FidoNet Nodelist for Friday, January 1, 2027 -- Day number 001\r\n"
    "Zone,2,Europe,Moscow,Zone_Coordinator,-Unpublished-,9600,CM\r\n"
    "Region,50,Russia,Moscow,Region_Coordinator,-Unpublished-,9600,CM\r\n"
    "Host,5020,Moscow_Net,Moscow,Net_Coordinator,-Unpublished-,9600,CM\r\n"
    "Hub,100,Uplink_Hub,Moscow,Ann_Hub,-Unpublished-,9600,CM,IBN\r\n"
    ",1234,Our_Node,Moscow,Ivan_Petrov,-Unpublished-,9600,CM,IBN\r\n"
    ",2,Downlink,Moscow,Joe_Down,-Unpublished-,9600,CM\r\n"
    "Host,5030,Far_Net,Tver,Far_Coordinator,-Unpublished-,9600,CM\r\n"
    ",7,Far_Node,Tver,Ann_Sender,-Unpublished-,9600,CM\r\n";

// Every area, block, template and directory that the examples of the
// functions name.
const char* const kFunctionsHome = R"(MAINADDRESS 2:5020/1234 fidonet
DEBUG 1
TEMPLATEPATH templates
COMPRESSFILE compress.cfg
DATA SYSTEM ours
2:5020/1234 fidonet 2
#END#
DATA MACRO node
SYSOP Ivan Petrov
#END#
DATA ROUTING netmail
hold 2:5020/1234.1 2:5020/1234.1
2:5020/100 *:*/*.*
#END#
DATA ROUTING uplink
2:5020/100 *:*/*.*
#END#
DATA ADDRESSPACKER packers
2:5020/100 ZIP 512k
#END#
DATA NAME users
Sysop
#END#
DATA NAME robots
Areafix
#END#
DATA PATH inbounds
inbound
#END#
DATA NODELIST WORLD
world 2 nodelist NODELIST
#END#
DATA NODELIST REGION
region 2 nodelist REGION50.LST
#END#
FIDOAREA netmail NETMAIL ours
FIDOAREA personal PERSONAL ours
FIDOAREA archive ARCHIVE ours
FIDOAREA local LOCAL ours
PKTAREA inbound INBOUND ours
PKTAREA outpkt OUTPKT ours
PKTAREA saved SAVED ours
PKTAREA hold HOLD ours
PKTAREA boxes BOXES ours b-box
BINKAREA outbound OUT ours
BINKAREA brake BRAKE ours BrakeOutbound
BINKAREA amiga AMIGA ours Amiga4D
ECHOAREA RU.LINUX echo/ru.linux -j 2:5020/100
BADAREA BAD echo/bad -j 2:5020/100
)";

string echo_in_packet(const string& tag, const string& text) {
    return packed_msg({.orig = kUplink, .dest = kUs, .to = "All", .from = "Jane Echo",
                       .subject = "about " + tag,
                       .text = "AREA:" + tag + "\r\x01MSGID: 2:5020/100 5f3a0001\r" + text +
                               "\r--- tosser\r * Origin: The Uplink (2:5020/100)\r"
                               "SEEN-BY: 5020/100 1234\r\x01PATH: 5020/100\r"});
}

// A netmail of the sender 2:5030/7 for `to`, as a *.MSG file.
string netmail_for(NetAddr to, const string& to_name) {
    const string intl = "\x01INTL " + std::to_string(to.zone) + ":" + std::to_string(to.net) + "/" +
                        std::to_string(to.node) + " 2:5030/7\r";
    return msg_file("Ann Sender", to_name, "meeting", to, kFar, 0x1,
                    intl + "\x01MSGID: 2:5030/7 5f3a0010\r\x01PID: other 1.0\r"
                           "Hello from Moscow.\rPlease unsubscribe me.\r--- other 1.0\r"
                           " * Origin: The Far Node (2:5030/7)\r");
}

void make_functions_home(Sandbox& sb, const string& netmail) {
    sb.write_config(kFunctionsHome);
    sb.write_file("night.cfg", kFunctionsHome);
    sb.write_file("compress.cfg", example_text("compress"));
    sb.write_file("templates/away.tpl", "Hello %%FROMNAME%%,\r\nI am away.\r\n");
    sb.write_file("templates/forward.tpl", "[forwarded by %%SYSOP%%]\r\n");
    sb.write_file("nodelist/NODELIST.001", kNodelist);
    sb.write_file("nodelist/REGION50.LST", string(kNodelist).substr(string(kNodelist).find("Region")));
    for (const char* d : {"personal", "archive", "local", "outpkt", "saved", "hold", "boxes",
                          "outbound", "brake", "amiga", "echo", "mail/temp"})
        sb.make_dir(d);
    sb.write_file("netmail/1.msg", netmail);
    sb.write_file("inbound/5f3a0001.pkt",
                  packet(packet_header({.orig = kUplink, .dest = kUs}),
                         {echo_in_packet("RU.LINUX", "Linux news"),
                          packed_msg({.orig = kUplink, .dest = kUs, .attr = 1, .to = "Ivan Petrov",
                                      .from = "Joe Uplink", .subject = "hi",
                                      .text = "\x01INTL 2:5020/1234 2:5020/100\rHello\r"})}));
}

// The example inside a sub of its own, with the netmail area selected and
// its first message read, in a loop that runs once (for `next`).
string function_script(const string& example) {
    string body;
    std::istringstream lines(example);
    for (string l; std::getline(lines, l);) body += "        " + l + "\n";
    return "sub example {\n    Scan('NETMAIL');\n    ReadMsg();\n    for my $once (1) {\n" + body +
           "    }\n}\n1;\n";
}

vector<PageExample> function_examples() {
    vector<PageExample> out;
    for (const PageExample& e : page_examples("qordep-script.7"))
        if (e.section == "FUNCTIONS") out.push_back(e);
    return out;
}

class FunctionExample : public ::testing::TestWithParam<PageExample> {};

TEST_P(FunctionExample, RunsWithoutAnError) {
    NEED_PEERS("zip", "unzip");
    Sandbox sb;
    make_functions_home(sb, netmail_for(kUs, "Ivan Petrov"));
    const string script = function_script(in_sandbox(GetParam().text, sb));
    sb.write_script("example.pl", script);
    expect_clean_run(sb.run({"-C", "example"}), sb, script);
}

INSTANTIATE_TEST_SUITE_P(ScriptPage, FunctionExample, ::testing::ValuesIn(function_examples()),
                         [](const ::testing::TestParamInfo<PageExample>& info) {
                             return info.param.sub;
                         });

// The netmail branch of Move's example: mail for the net goes into a
// packet for the uplink, the route-to address that -u gave it.
TEST(ManualExamples, MoveSendsNetmailForTheNetIntoAPacketForTheUplink) {
    NEED_PEERS("zip", "unzip");
    Sandbox sb;
    make_functions_home(sb, netmail_for({2, 5020, 2, 0}, "Joe Down"));
    string example;
    for (const PageExample& e : function_examples())
        if (e.sub == "Move") example = e.text;
    ASSERT_TRUE(contains(example, "'-u @2:5020/100'")) << example;
    sb.write_script("example.pl", function_script(example));
    expect_clean_run(sb.run({"-C", "example"}), sb, example);
    const vector<string> packets = sb.list_dir("outpkt");
    ASSERT_EQ(packets.size(), 1u) << sb.log();
    const string p = sb.read_file("outpkt/" + packets[0]);
    // Header: from our node to the uplink 2:5020/100; the message keeps its
    // own destination 2:5020/2.
    EXPECT_EQ(rd16(p, 0), 1234);
    EXPECT_EQ(rd16(p, 2), 100);
    EXPECT_EQ(rd16(p, 22), 5020);
    EXPECT_EQ(p.substr(58, 6), le16(2) + le16(7) + le16(2));
    EXPECT_TRUE(contains(p, "Hello from Moscow.\r"));
}

// ---- The longer examples of qordep-script(7) ----

// The toss of the synopsis files every message: carried echoes into their
// areas, an echo we do not carry into BAD, netmail into NETMAIL.
TEST(ManualExamples, TheSynopsisTossSendsAnUnknownEchoToBad) {
    Sandbox sb;
    sb.write_config(minimal_config(
        "DEBUG 1\nFIDOAREA netmail NETMAIL\nPKTAREA inbound INBOUND\n"
        "ECHOAREA RU.LINUX echo/ru.linux -j 2:5020/100\nBADAREA BAD echo/bad -j 2:5020/100\n"));
    sb.make_dir("netmail");
    sb.make_dir("echo");
    sb.write_file("inbound/5f3a0001.pkt",
                  packet(packet_header({.orig = kUplink, .dest = kUs}),
                         {echo_in_packet("NO.SUCH.ECHO", "An echo we do not carry"),
                          echo_in_packet("ru.linux", "Linux news"),
                          packed_msg({.orig = kUplink, .dest = kUs, .attr = 1, .to = "Ivan Petrov",
                                      .from = "Joe Uplink", .subject = "hi",
                                      .text = "\x01INTL 2:5020/1234 2:5020/100\rNetmail\r"})}));
    const string script = example_text("synopsis");
    // The log names the area as the mail does.
    ASSERT_TRUE(contains(script, "qordep -1 INBOUND toss")) << script;
    sb.write_script("toss.pl", script);
    const RunResult r = sb.run({"-C", "-1", "INBOUND", "toss"});
    expect_clean_run(r, sb, script);
    const vector<string> log = sb.log_lines();
    for (const char* moved : {"   Moved to area BAD", "   Moved to area ru.linux",
                              "   Moved to area NETMAIL", "toss: done"})
        EXPECT_EQ(count_equal(log, moved), 1) << moved << sb.log();
    EXPECT_TRUE(contains(sb.read_file("echo/bad.jdt"), "An echo we do not carry"));
    EXPECT_TRUE(contains(sb.read_file("echo/ru.linux.jdt"), "Linux news"));
    EXPECT_TRUE(contains(sb.read_file("netmail/1.msg"), "Netmail\r"));
    EXPECT_TRUE(sb.list_dir("inbound").empty());
}

// The listing prints every message and leaves the area as it was, though
// reading netmail adds our Via line.
TEST(ManualExamples, TheListingPrintsEveryMessageAndChangesNothing) {
    Sandbox sb;
    sb.write_config(minimal_config("FIDOAREA netmail NETMAIL\n"));
    const string first = netmail_for(kUs, "Ivan Petrov");
    const string second = msg_file("Joe Down", "Ann Sender", "reply", kFar, {2, 5020, 2, 0}, 0x1,
                                   "\x01INTL 2:5030/7 2:5020/2\rAnswer\r");
    sb.write_file("netmail/1.msg", first);
    sb.write_file("netmail/2.msg", second);
    const string script = example_text("list");
    ASSERT_TRUE(contains(script, "qordep -1 NETMAIL list")) << script;
    sb.write_script("list.pl", script);
    const RunResult r = sb.run({"-C", "-1", "NETMAIL", "list"});
    expect_clean_run(r, sb, script);
    EXPECT_TRUE(contains(r.out, "Ann Sender (2:5030/7) -> Ivan Petrov (2:5020/1234): meeting\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Joe Down (2:5020/2) -> Ann Sender (2:5030/7): reply\n")) << r.out;
    EXPECT_EQ(sb.read_file("netmail/1.msg"), first);
    EXPECT_EQ(sb.read_file("netmail/2.msg"), second);
}

// Echomail for a link: what was written here leaves in a bundle for the
// link, each message with one AREA: line first and SEEN-BY and PATH last;
// mail tossed in from the link stays; the base is not touched; a second
// run sends nothing again.
TEST(ManualExamples, EchomailWrittenHereLeavesForTheLinkInABundle) {
    NEED_PEERS("zip", "unzip");
    Sandbox sb;
    sb.write_config("MAINADDRESS 2:5020/1234 fidonet\nDEBUG 1\nCOMPRESSFILE compress.cfg\n"
                    "DATA SYSTEM ours\n2:5020/1234 fidonet 2\n#END#\n"
                    "PKTAREA inbound INBOUND ours\n" +
                    example_text("echomail configuration"));
    sb.write_file("compress.cfg", example_text("compress"));
    for (const char* d : {"outpkt", "outbound", "echo"}) sb.make_dir(d);
    sb.write_file("inbound/5f3a0001.pkt",
                  packet(packet_header({.orig = kUplink, .dest = kUs}),
                         {echo_in_packet("RU.LINUX", "Tossed in from the link")}));
    sb.write_script("setup.pl", R"(
sub setup {
    Scan('INBOUND');
    Move('RU.LINUX') while ReadMsg();
    CreateMail('RU.LINUX', '@2:5020/100 All', '-s @plain', '-l @Written here, no AREA line.');
    CreateMail('RU.LINUX', '@2:5020/100 All', '-e @RU.LINUX', '-s @tagged',
               '-l @Written here with its AREA line.');
}
1;
)");
    ASSERT_EQ(sb.run({"-C", "setup"}).exit_code, 0) << sb.log();
    const string script = example_text("echomail");
    ASSERT_TRUE(contains(script, "qordep -1 RU.LINUX export")) << script;
    sb.write_script("export.pl", script);
    std::map<string, string> base;
    for (const char* ext : {".jhr", ".jdt", ".jdx"})
        base[ext] = sb.read_file(string("echo/ru.linux") + ext);

    expect_clean_run(sb.run({"-C", "-1", "RU.LINUX", "export"}), sb, script);
    EXPECT_EQ(count_equal(sb.log_lines(), "   Copied to area OUTPKT"), 2) << sb.log();
    for (const auto& [ext, bytes] : base)
        EXPECT_EQ(sb.read_file("echo/ru.linux" + ext), bytes) << ext;
    EXPECT_TRUE(sb.list_dir("outpkt").empty()) << "packets left behind";
    // 2:5020/100: net 0x139c, node 0x0064. The flow file lists one bundle.
    const string flow = sb.read_file("outbound/139c0064.flo");
    ASSERT_EQ(flow.substr(0, 1), "#") << flow;
    const string bundle = flow.substr(1, flow.find('\r') - 1);
    const RunResult unzip = sb.run_shell("unzip -p '" + bundle + "'");
    ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
    const string p = unzip.out;
    ASSERT_GT(p.size(), 58u);
    EXPECT_EQ(rd16(p, 0), 1234);
    EXPECT_EQ(rd16(p, 2), 100);
    EXPECT_EQ(rd16(p, 22), 5020);
    for (const string subject : {"plain", "tagged"}) {
        const std::size_t at = p.find(subject + '\0');
        ASSERT_NE(at, string::npos) << subject;
        const std::size_t from = at + subject.size() + 1;
        const string text = p.substr(from, p.find('\0', from) - from);
        EXPECT_TRUE(starts_with(text, "AREA:RU.LINUX\r")) << text;
        EXPECT_EQ(text.find("AREA:", 1), string::npos) << text;
        const string tail = "\rSEEN-BY: 5020/100 1234\r\x01PATH: 5020/1234\r";
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
    }
    EXPECT_FALSE(contains(p, "Tossed in from the link"));

    // Nothing new since: nothing is sent again.
    expect_clean_run(sb.run({"-C", "-1", "RU.LINUX", "export"}), sb, script);
    EXPECT_EQ(count_equal(sb.log_lines(), "   Copied to area OUTPKT"), 2) << sb.log();
    EXPECT_EQ(sb.read_file("outbound/139c0064.flo"), flow);
}

// ---- qordep.cfg(5) ----

// The configuration of the page's EXAMPLE starts, with the compress
// configuration of the page, and its ROUTING block sends far netmail via
// the uplink and our point's mail on hold.
TEST(ManualExamples, TheExampleConfigurationStartsAndRoutes) {
    NEED_PEERS("zip", "unzip");
    Sandbox sb;
    sb.write_config(example_text("configuration"));
    sb.write_file("compress.cfg", example_text("compress"));
    for (const char* d : {"netmail", "inbound", "outpkt", "outbound", "echo"}) sb.make_dir(d);
    sb.write_file("netmail/1.msg", netmail_for({1, 234, 5, 0}, "Bob Far"));
    sb.write_script("check.pl", R"(
sub check {
    Log(0, 'areas: ' . join(' ', sort(GetAreaList())));
    Scan('NETMAIL');
    ReadMsg();
    SetRouting('netmail');
    Log(0, 'via ' . GetRouting());
    SetAttribute('@attribute !Changed');
}
1;
)");
    expect_clean_run(sb.run({"-C", "check"}), sb, "");
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "areas: BAD INBOUND NETMAIL OUT OUTPKT RU.LINUX"), 1) << sb.log();
    EXPECT_EQ(count_equal(log, "via 2:5020/100"), 1) << sb.log();
}

// The NODELIST block of the page indexes the newest nodelist of its
// directory and answers look-ups; words after the tag on the DATA line
// change nothing.
TEST(ManualExamples, TheNodelistBlockIndexesAndAnswersLookUps) {
    const string block = example_text("nodelist");
    ASSERT_TRUE(starts_with(block, "DATA NODELIST WORLD\n")) << block;
    const string wrong_form = "DATA NODELIST WORLD 2 nodelist NODELIST\n" +
                              block.substr(block.find('\n') + 1);
    for (const string& config : {block, wrong_form}) {
        SCOPED_TRACE(config);
        Sandbox sb;
        sb.write_config(minimal_config(config));
        sb.write_file("nodelist/NODELIST.001", kNodelist);
        sb.write_script("look.pl", R"(
sub look {
    Log(0, 'uplink ' . GetUplink('2:5020/1234'));
    Log(0, 'record ' . join('|', GetNodelistRecord(3, '2:5030/7')));
    Log(0, "block $_") for GetNodelistBlock();
}
1;
)");
        expect_clean_run(sb.run({"-C", "look"}), sb, config);
        const vector<string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, "uplink 2:5020/100"), 1) << sb.log();
        EXPECT_EQ(count_equal(log, "record 7|Far Node|Tver,Ann_Sender,-Unpublished-,9600,CM"), 1)
            << sb.log();
        EXPECT_EQ(count_equal(log, "block world 2 0 " + sb.home() + "nodelist/ NODELIST.001"), 1)
            << sb.log();
        EXPECT_TRUE(sb.exists("nodelist/nodeidx.world"));
        EXPECT_TRUE(sb.exists("nodelist/nodeinc.world"));
    }
}

// The line of a piece of a side file, as the page shows it, is the line a
// mend writes: the same fields in the same order, read the same way.
TEST(ManualExamples, TheCutFileLineIsTheOneAMendWrites) {
    const string shown = example_text("cut file");
    const vector<CutPiece> pieces = read_cut_pieces(shown + string(276, 'x') + "\n");
    ASSERT_EQ(1u, pieces.size()) << shown;
    EXPECT_EQ("headers", pieces[0].what);
    EXPECT_EQ(1300u, pieces[0].offset);
    // A JAM base whose newest header claims more subfield bytes than .jhr has.
    Sandbox sb;
    sb.make_dir("areas");
    sb.write_config(minimal_config("JAMAREA areas/local A\n"));
    sb.write_script("mk.pl", "sub mk { CreateMail('A', '@2:5020/7 Joe', '-s @hi', '-l @Hi') }\n");
    sb.write_script("ls.pl", "sub ls { Scan('A'); while (ReadMsg()) {} }\n");
    expect_clean_run(sb.run({"mk"}), sb, "");
    string jhr = sb.read_file("areas/local.jhr");
    const std::uint32_t at = rd32(sb.read_file("areas/local.jdx"), 4);
    le32(jhr, at + 8, rd32(jhr, at + 8) + 72);
    sb.write_file("areas/local.jhr", jhr);
    expect_clean_run(sb.run({"ls"}), sb, "");
    const string written = sb.read_file("areas/local.cut");
    ASSERT_FALSE(read_cut_pieces(written).empty()) << written;
    // Each field's name, and the form of the date, time and zone.
    auto form = [](const string& line) {
        string out;
        std::istringstream words(line);
        string word;
        while (words >> word) {
            const std::size_t eq = word.find('=');
            if (eq != string::npos) word.erase(eq + 1);
            for (char& c : word)
                if (std::isdigit(static_cast<unsigned char>(c))) c = '9';
            out += word + " ";
            if (word == "file=") break;
        }
        return out;
    };
    EXPECT_EQ(form(shown), form(written.substr(0, written.find('\n')))) << shown << written;
}

// ---- qordep(1) ----

// Each command line of the page, in a copy of the example home its note
// names, after the commands of the note; "quiet" ones print nothing.
TEST(ManualExamples, TheCommandLinesRunInTheirExampleHomes) {
    NEED_PEERS("python3");
    int run = 0;
    for (const PageExample& e : page_examples("qordep.1")) {
        if (!starts_with(e.note, "in ")) continue;
        SCOPED_TRACE(e.note + "\n" + e.text);
        string spec = e.note.substr(3), prelude;
        if (const std::size_t colon = spec.find(':'); colon != string::npos) {
            prelude = spec.substr(colon + 1);
            spec.resize(colon);
        }
        const bool quiet = contains(spec, ", quiet");
        const string home = spec.substr(0, spec.find(','));
        Sandbox sb;
        fs::copy(fs::path(QORDEP_SOURCE_DIR) / "examples" / home, sb.home(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        sb.put_binary_on_path();
        sb.unset_env("QORDEP");
        sb.set_env("EXAMPLES", QORDEP_SOURCE_DIR "/examples");
        const RunResult r = sb.run_shell("set -e\n" + prelude + "\n" + in_sandbox(e.text, sb),
                                         sb.home());
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << sb.log();
        if (quiet) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        }
        if (sb.exists("qordep.log")) {
            const vector<string> log = sb.log_lines();
            EXPECT_EQ(count_containing(log, "PERL: "), 0) << sb.log();
            EXPECT_EQ(count_containing(log, "program aborted"), 0) << sb.log();
            EXPECT_FALSE(contains(r.out, "script execution failed")) << r.out;
            EXPECT_GE(count_containing(log, "Runtime: "), 1) << sb.log();
        }
        ++run;
    }
    EXPECT_GE(run, 5);
}

}  // namespace
}  // namespace qordep::test
