// Outbound areas seen from scripts: mail moved into the intermediate
// directory, DoOutbound and its variants moving it into node packets, flow
// and request files in the three naming styles under busy flags, and the
// outbound read back as messages and rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;
using namespace std::string_literals;

// A type 2+ header from 2:onet/onode to dzone:dnet/dnode.dpoint.
string pkt_header(unsigned onet, unsigned onode, unsigned dnet, unsigned dnode,
                  unsigned dpoint = 0, unsigned dzone = 2, unsigned second = 45) {
    // `second` is there to make two headers between the same addresses differ in their bytes. A
    // test can then tell which of them ended up in a joined packet.
    return packet_header({.orig = {2, onet, onode, 0}, .dest = {dzone, dnet, dnode, dpoint},
                          .password = "PW", .second = std::uint16_t(second)});
}

const string kOurVia = "\x01Via 2:5020/1@fidonet @20240115.123045.UTC qordep 1.02/lnx 13-11-01\r";

// A packed netmail from 2:5020/1 to 2:dnet/dnode whose last Via line is ours,
// so that reading it changes nothing.
string packed(const string& subject, unsigned dnet = 5020, unsigned dnode = 7,
              unsigned attr = 0x0101) {
    // The INTL line repeats the destination from the header, so both must be built from the same
    // arguments. The subject comes back in the text, which makes each message recognisable in a
    // packet. The default attribute 0x0101 is Private (0x0001) plus Local (0x0100).
    return packed_msg({.orig = {2, 5020, 1, 0}, .dest = {2, dnet, dnode, 0},
                       .attr = std::uint16_t(attr), .to = "Joe", .from = "Me", .subject = subject,
                       .text = "\x01INTL 2:" + std::to_string(dnet) + "/" + std::to_string(dnode) +
                               " 2:5020/1\r" + subject + " text\r" + kOurVia});
}

// The 8 bytes at the head of an attach or request list in the intermediate directory: four 16-bit
// words, low byte first. 2:5020/7 becomes 02 00 9C 13 07 00 00 00. The list's CR LF lines follow
// directly.
string addr8(unsigned zone, unsigned net, unsigned node, unsigned point) {
    return le16(zone) + le16(net) + le16(node) + le16(point);
}

// A test usually puts files into `outb.qdx` or `outb`, runs a script and compares the files left
// behind byte for byte. What the script itself saw comes back through the log.
class Outbound : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("outb");
        sb.make_dir("in");
    }
    // `options` is glued to the end of the BINKAREA line, so it must begin with a blank. `extra`
    // stands before the area lines and after DEBUG 4, which lets it bring in DATA blocks or a
    // later DEBUG line. Calling this again replaces the configuration and leaves the mail files
    // alone.
    void config(const string& options = "", const string& extra = "") {
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\n" + extra +
                                       "BINKAREA " + sb.home() + "outb OUT" + options + "\n" +
                                       "PKTAREA " + sb.home() + "in IN\n"));
    }
    RunResult run_script(const string& body, int want_exit = 0) {
        // Gives the script a helper `out`, which logs its arguments joined by "|" behind "OUT ".
        // It logs at level 0, so the lines appear even under DEBUG 0. The log is not emptied here:
        // a test that reads out() after two runs must clear it in between.
        sb.write_script("t.pl", "sub out { Log(0, 'OUT ' . join('|', @_)); }\nsub t { " + body +
                                    " }\n1;\n");
        RunResult r = sb.run({"t"});
        EXPECT_EQ(r.exit_code, want_exit) << r.err << dump();
        return r;
    }
    vector<string> out() const {
        vector<string> v;
        // Keeps the lines that start with the helper's mark and cuts its 4 characters off, so "OUT
        // hello|x" comes back as "hello|x".
        for (const string& l : sb.log_lines())
            if (l.rfind("OUT ", 0) == 0) v.push_back(l.substr(4));
        return v;
    }
    // The names in the intermediate directory with that extension.
    vector<string> qdx(const string& ext) const {
        vector<string> v;
        for (const string& n : sb.list_dir("outb.qdx"))
            if (n.size() > ext.size() && n.substr(n.size() - ext.size()) == ext) v.push_back(n);
        return v;
    }
    string dump() const { return "\nlog:\n" + sb.log(); }
    // Compares whole lines, including leading blanks. For a part of a line the tests use
    // count_containing or search the log text.
    bool logged(const string& line) const { return index_of(sb.log_lines(), line) >= 0; }
    Sandbox sb;
};

// ---- DoOutbound ----

TEST_F(Outbound, IntermediateFilesBecomeNodePacketsFlowAndRequestFiles) {
    config();
    // h1 and h2 differ just in the seconds, 45 and 50. That is enough to show below that the
    // joined packet has the header of the file handled first.
    const string h1 = pkt_header(5020, 1, 5020, 7), h2 = pkt_header(5020, 1, 5020, 7, 0, 2, 50);
    const string h3 = pkt_header(5020, 1, 5020, 7, 2);
    const string m1 = packed("one"), m2 = packed("two"), m3 = packed("three");
    // The first letter of the extension is the flavour and decides the target's name: oip becomes
    // .out, cip .cut, hif .hlo and fif .flo. A request list, ir, has no flavour and becomes .req.
    // The packets here have no terminator; DoOutbound adds it.
    sb.write_file("outb.qdx/00000001.oip", h1 + m1);
    sb.write_file("outb.qdx/00000002.oip", h2 + m2);
    sb.write_file("outb.qdx/00000003.cip", h3 + m3);
    sb.write_file("outb.qdx/00000004.hif", addr8(2, 5020, 7, 0) + "^/x/a.zip\r\n#/x/b.log\r\n");
    sb.write_file("outb.qdx/00000005.ir", addr8(2, 5020, 8, 0) + "FILES\r\nNODELIST\r\n");
    sb.write_file("outb.qdx/00000006.fif", addr8(3, 100, 2, 0) + "/x/c.txt\r\n");
    run_script("DoOutbound('OUT');");
    // Both packets for the node in one outbound packet: the first one's
    // header, one terminator.
    EXPECT_EQ(sb.read_file("outb/139c0007.out"), h1 + m1 + m2 + "\0\0"s);
    // Node names are net and node in four hex digits each: 5020 is 139c, so 2:5020/7 gives
    // 139c0007. A point gets a directory of that name with .pnt and its own number in eight
    // digits, here 00000002.
    EXPECT_EQ(sb.read_file("outb/139c0007.pnt/00000002.cut"), h3 + m3 + "\0\0"s);
    EXPECT_EQ(sb.read_file("outb/139c0007.hlo"), "^/x/a.zip\r\n#/x/b.log\r\n");
    EXPECT_EQ(sb.read_file("outb/139c0008.req"), "FILES\r\nNODELIST\r\n");
    // Another zone goes to a directory with the zone as a three-digit suffix, 003. Net 100 is hex
    // 0064, which gives 00640002. The 8 address bytes of the list are not copied into the flow
    // file.
    EXPECT_EQ(sb.read_file("outb.003/00640002.flo"), "/x/c.txt\r\n");
    EXPECT_TRUE(sb.list_dir("outb.qdx").empty());
    EXPECT_TRUE(logged("Making Binkley Outbound")) << dump();
    EXPECT_TRUE(logged(" Packet from 2:5020/1 to 2:5020/7.2  added to " + sb.home() +
                       "outb/139c0007.pnt/00000002.cut"))
        << dump();
    EXPECT_TRUE(logged(" attach to : 2:5020/7,   added to: " + sb.home() + "outb/139c0007.hlo"));
    EXPECT_TRUE(logged(" FREQ to : 2:5020/8,   added to: " + sb.home() + "outb/139c0008.req"));
    // Six files handled, three packets appended and three lists.
    EXPECT_EQ(count_containing(sb.log_lines(), "Messages  Read : 6  Written : 6"), 1) << dump();
    // No flag is left behind.
    EXPECT_FALSE(sb.exists("outb/139c0007.bsy"));
    EXPECT_FALSE(sb.exists("outb/139c0008.bsy"));
}

TEST_F(Outbound, ChatShowsOneMarkPerFileMoved) {
    config();
    sb.write_file("outb.qdx/00000001.oip", pkt_header(5020, 1, 5020, 7) + packed("one"));
    sb.write_file("outb.qdx/00000004.hif", addr8(2, 5020, 7, 0) + "^/x/a.zip\r\n");
    sb.write_file("outb.qdx/00000006.fif", addr8(2, 5020, 9, 0) + "/x/c.txt\r\n");
    sb.write_file("outb.qdx/00000005.ir", addr8(2, 5020, 8, 0) + "A\r\nB\r\n");
    // Replaces the configuration written above, because this test needs CHAT ON; the marks are
    // then read from standard output.
    sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT ON\nBINKAREA " + sb.home() +
                                   "outb OUT\n"));
    RunResult r = run_script("DoOutbound('OUT');");
    // One "." for the packet, "^" for the attach with that prefix, "A" for the plain one and an
    // "R" for each of the two requested names. Requests come last even though their file, number
    // 5, is numbered before the attach list 6.
    EXPECT_NE(r.out.find("\nMaking Binkley Outbound\n.^ARR\n"), string::npos) << r.out;
}

TEST_F(Outbound, AnExistingPacketIsAppendedToAndAGrungedOneSetAside) {
    config();
    // Comes from node 3 with second 10, unlike the new packets, so it is visible that the existing
    // header survives the append.
    const string old_hdr = pkt_header(5020, 3, 5020, 7, 0, 2, 10);
    const string old = old_hdr + packed("old") + "\0\0"s;
    sb.write_file("outb/139c0007.out", old);
    // Without the two zero bytes at the end this packet counts as damaged. The name it would be
    // set aside under is already taken by the file written next.
    sb.write_file("outb/139c0008.out", old_hdr + packed("cut short"));
    sb.write_file("outb/139c0008.bad", "an older bad packet");
    const string h = pkt_header(5020, 1, 5020, 7), h8 = pkt_header(5020, 1, 5020, 8);
    sb.write_file("outb.qdx/00000001.oip", h + packed("new"));
    sb.write_file("outb.qdx/00000002.oip", h8 + packed("new8", 5020, 8));
    run_script("DoOutbound('OUT');");
    // The new messages replace the terminator; the packet keeps its header.
    EXPECT_EQ(sb.read_file("outb/139c0007.out"),
              old.substr(0, old.size() - 2) + packed("new") + "\0\0"s);
    EXPECT_EQ(sb.read_file("outb/139c0008.out"), h8 + packed("new8", 5020, 8) + "\0\0"s);
    // The damaged packet is kept, under a name of its own.
    EXPECT_EQ(sb.read_file("outb/139c0008.bad"), "an older bad packet");
    int bad = 0;
    // The new name is not fixed, so the damaged packet is found by its contents. The older
    // 139c0008.bad also ends in .bad, but its bytes differ and it is not counted.
    for (const string& n : sb.list_dir("outb"))
        if (n.size() > 4 && n.substr(n.size() - 4) == ".bad" &&
            sb.read_file("outb/" + n) == old_hdr + packed("cut short"))
            ++bad;
    EXPECT_EQ(bad, 1) << dump();
    EXPECT_TRUE(logged("dobinkout: error in `" + sb.home() + "outb/139c0008.out':  packet grunged"))
        << dump();
}

TEST_F(Outbound, ABusyNodeIsSkippedAndItsFilesStay) {
    config();
    // The flag is a file that merely has to exist; its contents play no part. One packet and one
    // attach list for node 7 must wait, while the packet for node 8 goes through.
    sb.write_file("outb/139c0007.bsy", "");
    const string ip = pkt_header(5020, 1, 5020, 7) + packed("wait");
    sb.write_file("outb.qdx/00000001.oip", ip);
    sb.write_file("outb.qdx/00000002.fif", addr8(2, 5020, 7, 0) + "/x/a\r\n");
    sb.write_file("outb.qdx/00000003.oip", pkt_header(5020, 1, 5020, 8) + packed("go", 5020, 8));
    run_script("DoOutbound('OUT');");
    EXPECT_EQ(sb.read_file("outb.qdx/00000001.oip"), ip);
    EXPECT_TRUE(sb.exists("outb.qdx/00000002.fif"));
    EXPECT_FALSE(sb.exists("outb/139c0007.out"));
    EXPECT_TRUE(sb.exists("outb/139c0008.out"));
    // Someone else's flag is never removed.
    EXPECT_TRUE(sb.exists("outb/139c0007.bsy"));
    // The two lines differ in the case of the first letter because the packet and the attach list
    // are reported separately. Both are needed to show that each was held back.
    EXPECT_TRUE(logged("Skipping busy system: 2:5020/7")) << dump();
    EXPECT_TRUE(logged("skipping busy system: 2:5020/7")) << dump();
    // All three files are counted as read, but just the one for node 8 as written.
    EXPECT_EQ(count_containing(sb.log_lines(), "Messages  Read : 3  Written : 1"), 1) << dump();
}

TEST_F(Outbound, IgnoringBusyFlagsMovesMailForABusyNode) {
    config();
    sb.write_file("outb/139c0007.bsy", "");
    sb.write_file("outb.qdx/00000001.oip", pkt_header(5020, 1, 5020, 7) + packed("go"));
    // The switch is turned off again at the end and takes its word in either case. Ignoring a flag
    // does not mean removing it, as the checks below show.
    run_script("IgnoreBsy('on'); DoOutbound('OUT'); IgnoreBsy('OFF');");
    EXPECT_TRUE(sb.exists("outb/139c0007.out"));
    EXPECT_TRUE(sb.exists("outb/139c0007.bsy"));
    EXPECT_TRUE(logged("perl_IgnoreBsy() - on")) << dump();
}

// One row pairs the style option on the area line with the function called. `word` is the name
// that appears in the "Making ... Outbound" log line.
struct StyleCase {
    const char* options;
    const char* function;
    const char* word;
    vector<string> names;  // crash packet, hold flow file, request file
};

TEST_F(Outbound, NamesFollowTheAreasStyleWhateverTheFunction) {
    // The area's option alone decides the file names, and the function changes no more than the
    // logged word. In the fourth row DoBrakeOutbound on a plain area logs "Brake" but still writes
    // 139c0007.cut. The Amiga4D and BrakeOutbound names give zone, net, node and point in decimal,
    // the latter with the domain in front.
    const vector<StyleCase> cases = {
        {"", "DoOutbound", "Binkley", {"139c0007.cut", "139c0007.hlo", "139c0008.req"}},
        {" BrakeOutbound", "DoOutbound", "Brake",
         {"fidonet.2.5020.7.0.Crash.Mail", "fidonet.2.5020.7.0.Hold.List",
          "fidonet.2.5020.8.0.Request"}},
        {" Amiga4D", "DoOutbound", "Amiga4D", {"2.5020.7.0.cut", "2.5020.7.0.hlo", "2.5020.8.0.req"}},
        {"", "DoBrakeOutbound", "Brake", {"139c0007.cut", "139c0007.hlo", "139c0008.req"}},
        {" Amiga4D", "DoBinkOutbound", "Binkley",
         {"2.5020.7.0.cut", "2.5020.7.0.hlo", "2.5020.8.0.req"}},
        {" BrakeOutbound", "DoAmiga4DOutbound", "Amiga4D",
         {"fidonet.2.5020.7.0.Crash.Mail", "fidonet.2.5020.7.0.Hold.List",
          "fidonet.2.5020.8.0.Request"}},
    };
    for (const StyleCase& c : cases) {
        // Each row gets a sandbox of its own, so a file left by one style cannot satisfy the
        // checks of the next.
        Sandbox box;
        box.make_dir("outb");
        box.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\nBINKAREA " + box.home() +
                                        "outb OUT" + c.options + "\n"));
        const string ip = pkt_header(5020, 1, 5020, 7) + packed("c");
        box.write_file("outb.qdx/00000001.cip", ip);
        box.write_file("outb.qdx/00000002.hif", addr8(2, 5020, 7, 0) + "/x/a\r\n");
        box.write_file("outb.qdx/00000003.ir", addr8(2, 5020, 8, 0) + "F\r\n");
        box.write_script("t.pl", string("sub t { ") + c.function + "('OUT'); }\n1;\n");
        RunResult r = box.run({"t"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The packet keeps its bytes and gains just the terminator, while the two lists lose their
        // 8 address bytes.
        EXPECT_EQ(box.read_file("outb/" + c.names[0]), ip + "\0\0"s) << c.options << c.function;
        EXPECT_EQ(box.read_file("outb/" + c.names[1]), "/x/a\r\n") << c.options << c.function;
        EXPECT_EQ(box.read_file("outb/" + c.names[2]), "F\r\n") << c.options << c.function;
        EXPECT_GE(index_of(box.log_lines(), string("Making ") + c.word + " Outbound"), 0)
            << c.function << "\n" << box.log();
    }
}

// Files of a node that a DOS-era tool wrote in upper case are that node's
// files: mail is appended to them, a flag in upper case holds the node, and
// no lower-case twin appears beside them.
struct CaseVariantCase {
    const char* options;
    string base;                      // the node 2:5020/7 as other tools spell it
    string packet, flow, request, busy;  // endings in upper case
};

TEST_F(Outbound, CaseVariantsOfANodesFilesAreUsedNotTwinned) {
    const vector<CaseVariantCase> cases = {
        {"", "139C0007", ".OUT", ".FLO", ".REQ", ".BSY"},
        {" Amiga4D", "2.5020.7.0", ".OUT", ".FLO", ".REQ", ".BSY"},
        {" BrakeOutbound", "FIDONET.2.5020.7.0", ".NORMAL.MAIL", ".NORMAL.LIST", ".REQUEST",
         ".BUSY"},
    };
    for (const CaseVariantCase& c : cases) {
        SCOPED_TRACE(c.options);
        Sandbox box;
        box.make_dir("outb");
        box.make_dir("net");
        box.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\nFIDOAREA " +
                                        box.home() + "net NET\nBINKAREA " + box.home() +
                                        "outb OUT" + c.options + "\n"));
        const string old_pkt = pkt_header(5020, 3, 5020, 7) + packed("old") + "\0\0"s;
        const string packet = c.base + c.packet, flow = c.base + c.flow,
                     request = c.base + c.request;
        box.write_file("outb/" + packet, old_pkt);
        box.write_file("outb/" + flow, "/x/old.zip\r\n");
        box.write_file("outb/" + request, "OLD\r\n");
        // A netmail with a file attach, moved from a *.MSG area; a request.
        box.write_script(
            "t.pl",
            "sub t { CreateMail('NET', '@2:5020/7 Joe', '-s @/x/new.zip', '-a @file');"
            " Scan('NET'); ReadMsg(); Move('OUT');"
            " CreateMail('OUT', '@2:5020/7 Joe', '-s @NEW', '-a @request'); DoOutbound('OUT'); }\n1;\n");
        RunResult r = box.run({"t"});
        ASSERT_EQ(r.exit_code, 0) << r.err << box.log();
        // The complete listing is compared, so a lower-case twin such as 139c0007.out would fail
        // the test even if the old files were updated correctly.
        EXPECT_EQ(box.list_dir("outb"), (vector<string>{flow, packet, request})) << box.log();
        const string out = box.read_file("outb/" + packet);
        // Everything before the old terminator must be unchanged, which proves that the mail was
        // appended and the packet not written anew.
        EXPECT_EQ(out.substr(0, old_pkt.size() - 2), old_pkt.substr(0, old_pkt.size() - 2));
        EXPECT_NE(out.find("Joe\0qordep\0new.zip\0"s), string::npos) << box.log();
        EXPECT_EQ(out.substr(out.size() - 2), "\0\0"s);
        // The attach path goes into the flow file in full, while the packed message carries the
        // bare name new.zip.
        EXPECT_EQ(box.read_file("outb/" + flow), "/x/old.zip\r\n/x/new.zip\r\n");
        EXPECT_EQ(box.read_file("outb/" + request), "OLD\r\nNEW\r\n");
        EXPECT_GE(index_of(box.log_lines(), " attach to : 2:5020/7,   added to: " + box.home() +
                                                 "outb/" + flow),
                  0)
            << box.log();

        // Another program's flag in upper case: the node is busy for DoOutbound,
        // for the outbound reader and for isBusy, and the flag stays.
        box.write_file("outb/" + c.base + c.busy, "");
        // The counts below expect exactly one line each, so nothing of the first run may stay in
        // the log.
        box.write_file("qordep.log", "");
        box.write_script("t.pl",
                         "sub t { CreateMail('OUT', '@2:5020/7 Joe', '-s @wait'); DoOutbound('OUT');"
                         " Log(0, 'busy ' . isBusy('OUT', '2:5020/7')); Scan('OUT'); my $n = 0;"
                         " $n++ while ReadMsg(); Log(0, \"read $n\"); }\n1;\n");
        r = box.run({"t"});
        ASSERT_EQ(r.exit_code, 0) << r.err << box.log();
        const vector<string> log = box.log_lines();
        EXPECT_EQ(count_equal(log, "Skipping busy system: 2:5020/7"), 1) << box.log();
        EXPECT_EQ(count_equal(log, "busy 1"), 1) << box.log();
        // The packet holds messages, yet none is offered while the flag stands. The mail just
        // created for the node waits in the intermediate directory and is not read either.
        EXPECT_EQ(count_equal(log, "read 0"), 1) << box.log();
        // An unchanged size shows that the waiting message was not appended in spite of the call
        // to DoOutbound.
        EXPECT_EQ(box.read_file("outb/" + packet).size(), out.size());
        vector<string> names = {flow, packet, request, c.base + c.busy};
        // Sorted because the flag's place differs by style: .BSY comes before .FLO, and .BUSY
        // before .NORMAL.LIST, but it was added at the end.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(box.list_dir("outb"), names) << box.log();
    }
}

// A point directory and a ".BAD" name written in upper case by another tool.
TEST_F(Outbound, UpperCasePointDirectoryAndBadNamesAreTaken) {
    config();
    sb.make_dir("outb/139C0007.PNT");
    const string damaged = pkt_header(5020, 3, 5020, 8) + packed("cut short", 5020, 8);
    sb.write_file("outb/139C0008.OUT", damaged);
    sb.write_file("outb/139C0008.BAD", "an older bad packet");
    const string h2 = pkt_header(5020, 1, 5020, 7, 2), h8 = pkt_header(5020, 1, 5020, 8);
    sb.write_file("outb.qdx/00000001.oip", h2 + packed("to the point"));
    sb.write_file("outb.qdx/00000002.oip", h8 + packed("new8", 5020, 8));
    run_script("DoOutbound('OUT');");
    // The packet for point 2 goes into the directory that is already there, with the file itself
    // named in lower case. A second directory 139c0007.pnt must not appear.
    EXPECT_EQ(sb.list_dir("outb/139C0007.PNT"), vector<string>{"00000002.out"}) << dump();
    EXPECT_FALSE(sb.exists("outb/139c0007.pnt")) << dump();
    // The damaged packet is set aside under a serial name: 139C0008.BAD is
    // that node's ".bad" name to a case-blind mailer, so it is taken.
    EXPECT_EQ(sb.read_file("outb/139C0008.BAD"), "an older bad packet");
    EXPECT_FALSE(sb.exists("outb/139C0008.bad"));
    EXPECT_FALSE(sb.exists("outb/139c0008.bad"));
    int bad = 0;
    // A serial name has 8 characters plus ".bad", 12 in all. Comparing the contents rules out any
    // other file of that shape.
    for (const string& n : sb.list_dir("outb"))
        if (n.size() == 12 && n.substr(8) == ".bad" && sb.read_file("outb/" + n) == damaged) ++bad;
    EXPECT_EQ(bad, 1) << dump();
    // Once the damaged packet has been moved away, the new one is still written under the node's
    // upper-case name and not under a lower-case one.
    EXPECT_EQ(sb.read_file("outb/139C0008.OUT"), h8 + packed("new8", 5020, 8) + "\0\0"s);
    EXPECT_FALSE(sb.exists("outb/139c0008.out"));
}

TEST_F(Outbound, AnUnknownTagIsFatalAfterItsLogLine) {
    config();
    // The log line comes before the tag is looked up, so it has no style to name and says
    // "Unknown"; the error then ends the run with exit code 1.
    RunResult r = run_script("DoOutbound('NOPE');", 1);
    EXPECT_TRUE(logged("Making Unknown Outbound")) << dump();
    EXPECT_TRUE(logged("PERL: perl_DoOutbound() binkarea undefined: `NOPE'")) << dump();
}

TEST_F(Outbound, ArgumentCountsAreFatal) {
    const vector<std::pair<string, string>> cases = {
        {"DoOutbound()", "perl_DoOutbound() argument count(need 1, exist 0)"},
        {"DoBrakeOutbound('a', 'b')", "perl_DoBrakeOutbound argument count (need 1, exist 2)"},
        {"isBusy('OUT')", "\aperl_isBusy() argument count (need 2, exist 1)"},
        {"IgnoreBsy()", "\aperl_IgnoreBsy() argument count (need 1, exist 0)"},
    };
    config();
    for (const auto& [call, text] : cases) {
        RunResult r = run_script(call + ";", 1);
        // Searched as part of the log, because a logged error has a prefix in front of it, and
        // some of these texts begin with a bell character.
        EXPECT_NE(sb.log().find(text), string::npos) << call << dump();
    }
}

// ---- the intermediate directory ----

TEST_F(Outbound, LocalAttachesGoToAttachListsAndThePacketCarriesBareNames) {
    config();
    // The words after -s are file names for an attach and file requests for a request, and -a
    // gives the attributes. The two hold attaches share one list and one packet, so there is one
    // hif and one hip. The mail that carries the request is a normal message as well and makes the
    // second oip.
    run_script("CreateMail('OUT', '@2:5020/7 Joe', '-s @/x/files/a.zip /x/b.txt', '-a @file kfs hold');"
               "CreateMail('OUT', '@2:5020/7 Joe', '-s @/x/c.txt', '-a @file hold');"
               "CreateMail('OUT', '@2:5020/7 Joe', '-s @plain');"
               "CreateMail('OUT', '@2:5020/7 Joe', '-s @crash', '-a @crash');"
               "CreateMail('OUT', '@2:5020/8 Joe', '-s @NODELIST FILES', '-a @request');");
    const vector<string> hif = qdx(".hif"), hip = qdx(".hip"), oip = qdx(".oip"),
                         cip = qdx(".cip"), ir = qdx(".ir");
    ASSERT_EQ(hif.size(), 1u) << dump();
    ASSERT_EQ(hip.size(), 1u) << dump();
    ASSERT_EQ(oip.size(), 2u) << dump();  // node 7 and node 8
    ASSERT_EQ(cip.size(), 1u) << dump();
    ASSERT_EQ(ir.size(), 1u) << dump();
    // "kfs" belongs to the whole first message, so both of its files get the "^" prefix. The file
    // of the second message follows in the same list without one.
    EXPECT_EQ(sb.read_file("outb.qdx/" + hif[0]),
              addr8(2, 5020, 7, 0) + "^/x/files/a.zip\r\n^/x/b.txt\r\n/x/c.txt\r\n");
    EXPECT_EQ(sb.read_file("outb.qdx/" + ir[0]), addr8(2, 5020, 8, 0) + "NODELIST\r\nFILES\r\n");
    const string packet = sb.read_file("outb.qdx/" + hip[0]);
    EXPECT_NE(packet.find("Joe\0qordep\0a.zip b.txt\0"s), string::npos);
    EXPECT_NE(packet.find("Joe\0qordep\0c.txt\0"s), string::npos);
    // One header, no terminator.
    EXPECT_EQ(packet.substr(0, 2), le16(1));
    // The CR of the last text line and the zero that ends the message. A finished packet would
    // have two more zero bytes, which DoOutbound adds later.
    EXPECT_EQ(packet.substr(packet.size() - 2), "\r\0"s);
    // The intermediate files are this system's own.
    struct stat st{};
    ASSERT_EQ(::stat(sb.path("outb.qdx/" + hif[0]).c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logged("   FIF : ^/x/files/a.zip")) << dump();
}

// A new attach or request list appears only with its first lines, yet the
// log tells its creation first and then what went into it.
TEST_F(Outbound, ANewListIsLoggedBeforeItsLines) {
    config();
    run_script("CreateMail('OUT', '@2:5020/7 Joe', '-s @/x/a.zip /x/b.txt', '-a @file kfs');"
               "CreateMail('OUT', '@2:5020/7 Joe', '-s @/x/c.txt', '-a @file kfs');"
               "CreateMail('OUT', '@2:5020/8 Joe', '-s @NODELIST FILES', '-a @request');");
    const vector<string> fif = qdx(".fif"), ir = qdx(".ir");
    ASSERT_EQ(fif.size(), 1u) << dump();
    ASSERT_EQ(ir.size(), 1u) << dump();
    // Taken once after the run, so the positions compared below all refer to the same list of
    // lines.
    const vector<string> log = sb.log_lines();
    struct List {
        string created;
        vector<string> lines;
    } lists[] = {
        {"   " + sb.home() + "outb.qdx/" + fif[0] + " created for 2:5020/7",
         {"   FIF : ^/x/a.zip", "   FIF : ^/x/b.txt"}},
        {"   " + sb.home() + "outb.qdx/" + ir[0] + " created for 2:5020/8",
         {"   IR : NODELIST", "   IR : FILES"}},
    };
    for (const List& l : lists) {
        const int at = index_of(log, l.created);
        ASSERT_GE(at, 0) << dump();
        // Two messages add to the attach list, but it is created once and so announced once.
        EXPECT_EQ(count_equal(log, l.created), 1) << dump();
        // The entries must follow the creation line directly and in the order of the subject, so
        // line i of the list is at position `at` + 1 + i.
        for (std::size_t i = 0; i < l.lines.size(); ++i)
            EXPECT_EQ(log[std::size_t(at) + 1 + i], l.lines[i]) << dump();
    }
    // The second message's line goes into the same list: no creation.
    EXPECT_EQ(log[std::size_t(index_of(log, "   FIF : ^/x/c.txt")) - 1].find(" created for "),
              string::npos)
        << dump();
}

TEST_F(Outbound, UnsafeAttachWordsAreRefused) {
    config();
    // "~" and "#" have a meaning at the start of a flow file line: the reader skips "~" lines as
    // done and takes "#" as a request to truncate the file after sending. Names that begin with
    // them are therefore refused, and the remaining word of the same subject is still attached.
    run_script("CreateMail('OUT', '@2:5020/7 Joe', '-s @~/x/evil #/etc/passwd /x/ok', '-a @file');");
    const vector<string> fif = qdx(".fif");
    ASSERT_EQ(fif.size(), 1u) << dump();
    EXPECT_EQ(sb.read_file("outb.qdx/" + fif[0]), addr8(2, 5020, 7, 0) + "/x/ok\r\n");
    EXPECT_TRUE(logged("write_FIF: unsafe file name refused: `~/x/evil'")) << dump();
}

TEST_F(Outbound, InTransitAttachesAndRequestsAreNotHonoured) {
    config();
    // A file attach and a request received from elsewhere (no LOCAL).
    sb.write_file("in/0000000a.pkt", pkt_header(5020, 2, 5020, 1) +
                                         packed("/etc/passwd", 5020, 7, 0x0010) +
                                         packed("SECRET", 5020, 7, 0x0800) + "\0\0"s);
    run_script("Scan('IN'); while (ReadMsg()) { Move('OUT'); }");
    EXPECT_TRUE(qdx(".fif").empty());
    EXPECT_TRUE(qdx(".ir").empty());
    // The messages themselves are still forwarded, together in one packet; just the attach and the
    // request are dropped.
    ASSERT_EQ(qdx(".oip").size(), 1u) << dump();
    EXPECT_TRUE(logged("writeOIP: file attach of non-local mail refused: `/etc/passwd'")) << dump();
    EXPECT_TRUE(logged("writeOIP: file request of non-local mail refused: `SECRET'")) << dump();
}

// A directory that cannot be made where the intermediate files go ends the
// run: what was to go there stays where it came from, and nothing of it is
// left half-written. The clean-up writes a changed current message back
// once more, and ends at once when that fails again.
struct UnmakeableCase {
    const char* what;
    string script;
    string source;        // the file the mail came from, "" for none
    bool source_as_read;  // kept byte for byte (a *.MSG file gets our Via)
    int logged, captured, on_stderr;  // the fix_path line: in the log as it
                                      // is, captured from the script, after it
};

TEST_F(Outbound, AnIntermediateDirectoryThatCannotBeMadeEndsTheRunKeepingTheSource) {
    // All three sources are written for every case, whichever one the script uses. The directory
    // checks at the end can then be the same for all of them.
    const std::map<string, string> sources = {
        {"net/1.msg", msg_file("Me", "Joe", "stored", {2, 345, 7, 0}, {2, 5020, 1, 0}, 0x0101,
                               "\x01INTL 2:345/7 2:5020/1\rstored text\r")},
        {"in/0000000a.pkt",
         pkt_header(5020, 2, 5020, 1) + packed("in transit", 345, 7) + "\0\0"s},
        // A file attach: CheckPath finds both files, and their paths take two
        // subjects.
        {"outb/139c0007.out",
         pkt_header(5020, 1, 5020, 7) + packed("a.zip b.zip", 5020, 7, 0x0111) + "\0\0"s},
    };
    // The three numbers say where the error shows up. When ReadMsg writes the changed message
    // back, the first failure is caught from the script and the clean-up fails once more on
    // stderr: 2 in the log, 1 captured, 1 on stderr. When the script has already ended, there is
    // just the later failure: 1, 0, 1. CreateMail has no source to write back, so it fails once.
    const vector<UnmakeableCase> cases = {
        {"CreateMail", "CreateMail('OUT', '@2:5020/7 Joe', '-s @hi');", "", true, 1, 1, 0},
        {"Move from *.MSG", "Scan('NET'); ReadMsg(); Move('OUT');", "net/1.msg", false, 1, 1, 0},
        {"CopyArea from a packet", "Scan('IN'); ReadMsg(); CopyArea('OUT');", "in/0000000a.pkt",
         true, 1, 1, 0},
        {"write-back on ReadMsg", "Scan('OUT'); ReadMsg(); SetFlavor('crash'); ReadMsg();",
         "outb/139c0007.out", true, 2, 1, 1},
        {"write-back at the end", "Scan('OUT'); ReadMsg(); SetFlavor('crash');",
         "outb/139c0007.out", true, 1, 0, 1},
        {"CheckPath's extra mail", "Scan('OUT'); ReadMsg(); CheckPath('@path FILES');",
         "outb/139c0007.out", true, 2, 1, 1},
    };
    for (const UnmakeableCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.make_dir("outb");
        box.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\nFIDOAREA " +
                                        box.home() + "net NET\nPKTAREA " + box.home() +
                                        "in IN\nBINKAREA " + box.home() + "outb OUT\n"));
        for (const auto& [name, bytes] : sources) box.write_file(name, bytes);
        // A link to nowhere: no directory, and no file to be replaced by one.
        const string qdx = box.path("outb.qdx");
        // mkdir does not follow a symbolic link at the end of its path, so it fails with "File
        // exists" although the target is missing. That is the text checked further down.
        ASSERT_EQ(::symlink(box.path("nowhere/qdx").c_str(), qdx.c_str()), 0);
        box.write_file("files/a.zip", "a");
        box.write_file("files/b.zip", "b");
        string script = c.script;
        // The table is built before the sandbox exists and cannot hold its path, so the word FILES
        // stands for it until here.
        if (const std::size_t at = script.find("FILES"); at != string::npos)
            script.replace(at, 5, box.path("files/"));
        box.write_script("t.pl", "sub t { " + script + " }\n1;\n");
        const RunResult r = box.run({"t"});
        const vector<string> log = box.log_lines();
        EXPECT_EQ(r.exit_code, 1) << r.err << box.log();
        const string line = "fix_path: error making dir: `" + qdx + "'";
        EXPECT_EQ(count_equal(log, line), c.logged) << box.log();
        EXPECT_EQ(count_equal(log, "PERL: \a" + line), c.captured) << box.log();
        // The system's reason is expected as often as the captured error line, since both belong
        // to the same failure in the script.
        EXPECT_EQ(count_equal(log, "PERL: " + qdx + ": File exists"), c.captured) << box.log();
        EXPECT_EQ(count_equal(split_lines(r.err), "\a" + line), c.on_stderr) << r.err;
        EXPECT_EQ(count_containing(log, "program aborted"), c.captured) << box.log();
        // Nothing claims the mail arrived.
        EXPECT_EQ(count_containing(log, "area OUT"), 0) << box.log();
        EXPECT_EQ(count_containing(log, "in OUT"), 0) << box.log();
        if (!c.source.empty()) {
            // A packet must be byte for byte the same. The *.MSG file may have gained our Via
            // line, so there just its text is looked for.
            if (c.source_as_read)
                EXPECT_EQ(box.read_file(c.source), sources.at(c.source));
            else
                EXPECT_NE(box.read_file(c.source).find("stored text\r"s), string::npos);
        }
        // No lock file, busy flag or intermediate file is left.
        EXPECT_EQ(box.list_dir(""), (vector<string>{"files", "in", "net", "outb", "outb.qdx",
                                                    "qordep.cfg", "qordep.log", "t.pl"}));
        EXPECT_EQ(box.list_dir("outb"), vector<string>{"139c0007.out"});
        EXPECT_EQ(box.list_dir("in"), vector<string>{"0000000a.pkt"});
        EXPECT_EQ(box.list_dir("net"), vector<string>{"1.msg"});
        struct stat st{};
        // lstat looks at the link itself. stat would follow it to a target that does not exist and
        // fail.
        EXPECT_EQ(::lstat(qdx.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// ---- reading the outbound ----

TEST_F(Outbound, PacketsAndFlowFilesAreReadAndRewrittenWithWhatWasKept) {
    config();
    const string h = pkt_header(5020, 1, 5020, 7);
    const string pkt = h + packed("first") + packed("second") + "\0\0"s;
    sb.write_file("outb/139c0007.out", pkt);
    // One line of each kind: "^" and "#" prefixes, a "~" line that is already sent, and a last
    // line without CR LF. The sent line must not be offered to the script but must survive the
    // rewrite.
    sb.write_file("outb/139c0007.hlo", "^/x/a.zip\r\n#/x/b.log\r\n~/x/sent\r\n/x/c.txt");
    sb.write_file("outb/139c0007.pnt/00000002.cut",
                  pkt_header(5020, 1, 5020, 7, 2) + packed("point") + "\0\0"s);
    sb.write_file("outb/139c0007.dlo", "");  // a mailer's poll: empty, not read
    sb.write_file("outb.003/00640002.out", pkt_header(5020, 1, 100, 2, 0, 3) + "\0\0"s);
    // SetFlavor('') names no flavour and leaves the message as it is, but makes the program log
    // the flavour taken from the file name. That gives three HOLD lines for the .hlo entries and
    // one CRASH line for the point's .cut.
    run_script("Scan('OUT'); while (ReadMsg()) { SetFlavor('');"
               " out(GetSubject(), ExpandMacro('PKTTO'), GetRouting(), GetAttribute());"
               " Kill() if GetSubject() eq '/x/b.log'; }");
    // Packets first, then flow files, then each point directory.
    EXPECT_EQ(out(), (vector<string>{
                         "first|2:5020/7|2:5020/7|LOCAL PRIVATE INTL LASTVIA SEEN",
                         "second|2:5020/7|2:5020/7|LOCAL PRIVATE INTL LASTVIA SEEN",
                         "/x/a.zip|2:5020/7|2:5020/7|FILE LOCAL PRIVATE KFS DUMMYATTACH",
                         "/x/b.log|2:5020/7|2:5020/7|FILE LOCAL PRIVATE TFS DUMMYATTACH",
                         "/x/c.txt|2:5020/7|2:5020/7|FILE LOCAL PRIVATE DUMMYATTACH",
                         "point|2:5020/7.2|2:5020/7.2|LOCAL PRIVATE INTL LASTVIA SEEN",
                     }))
        << dump();
    // Nothing in this packet was changed, so it must be the same to the last byte, header and Via
    // lines included.
    EXPECT_EQ(sb.read_file("outb/139c0007.out"), pkt);
    // Just the killed entry is gone. The last line still has no CR LF, as the kept lines are
    // written back as they were found.
    EXPECT_EQ(sb.read_file("outb/139c0007.hlo"), "^/x/a.zip\r\n~/x/sent\r\n/x/c.txt");
    EXPECT_EQ(count_equal(sb.log_lines(), "   Changed Flavour to HOLD"), 3) << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "   Changed Flavour to CRASH"), 1) << dump();
    EXPECT_TRUE(logged("Opening ?LO `" + sb.home() + "outb/139c0007.hlo'  from 2:5020/1 to 2:5020/7"))
        << dump();
    EXPECT_TRUE(sb.list_dir("outb.qdx").empty());
    EXPECT_FALSE(sb.exists("outb/139c0007.bsy"));
    EXPECT_FALSE(sb.exists("outb/139c0007.pnt/00000002.bsy"));
}

TEST_F(Outbound, ZoneDirectoriesAreScannedWithNoMainZone) {
    // With this option the directory without a zone suffix is left out, so "main" does not appear.
    // Zone 2 is then read from outb.002, like any other zone from its own directory.
    config(" NoMainZone");
    sb.write_file("outb/139c0007.out", pkt_header(5020, 1, 5020, 7) + packed("main") + "\0\0"s);
    sb.write_file("outb.002/139c0008.out",
                  pkt_header(5020, 1, 5020, 8) + packed("two", 5020, 8) + "\0\0"s);
    sb.write_file("outb.003/00640002.flo", "/x/three\r\n");
    run_script("Scan('OUT'); while (ReadMsg()) { out(GetSubject(), ExpandMacro('PKTTO')); }");
    EXPECT_EQ(out(), (vector<string>{"two|2:5020/8", "/x/three|3:100/2"})) << dump();
}

TEST_F(Outbound, KillingEveryMessageRemovesAPacketButKeepsAnEmptyFlowFile) {
    config();
    sb.write_file("outb/139c0007.out", pkt_header(5020, 1, 5020, 7) + packed("a") + "\0\0"s);
    sb.write_file("outb/139c0007.flo", "/x/a\r\n/x/b\r\n");
    run_script("Scan('OUT'); while (ReadMsg()) { Kill(); }");
    // A packet without messages is deleted, but a flow file is cut to length zero and stays.
    EXPECT_FALSE(sb.exists("outb/139c0007.out"));
    EXPECT_TRUE(sb.exists("outb/139c0007.flo"));
    EXPECT_EQ(sb.read_file("outb/139c0007.flo"), "");
}

TEST_F(Outbound, ReroutedAndReflavouredMailLeavesItsFileForTheIntermediateDirectory) {
    config();
    const string h = pkt_header(5020, 1, 5020, 7);
    sb.write_file("outb/139c0007.out", h + packed("stay") + packed("crash me") + "\0\0"s);
    sb.write_file("outb/139c0007.hlo", "^/x/a.zip\r\n/x/b\r\n");
    // Each file loses one message and keeps one. A new route changes the node and a new flavour
    // changes the extension, so in both cases the message no longer belongs in the file it was
    // read from.
    run_script("Scan('OUT'); while (ReadMsg()) {"
               " RouteTo('2:5020/9') if GetSubject() eq '/x/a.zip';"
               " SetFlavor('crash') if GetSubject() eq 'crash me'; }");
    EXPECT_EQ(sb.read_file("outb/139c0007.hlo"), "/x/b\r\n");
    EXPECT_EQ(sb.read_file("outb/139c0007.out"), h + packed("stay") + "\0\0"s);
    const vector<string> hif = qdx(".hif"), cip = qdx(".cip");
    ASSERT_EQ(hif.size(), 1u) << dump();
    // The entry keeps its hold flavour and its "^" prefix; just the address in front is the new
    // one, 2:5020/9.
    EXPECT_EQ(sb.read_file("outb.qdx/" + hif[0]), addr8(2, 5020, 9, 0) + "^/x/a.zip\r\n");
    ASSERT_EQ(cip.size(), 1u) << dump();
    EXPECT_NE(sb.read_file("outb.qdx/" + cip[0]).find("crash me\0"s), string::npos);
    // Moved on into the outbound, they are where they belong.
    run_script("DoOutbound('OUT');");
    EXPECT_EQ(sb.read_file("outb/139c0009.hlo"), "^/x/a.zip\r\n");
    EXPECT_NE(sb.read_file("outb/139c0007.cut").find("crash me\0"s), string::npos);
}

TEST_F(Outbound, ABusyFileIsSkippedAndADamagedOneSetAside) {
    config();
    const string busy = pkt_header(5020, 1, 5020, 7) + packed("busy") + "\0\0"s;
    sb.write_file("outb/139c0007.out", busy);
    sb.write_file("outb/139c0007.bsy", "");
    // There is no terminator, so this packet counts as damaged. Its .bad name is free here, so it
    // is used directly, without a serial name.
    sb.write_file("outb/139c0008.out", pkt_header(5020, 1, 5020, 8) + packed("x", 5020, 8));
    sb.write_file("outb/139c0009.out", pkt_header(5020, 1, 5020, 9) + packed("ok", 5020, 9) +
                                           "\0\0"s);
    run_script("Scan('OUT'); while (ReadMsg()) { out(GetSubject()); }");
    EXPECT_EQ(out(), (vector<string>{"ok"})) << dump();
    EXPECT_EQ(sb.read_file("outb/139c0007.out"), busy);
    EXPECT_TRUE(sb.exists("outb/139c0007.bsy"));
    EXPECT_TRUE(logged("Skipping busy ?ut/?lo: `" + sb.home() + "outb/139c0007.out'")) << dump();
    EXPECT_FALSE(sb.exists("outb/139c0008.out"));
    EXPECT_TRUE(sb.exists("outb/139c0008.bad"));
    // The reader's own flag for node 8 is gone again, although the packet turned out to be
    // damaged. The flag of node 7 was there before and stays.
    EXPECT_FALSE(sb.exists("outb/139c0008.bsy"));
}

TEST_F(Outbound, MailMovedIntoTheOutboundCanBeReadBackUnchanged) {
    config();
    run_script("CreateMail('OUT', '@2:5020/7 Joe', '-s @hello', '-l @text');"
               "DoOutbound('OUT');");
    const string before = sb.read_file("outb/139c0007.out");
    ASSERT_FALSE(before.empty()) << dump();
    // Scanning normally adds our Via line to mail that passes through. This message already ends
    // with one, so the packet must come out with the same bytes as `before`.
    run_script("Scan('OUT'); while (ReadMsg()) { out(GetSubject(), GetTo()); }");
    EXPECT_EQ(out(), (vector<string>{"hello|2:5020/7 Joe"})) << dump();
    EXPECT_EQ(sb.read_file("outb/139c0007.out"), before);
}

// ---- routing, flavours and busy state ----

TEST_F(Outbound, RoutingBlocksRouteByTheFirstMatchingLine) {
    // A line gives optional flavours, the address to route to and the pattern it applies to, and
    // the first matching line wins. For 2:345/7, `first` gives 2:345/1, but `second` gives 2:5/1,
    // because its wide pattern comes before the narrower one. A "*" in the target takes the
    // message's own number, so `same` routes 2:345/7 to itself. A "#" as the node takes the hub
    // from the nodelist, here 2:345/5.
    const string blocks =
        "DATA ROUTING first\ncrash !hold 2:345/1 2:345/*\n2:5/1 2:*/*\n#END#\n"
        "DATA ROUTING second\n2:5/1 2:*/*\n2:345/1 2:345/*\n#END#\n"
        "DATA ROUTING same\n2:*/* 2:345/*\n#END#\n"
        "DATA ROUTING none\n2:5/1 3:*/*\n#END#\n"
        "DATA ROUTING hub\n2:*/# 2:*/*\n#END#\n"
        "DATA NODELIST world\nndx nl NODELIST\n#END#\n";
    // 2:345/7 is listed under the hub 2:345/5; 2:10/3 is listed nowhere.
    sb.write_file("nl/NODELIST.001", ";A\r\nZone,2,Europe,X,ZC,-,300\r\nHost,345,Net,X,NC,-,300\r\n"
                                     "Hub,5,Hub_5,X,H,-,300\r\n,7,Node_7,X,N,-,300\r\n");
    config("", blocks);
    // 0x0200 is the hold attribute, without Local or Private.
    sb.write_file("in/0000000a.pkt", pkt_header(5020, 2, 5020, 1) + packed("to 345/7", 345, 7, 0x0200) +
                                         packed("to 10/3", 10, 3) + "\0\0"s);
    // The blocks are applied one after another to the same message. Each result comes from the
    // message's destination and not from the route set before: `none` gives 2:345/7 directly after
    // `same`, and `hub` then finds 2:345/5.
    const string route_all = "Scan('IN'); while (ReadMsg()) { for my $b (@_)"
                             " { SetRouting($b); out(GetSubject(), $b, GetRouting()); } }";
    run_script("@_ = ('first', 'second', 'same', 'none', 'hub'); " + route_all);
    EXPECT_EQ(out(), (vector<string>{
                         "to 345/7|first|2:345/1", "to 345/7|second|2:5/1",
                         "to 345/7|same|2:345/7", "to 345/7|none|2:345/7", "to 345/7|hub|2:345/5",
                         "to 10/3|first|2:5/1", "to 10/3|second|2:5/1",
                         "to 10/3|same|2:10/3", "to 10/3|none|2:10/3", "to 10/3|hub|2:10/3"}))
        << dump();
    EXPECT_TRUE(logged("setrouting: message to 2:345/7 routed to 2:345/1")) << dump();
    EXPECT_TRUE(logged("setrouting: no routing found, do direct routing to 2:10/3")) << dump();
    // A hub "#" for a node the nodelist does not know routes it directly,
    // and at the default log level nothing says so.
    EXPECT_TRUE(logged("setrouting: message to 2:10/3 routed to 2:10/3")) << dump();
    config("", blocks + "DEBUG 0\n");
    // out() and the counts below read the whole log, so the lines of the first run have to go.
    sb.write_file("qordep.log", "");
    run_script("@_ = ('hub'); " + route_all);
    EXPECT_EQ(out(), (vector<string>{"to 345/7|hub|2:345/5", "to 10/3|hub|2:10/3"})) << dump();
    EXPECT_EQ(count_containing(sb.log_lines(), "setrouting"), 0) << dump();
    // The one line that mentions 10/3 is the script's own output, so the direct routing went
    // unreported.
    EXPECT_EQ(count_containing(sb.log_lines(), "10/3"), 1) << dump();
}

TEST_F(Outbound, MoveRoutesByARoutingBlock) {
    config("", "DATA ROUTING up\ncrash 2:5020/100 2:*/*\n#END#\n");
    sb.write_file("in/0000000a.pkt", pkt_header(5020, 2, 5020, 1) + packed("hi", 345, 7) + "\0\0"s);
    // Move takes the block through -u, with no SetRouting call. The mail is for 2:345/7 but goes
    // to 2:5020/100; node 100 is hex 0064, and the line's "crash" turns the extension into .cut.
    run_script("Scan('IN'); ReadMsg(); Move('OUT', '-u up'); DoOutbound('OUT');");
    // Routed to the block's address with the line's flavour.
    const string cut = sb.read_file("outb/139c0064.cut");
    ASSERT_FALSE(cut.empty()) << dump();
    EXPECT_EQ(cut.substr(2, 2), le16(100));  // destination node of the header
    EXPECT_NE(cut.find("Joe\0Me\0hi\0"s), string::npos);
}

TEST_F(Outbound, FlavoursAreSetAndClearedByName) {
    config();
    sb.write_file("in/0000000a.pkt", pkt_header(5020, 2, 5020, 1) + packed("hi", 345, 7, 0x0200) +
                                         "\0\0"s);
    // The message arrives with hold set. The first call adds crash and removes hold, and the
    // second adds to what is there, which gives "CRASH DIR IMM". The words are accepted in either
    // case.
    run_script("Scan('IN'); ReadMsg(); SetFlavor('crash !hold'); SetFlavor('Dir IMM');");
    EXPECT_TRUE(logged("   Changed Flavour to CRASH")) << dump();
    EXPECT_TRUE(logged("   Changed Flavour to CRASH DIR IMM")) << dump();
    RunResult r = run_script("Scan('IN'); ReadMsg(); SetFlavor('fast');", 1);
    EXPECT_TRUE(logged("PERL: perl_SetFlavor unknown flavor: `fast'")) << dump();
}

TEST_F(Outbound, RouteToTakesAnAddressOrAnAddressBlock) {
    config("", "DATA ADDRESS hub\n2:5020/50\n#END#\nDATA ADDRESS wild\n2:5020/*\n#END#\n");
    sb.write_file("in/0000000a.pkt", pkt_header(5020, 2, 5020, 1) + packed("hi", 345, 7) + "\0\0"s);
    // An argument that is no address is looked up as an ADDRESS block, whose one entry becomes the
    // route. The block `wild` holds a pattern instead of one address, so it cannot be a
    // destination and the call is fatal.
    run_script("Scan('IN'); ReadMsg(); RouteTo('2:5020/9'); out(GetRouting()); RouteTo('hub');"
               " out(GetRouting());");
    EXPECT_EQ(out(), (vector<string>{"2:5020/9", "2:5020/50"})) << dump();
    run_script("Scan('IN'); ReadMsg(); RouteTo('wild');", 1);
    EXPECT_TRUE(logged("PERL: perl_RouteTo() no such <Data Address> : `wild'")) << dump();
}

TEST_F(Outbound, IsBusyTestsTheFlagInTheAreasStyle) {
    config();
    sb.write_file("outb/139c0007.bsy", "");
    // Just node 7 has a flag, and the tag is accepted in lower case. The point 2:5020/7.1 has a
    // flag of its own in the node's .pnt directory, so the node's flag does not make it busy.
    run_script("out(isBusy('OUT', '2:5020/7'), isBusy('out', '2:5020/8'),"
               " isBusy('OUT', '2:5020/7.1'));");
    EXPECT_EQ(out(), (vector<string>{"1|0|0"})) << dump();
    // The point's directory is made for its flag.
    EXPECT_TRUE(sb.exists("outb/139c0007.pnt"));
    run_script("isBusy('OUT', 'nonsense');", 1);
    EXPECT_TRUE(logged("PERL: perl_isBusy() incorrect address : `nonsense'")) << dump();
    run_script("isBusy('NOPE', '2:5020/7');", 1);
    EXPECT_TRUE(logged("PERL: perl_isBusy() binkarea undefined: `NOPE'")) << dump();
    // Each wrong call ends its run, so every one of them needs a script of its own.
    run_script("IgnoreBsy('maybe');", 1);
    EXPECT_TRUE(logged("PERL: perl_IgnoreBsy() syntax: `maybe' (On/Off required)")) << dump();
}

}  // namespace
}  // namespace qordep::test
