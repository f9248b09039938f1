// The example homes of examples/ run as a sysop would run them: each is
// copied into a temporary home, given the mail of a mailer session (packets,
// *.MSG files, arcmail bundles built here), run with its script, and what it
// left is checked byte for byte and read back by qordep itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/bytes.h"
#include "support/msg_file.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;

using Node = NetAddr;
const Node kUplink{2, 5020, 100, 0};
const Node kUs{2, 5020, 1234, 0};

// A type 2+ packet header from `o` to `d`.
string pkt_header(Node o, Node d) { return packet_header({.orig = o, .dest = d, .second = 0}); }

// One packed message; `lines` are joined with CR.
string pkt_msg(Node o, Node d, unsigned attr, const string& to, const string& from,
               const string& subject, const vector<string>& lines) {
    string text;
    for (const string& l : lines) text += l + "\r";
    return packed_msg({.orig = o, .dest = d, .attr = std::uint16_t(attr),
                       .date = "15 Jan 24  12:00:00", .to = to, .from = from, .subject = subject,
                       .text = text});
}

string echo_msg(const string& tag, const string& text) {
    return pkt_msg(kUplink, kUs, 0, "All", "Jane Echo", "about " + tag,
                   {"AREA:" + tag, "\x01MSGID: 2:5020/100 5f3a0001", text, "--- tosser",
                    " * Origin: The Uplink (2:5020/100)", "SEEN-BY: 5020/100 1234",
                    "\x01PATH: 5020/100"});
}

bool contains(const string& hay, const string& needle) { return hay.find(needle) != string::npos; }

class Example : public ::testing::Test {
protected:
    // The example's files (configuration, scripts, templates, directories)
    // become the home.
    void use(const string& name) {
        fs::copy(fs::path(QORDEP_SOURCE_DIR) / "examples" / name, sb.home(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    RunResult run(const vector<string>& args) {
        RunResult r = sb.run(args);
        runs += "\n$ qordep";
        for (const string& a : args) runs += " " + a;
        runs += "\nexit " + std::to_string(r.exit_code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
        return r;
    }
    vector<string> log() const {
        vector<string> v;
        for (const string& l : sb.log_lines()) v.push_back(strip_time(l));
        return v;
    }
    string dump() const { return runs + "\nlog:\n" + sb.log(); }

    Sandbox sb;
    string runs;
};

TEST_F(Example, TossFilesEchomailIntoJamAndSquishAreasTheRestIntoBadAndNetmail) {
    use("toss");
    sb.write_file("inbound/5f3a0001.pkt",
                  pkt_header(kUplink, kUs) + echo_msg("RU.LINUX", "Linux news for the echo") +
                      echo_msg("fido.local", "Local talk, Squish base") +
                      echo_msg("NO.SUCH.ECHO", "An echo we do not carry") +
                      pkt_msg(kUplink, kUs, 1, "Ivan Petrov", "Ann Sender", "private",
                              {"\x01INTL 2:5020/1234 2:5020/100", "Netmail for the sysop"}) +
                      string(2, '\0'));
    const RunResult r = run({"-C", "toss"});
    ASSERT_EQ(r.exit_code, 0) << dump();
    EXPECT_EQ(count_equal(log(), "toss: 2 echomail, 1 into BAD, 1 netmail"), 1) << dump();
    EXPECT_EQ(count_equal(log(), "toss: no area NO.SUCH.ECHO, message moved to BAD"), 1) << dump();
    // Every message left the packet, so the packet is gone.
    EXPECT_FALSE(sb.exists("inbound/5f3a0001.pkt")) << dump();
    // The bases were created where the configuration put them.
    for (const char* f : {"echo/ru.linux.jhr", "echo/ru.linux.jdt", "echo/ru.linux.jdx",
                          "echo/ru.linux.jlr", "echo/fido.local.sqd", "echo/fido.local.sqi",
                          "echo/bad.jhr", "echo/bad.jdt", "echo/bad.jdx"})
        EXPECT_TRUE(sb.exists(f)) << f << dump();
    EXPECT_TRUE(contains(sb.read_file("echo/ru.linux.jdt"), "Linux news for the echo")) << dump();
    EXPECT_TRUE(contains(sb.read_file("echo/fido.local.sqd"), "Local talk, Squish base")) << dump();
    EXPECT_TRUE(contains(sb.read_file("echo/bad.jdt"), "An echo we do not carry")) << dump();
    EXPECT_TRUE(contains(sb.read_file("netmail/1.msg"), "Netmail for the sysop")) << dump();

    // Read back through the script functions: one message in each area. The
    // home's TOUCHECHOMAIL NO keeps that read-only pass from writing our Via
    // line into the echomail: every base stays byte for byte.
    const vector<string> bases = {"echo/ru.linux.jhr", "echo/ru.linux.jdt", "echo/ru.linux.jdx",
                                  "echo/fido.local.sqd", "echo/fido.local.sqi", "echo/bad.jhr",
                                  "echo/bad.jdt", "echo/bad.jdx"};
    vector<string> before;
    for (const string& f : bases) before.push_back(sb.read_file(f));
    sb.write_script("check.pl", R"(
sub check {
    for my $tag (qw(RU.LINUX FIDO.LOCAL BAD NETMAIL)) {
        Scan($tag);
        while (ReadMsg()) { Log(1, "check: $tag " . GetSubject() . ": " . join('|', GetText())); }
    }
}
1;
)");
    ASSERT_EQ(run({"-C", "check"}).exit_code, 0) << dump();
    const vector<string> l = log();
    EXPECT_EQ(count_containing(l, "check: RU.LINUX about RU.LINUX: AREA:RU.LINUX|Linux news for the echo|"), 1)
        << dump();
    EXPECT_EQ(count_containing(l, "check: FIDO.LOCAL about fido.local: AREA:fido.local|Local talk"), 1) << dump();
    EXPECT_EQ(count_containing(l, "check: BAD about NO.SUCH.ECHO: AREA:NO.SUCH.ECHO|An echo we do not carry"), 1)
        << dump();
    EXPECT_EQ(count_equal(l, "check: NETMAIL private: Netmail for the sysop"), 1) << dump();
    EXPECT_EQ(count_containing(l, "check: "), 4) << dump();
    for (std::size_t i = 0; i < bases.size(); ++i)
        EXPECT_EQ(sb.read_file(bases[i]), before[i]) << bases[i] << dump();
}

TEST_F(Example, RouteFilesNetmailIntoTheBinkleyOutboundByTheRoutingBlock) {
    use("route");
    const Node far{1, 234, 5, 0}, point{2, 5020, 1234, 1}, neighbour{2, 5020, 2, 0};
    sb.write_file("netmail/1.msg", msg_file("Ann", "Bob", "to far", far, kUs, 0x101,
                                            "\x01INTL 1:234/5 2:5020/1234\rHello far\r"));
    sb.write_file("netmail/2.msg", msg_file("Ann", "Pete", "to point", point, kUs, 0x101,
                                            "\x01TOPT 1\rHello point\r"));
    sb.write_file("netmail/3.msg", msg_file("Ann", "Dan", "to neighbour", neighbour, kUs, 0x101,
                                            "Hello neighbour\r"));
    sb.write_file("netmail/4.msg", msg_file("Joe", "Sysop", "to us", kUs, neighbour, 0x1,
                                            "Hello sysop\r"));
    // Echomail for us that strayed into the netmail area is only read: with
    // the home's TOUCHECHOMAIL NO it stays as it came, without our Via line.
    const string stray = msg_file("Jane Echo", "Sysop", "stray echo", kUs, kUplink, 0,
                                  "AREA:RU.LINUX\r\x01MSGID: 2:5020/100 5f3a0009\rStray\r"
                                  "SEEN-BY: 5020/100 1234\r\x01PATH: 5020/100\r");
    sb.write_file("netmail/5.msg", stray);
    ASSERT_EQ(run({"-C", "route"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(log(), "route: 3 netmail moved to the outbound"), 1) << dump();
    // Far mail through the uplink 2:5020/100 (net 0x139c, node 0x0064),
    // normal; the point's mail on hold in the point directory of our node;
    // the neighbour crash.
    EXPECT_TRUE(contains(sb.read_file("outbound/139c0064.out"), "Hello far")) << dump();
    EXPECT_TRUE(contains(sb.read_file("outbound/139c04d2.pnt/00000001.hut"), "Hello point"))
        << dump();
    EXPECT_TRUE(contains(sb.read_file("outbound/139c0002.cut"), "Hello neighbour")) << dump();
    EXPECT_EQ(count_equal(log(), "route: 1:234/5 via 2:5020/100"), 1) << dump();
    // Nothing waits in the intermediate directory; ours stays for the sysop.
    EXPECT_TRUE(sb.list_dir("outbound.qdx").empty()) << dump();
    EXPECT_EQ(sb.list_dir("netmail"), (vector<string>{".keep", "4.msg", "5.msg"})) << dump();
    EXPECT_EQ(sb.read_file("netmail/5.msg"), stray) << dump();
    EXPECT_TRUE(sb.exists("route.ts")) << dump();

    // The next run reads only what arrived since: nothing.
    ASSERT_EQ(run({"-C", "route"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(log(), "route: 0 netmail moved to the outbound"), 1) << dump();
}

TEST_F(Example, AutoreplyMovesSysopMailAndAnswersItFromTheTemplate) {
    use("autoreply");
    const Node sender{1, 234, 5, 0};
    sb.write_file("netmail/1.msg",
                  msg_file("Ann Smith", "Ivan Petrov", "meeting", kUs, sender, 0x1,
                           "\x01INTL 2:5020/1234 1:234/5\rCan we meet?\r"));
    sb.write_file("netmail/2.msg", msg_file("Joe", "Pete", "for Pete", kUs, Node{2, 5020, 2, 0},
                                            0x1, "Hello Pete\r"));
    // Our own mail to Ann: LOCAL, and not for the sysop.
    sb.write_file("netmail/3.msg", msg_file("Ivan Petrov", "Ann Smith", "mine", sender, kUs,
                                            0x101, "\x01INTL 1:234/5 2:5020/1234\rmine\r"));
    ASSERT_EQ(run({"-C", "autoreply"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(log(), "autoreply: 1 replies"), 1) << dump();
    EXPECT_TRUE(contains(sb.read_file("personal/1.msg"), "Can we meet?")) << dump();
    EXPECT_EQ(sb.list_dir("netmail"),
              (vector<string>{".keep", "2.msg", "3.msg", "4.msg"})) << dump();
    const string reply = sb.read_file("netmail/4.msg");
    ASSERT_GT(reply.size(), 190u) << dump();
    EXPECT_EQ(reply.substr(0, 36), fixed("Ivan Petrov", 36)) << dump();
    EXPECT_EQ(reply.substr(36, 36), fixed("Ann Smith", 36)) << dump();
    EXPECT_EQ(reply.substr(72, 72), fixed("Re: meeting", 72)) << dump();
    for (const char* part : {"\x01INTL 1:234/5 2:5020/1234\r", "Hello Ann Smith,\r",
                             "Your message\r\"meeting\" of 01 Jan 24  12:00:00 has reached Ivan "
                             "Petrov,\r"})
        EXPECT_TRUE(contains(reply, part)) << part << dump();

    // The reply is LOCAL and goes to another node: a second run answers
    // nothing, so two robots cannot talk forever.
    ASSERT_EQ(run({"-C", "autoreply"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(log(), "autoreply: 0 replies"), 1) << dump();
}

TEST_F(Example, UnpackTakesThePacketsOutOfZipArjAnd7zBundles) {
    NEED_PEERS("zip", "unzip", "arj", "7z");
    use("unpack");
    // Three packets, each in a bundle of another archiver, in the two
    // inbound directories of the PATH block.
    const string stage = sb.root() + "stage/";
    fs::create_directories(stage);
    const vector<string> names = {"5f3a0001.pkt", "5f3a0002.pkt", "5f3a0003.pkt"};
    for (std::size_t i = 0; i < names.size(); ++i)
        sb.write_file(stage + names[i], pkt_header(kUplink, kUs) +
                                            echo_msg("RU.LINUX", "packet " + std::to_string(i)) +
                                            string(2, '\0'));
    const string home = sb.home();
    const string cmd = "cd '" + stage + "' && zip -q -j '" + home + "inbound/0000ABCD.MO0' " +
                       names[0] + " && arj a -e -y -i '" + stage + "b.arj' " + names[1] +
                       " >/dev/null && mv b.arj '" + home + "secure/0000abcf.sa0' && 7z a -bd " +
                       "-bso0 -bsp0 '" + stage + "c.7z' " + names[2] + " && mv c.7z '" + home +
                       "secure/00001234.fr2'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Left alone: an empty bundle (a transfer that broke) and a file that
    // is no bundle.
    sb.write_file("inbound/0000abcd.we0", "");
    sb.write_file("inbound/readme.txt", "not arcmail");

    ASSERT_EQ(run({"-C", "unpack"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(log(), "unpack: 3 packets in WORK"), 1) << dump();
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(sb.read_file("work/" + names[i]), sb.read_file(stage + names[i])) << dump();
    EXPECT_EQ(sb.list_dir("inbound"), (vector<string>{".keep", "0000abcd.we0", "readme.txt"}))
        << dump();
    EXPECT_EQ(sb.list_dir("secure"), vector<string>{".keep"}) << dump();
    EXPECT_EQ(count_containing(log(), " - ok"), 3) << dump();
}

const string kMakePacket = QORDEP_SOURCE_DIR "/examples/make-inbound-pkt.py";

// examples/make-inbound-pkt.py, asked for help or given a wrong command line,
// prints its usage, writes nothing where it runs, and exits with 2.
TEST(MakeInboundPkt, HelpAndAWrongCommandLineExitWith2AndWriteNothing) {
    NEED_PEERS("python3");
    Sandbox sb;
    struct Case {
        const char* args;
        bool help;  // the usage on standard output, else after a complaint on standard error
    };
    for (const Case& c : {Case{"", false}, Case{"--help", true}, Case{"-h x.pkt", true},
                          Case{"--bogus x.pkt", false}, Case{"--from 2:x/1 x.pkt", false},
                          Case{"--area", false}, Case{"x.pkt y.pkt", false}}) {
        SCOPED_TRACE(c.args);
        sb.make_dir("empty");
        const RunResult r =
            sb.run_shell("python3 '" + kMakePacket + "' " + c.args, sb.path("empty"));
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(sb.list_dir("empty").empty());
        const string& usage = c.help ? r.out : r.err;
        EXPECT_TRUE(contains(usage, "usage: make-inbound-pkt.py [options] OUTPUT.pkt\n")) << usage;
        EXPECT_TRUE(contains(usage, "  --from ADDR ")) << usage;
        if (!c.help) {
            EXPECT_TRUE(contains(r.err, "make-inbound-pkt.py: ")) << r.err;
        }
    }
}

TEST(MakeInboundPkt, TheOptionsGiveThePacketItsAddressesAndItsEcho) {
    NEED_PEERS("python3");
    Sandbox sb;
    const RunResult r = sb.run_shell("python3 '" + kMakePacket +
                                         "' --from 1:234/5 --to=2:5020/1234 --area RU.LINUX "
                                         "--transit 3:4/6 in.pkt",
                                     sb.home());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sb.list_dir(""), vector<string>{"in.pkt"});
    const string p = sb.read_file("in.pkt");
    ASSERT_GT(p.size(), 58u);
    // Header: origin and destination node, net and zone (both zone fields).
    EXPECT_EQ(rd16(p, 0), 5);
    EXPECT_EQ(rd16(p, 2), 1234);
    EXPECT_EQ(rd16(p, 20), 234);
    EXPECT_EQ(rd16(p, 22), 5020);
    EXPECT_EQ(rd16(p, 34), 1);
    EXPECT_EQ(rd16(p, 36), 2);
    EXPECT_EQ(rd16(p, 46), 1);
    EXPECT_EQ(rd16(p, 48), 2);
    // The first message: type 2, from 234/5 to 5020/1234; the netmail in
    // transit to 4/6.
    EXPECT_EQ(p.substr(58, 10), le16(2) + le16(5) + le16(1234) + le16(234) + le16(5020));
    EXPECT_TRUE(contains(p, le16(2) + le16(5) + le16(6) + le16(234) + le16(4)));
    for (const char* part : {"AREA:RU.LINUX\r\x01MSGID: 1:234/5 5f3a0001\r",
                             "Welcome to RU.LINUX, the echo", "SEEN-BY: 234/5 1234\r\x01PATH: 234/5\r",
                             "\x01INTL 3:4/6 1:234/5\r"})
        EXPECT_TRUE(contains(p, part)) << part;
    EXPECT_EQ(p.substr(p.size() - 3), string(3, '\0'));
}

// The indented lines of the first code block in a section of the README.
string readme_block(const string& heading) {
    std::ifstream in(QORDEP_SOURCE_DIR "/README.md");
    string line, block;
    bool in_section = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## " + heading;
        else if (in_section && line.rfind("    ", 0) == 0)
            block += line.substr(4) + "\n";
        else if (!block.empty())
            break;
    }
    return block;
}

// The README's example, run as it stands from the top of the tree with
// qordep on PATH: a copy of the toss home, a packet from its uplink, the run.
TEST(Readme, TheTossExampleTossesAPacketFromTheUplink) {
    NEED_PEERS("python3");
    Sandbox sb;
    sb.put_binary_on_path();
    sb.unset_env("QORDEP");
    sb.set_env("TMPDIR", sb.root());
    const string block = readme_block("Examples");
    ASSERT_TRUE(contains(block, "make-inbound-pkt.py")) << block;
    const RunResult r = sb.run_shell("set -e\n" + block, QORDEP_SOURCE_DIR);
    ASSERT_EQ(r.exit_code, 0) << block << r.out << r.err;
    // The log that `cat` shows holds what the comment of the last line says.
    const string said = block.substr(block.rfind("# ") + 2);
    EXPECT_TRUE(contains(r.out, "  " + said)) << said << r.out;
    EXPECT_TRUE(contains(r.out, "  toss: 2 echomail, 0 into BAD, 1 netmail\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "     2 created in RU.LINUX\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "     1 created in NETMAIL\n")) << r.out;
}

}  // namespace
}  // namespace qordep::test
