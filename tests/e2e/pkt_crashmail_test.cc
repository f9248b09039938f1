// Interoperation of packets: crashmail tosses a packet that Move wrote into a
// packet area (header, password and packed message as it expects them), and
// scripts read a packet that crashwrite made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/crashmail_prefs.h"
#include "e2e/harness.h"
#include "support/msg_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;
using namespace std::string_literals;

// Header fields of a *.MSG file have a fixed width and are padded with NULs, so the text ends at
// the first NUL. A field filled to its last byte has none: find() then gives npos and the whole
// field is returned. An offset past the end of s throws, so check the size of the message first.
string cstr(const string& s, std::size_t at, std::size_t w) {
    string f = s.substr(at, w);
    return f.substr(0, f.find('\0'));
}

// A stored netmail from 2:5020/1.5 to 2:345/6.
string netmail() {
    // INTL carries no points, so the sender's point 5 travels in FMPT. The literal is split before
    // FMPT because F is a hex digit and would otherwise be read as part of the \x01 escape.
    return msg_file("Pat Point", "Joe Remote", "Into a packet", {2, 345, 6, 0}, {2, 5020, 1, 5},
                    0x0101, "\x01INTL 2:345/6 2:5020/1\r\x01" "FMPT 5\rHello through a packet\r");
}

TEST(PktCrashmailInterop, CrashmailTossesAPacketThatMoveWrote) {
    NEED_PEERS("crashmail");
    Sandbox sb;
    for (const char* d : {"in", "pkt", "cm/out", "cm/inb", "cm/tmp", "cm/pkt", "cm/bad", "cm/net"})
        sb.make_dir(d);
    // The tag pw ties the two entries together: the DATA block gives the password SECRET for
    // 2:345/6, and the PKT area names the same tag, so the packet Move writes there carries that
    // password.
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\n"
                                   "DATA PASSWORDADDRESS pw\nSECRET 2:345/6\n#END#\n"
                                   "FIDOAREA in IN\nPKTAREA " + sb.home() + "pkt PKT pw\n"));
    sb.write_file("in/1.msg", netmail());
    sb.write_script("x.pl", "sub x { Scan('IN'); ReadMsg(); Move('PKT'); }\n1;\n");
    RunResult r = sb.run({"x"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    const vector<string> pkts = sb.list_dir("pkt");
    ASSERT_EQ(pkts.size(), 1u) << sb.log();
    const string packet = sb.read_file("pkt/" + pkts[0]);

    // A wrong password is refused by crashmail ...
    sb.write_file("cm/wrong.prefs", netmail_prefs(sb, "WRONG"));
    sb.write_file("cm/inb/" + pkts[0], packet);
    string cmd = crashmail_command(sb, "wrong.prefs", "TOSS");
    // The exit status is not checked for the refused packet; the log line and the empty cm/net
    // directory decide.
    std::system(cmd.c_str());
    EXPECT_NE(sb.read_file("cm/cm.log").find("Wrong password"), string::npos)
        << sb.read_file("cm/cm.log");
    EXPECT_TRUE(sb.list_dir("cm/net").empty());

    // ... and the right one lets the message in with its header and text.
    for (const string& f : sb.list_dir("cm/inb")) std::remove(sb.path("cm/inb/" + f).c_str());
    sb.write_file("cm/cm.prefs", netmail_prefs(sb, "SECRET"));
    sb.write_file("cm/inb/" + pkts[0], packet);
    cmd = crashmail_command(sb, "cm.prefs", "TOSS");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sb.read_file("cm/stdout");
    const string log = sb.read_file("cm/cm.log");
    EXPECT_NE(log.find("from 2:5020/1"), string::npos) << log;
    string found;
    for (const string& f : sb.list_dir("cm/net")) {
        const string m = sb.read_file("cm/net/" + f);
        // A stored message has a 190-byte header, so anything not longer has no text. The size
        // test also keeps cstr() within the string. The subject sits at offset 72, behind two
        // names of 36 bytes each.
        if (m.size() > 190 && cstr(m, 72, 72) == "Into a packet") found = m;
    }
    ASSERT_FALSE(found.empty()) << log;
    EXPECT_EQ(cstr(found, 0, 36), "Pat Point");
    EXPECT_EQ(cstr(found, 36, 36), "Joe Remote");
    // The numbers are stored low byte first: node 6 is 06 00, and net 345 (0x0159) is 59 01.
    EXPECT_EQ(found.substr(166, 2), le16(6));     // destination node
    EXPECT_EQ(found.substr(174, 2), le16(345));   // destination net
    EXPECT_NE(found.find("\x01INTL 2:345/6 2:5020/1\r"), string::npos);
    EXPECT_NE(found.find("\x01" "FMPT 5\r"), string::npos);
    EXPECT_NE(found.find("Hello through a packet\r"), string::npos);
}

TEST(PktCrashmailInterop, ScriptsReadAPacketThatCrashwriteMade) {
    NEED_PEERS("crashwrite");
    Sandbox sb;
    sb.make_dir("in");
    sb.write_file("text.txt", "Greetings from crashwrite\n");
    // The message addresses and the packet addresses are separate arguments: the first pair comes
    // back through GetHdr, the second pair and the password through GetPktHdr.
    const string cmd = "crashwrite DIR '" + sb.path("in") + "' FROMADDR 2:345/6 TOADDR 2:5020/1"
                       " FROMNAME Alice TONAME Bob SUBJECT Hello TEXT '" + sb.path("text.txt") +
                       "' PKTFROMADDR 2:345/6 PKTTOADDR 2:5020/1 PASSWORD pw >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(sb.list_dir("in").size(), 1u);
    const string name = sb.list_dir("in")[0];
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\nPKTAREA " +
                                   sb.home() + "in IN\n"));
    sb.write_script("x.pl",
                    "sub x { Scan('IN'); while (ReadMsg()) { Log(0, 'OUT ' . join('|', GetHdr()));"
                    " Log(0, 'OUT ' . join('|', GetPktHdr())); Log(0, 'OUT ' . join('', GetText())); } }\n1;\n");
    RunResult r = sb.run({"x"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    vector<string> out;
    // rfind with position 0 can match only at the start of the line, so this picks the script's
    // own lines and drops the tag of four characters.
    for (const string& l : sb.log_lines())
        if (l.rfind("OUT ", 0) == 0) out.push_back(l.substr(4));
    // One message gives three lines: header, packet header and text. A second message or a text
    // with line breaks in it would change the count.
    ASSERT_EQ(out.size(), 3u) << sb.log();
    EXPECT_EQ(out[0].rfind("Alice|2:345/6|Bob|2:5020/1|Hello|", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("2:345/6|2:5020/1|", 0), 0u) << out[1];
    EXPECT_NE(out[1].find("|pw|0|fe|"), string::npos) << out[1];
    EXPECT_NE(out[2].find("Greetings from crashwrite"), string::npos) << out[2];
    EXPECT_EQ(count_equal(sb.log_lines(), "Opening 2+ Pkt `" + sb.home() + "in/" + name +
                                              "'  from 2:345/6 to 2:5020/1"),
              1)
        << sb.log();
}

}  // namespace
}  // namespace qordep::test
