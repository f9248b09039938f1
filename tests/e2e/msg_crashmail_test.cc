// A *.MSG message that qordep has written back is still read correctly by
// another FidoNet program: crashmail exports it from the same netmail area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

TEST(MsgInterop, CrashmailExportsAMessageQordepWroteBack) {
    NEED_PEERS("crashmail");
    Sandbox sb;
    for (const char* d : {"net", "outb", "inb", "tmp", "pkt"}) sb.make_dir(d);
    // A local netmail from us (2:5020/1) to 2:5020/2, not sent yet. crashmail
    // keeps 1.msg as its high-water mark, so the message is 2.msg.
    const string body = "\x01MSGID: 2:5020/1 12345678\rHello from qordep.\rSecond line.\r";
    MsgFile m;
    m.from = "Sysop";
    m.to = "Joe User";
    m.subject = "Interop test";
    m.date = "01 Jan 24  10:00:00";
    m.dest_net = 5020;
    m.dest_node = 2;
    m.orig_net = 5020;
    m.orig_node = 1;
    m.attr = 0x0101;
    m.text = body;
    sb.write_file("net/2.msg", msg_file_bytes(m));

    sb.write_config(minimal_config("CHAT OFF\nLOGFILE qordep.log\nFIDOAREA net NETMAIL\n"));
    sb.write_script("t.pl", "sub t { Scan('NETMAIL'); 1 while ReadMsg(); }\n");
    RunResult r = sb.run({"t"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    const string written = sb.read_file("net/2.msg");
    ASSERT_NE(written.find(body + "\x01Via 2:5020/1@fidonet @"), string::npos);

    const string h = sb.home();
    sb.write_file("crashmail.prefs",
                  "SYSOP \"Sysop\"\n"
                  "LOGFILE \"" + h + "crashmail.log\"\nLOGLEVEL 6\n"
                  "DUPEFILE \"" + h + "dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\n"
                  "DEFAULTZONE 2\n"
                  "INBOUND \"" + h + "inb\"\nOUTBOUND \"" + h + "outb\"\n"
                  "TEMPDIR \"" + h + "tmp\"\nCREATEPKTDIR \"" + h + "tmp\"\n"
                  "PACKETDIR \"" + h + "pkt\"\n"
                  "AKA 2:5020/1.0\nDOMAIN \"fidonet\"\n"
                  "NODE 2:5020/2.0 \"\" \"\" PACKNETMAIL\n"
                  "ROUTE \"*:*/*.*\" \"2:5020/2.0\" 2:5020/1.0\n"
                  "NETMAIL \"NETMAIL\" 2:5020/1.0 MSG \"" + h + "net\"\n");
    const string cmd = "cd '" + h + "' && crashmail SCAN SETTINGS '" + h +
                       "crashmail.prefs' >crashmail.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sb.read_file("crashmail.out");
    EXPECT_NE(sb.read_file("crashmail.log").find("1 message exported"), string::npos)
        << sb.read_file("crashmail.log");

    const vector<string> pkts = sb.list_dir("pkt");
    ASSERT_EQ(pkts.size(), 1u) << sb.read_file("crashmail.log");
    const string pkt = sb.read_file("pkt/" + pkts[0]);
    ASSERT_GT(pkt.size(), 58u + 14u);
    // The packed message: type 2, from node 1 to node 2, both in net 5020.
    EXPECT_EQ(pkt.substr(58, 10), le16(2) + le16(1) + le16(2) + le16(5020) + le16(5020));
    EXPECT_NE(pkt.find(string("01 Jan 24  10:00:00\0Joe User\0Sysop\0Interop test\0", 47)),
              string::npos);
    // Our text, our Via line and then crashmail's own.
    const auto at = pkt.find(body + "\x01Via 2:5020/1@fidonet @");
    ASSERT_NE(at, string::npos);
    const auto ours_end = pkt.find(" qordep 1.02/lnx 13-11-01\r\x01Via 2:5020/1 @", at);
    EXPECT_NE(ours_end, string::npos);
}

}  // namespace
}  // namespace qordep::test
