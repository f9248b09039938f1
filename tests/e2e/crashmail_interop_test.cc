// Interoperation: netmail that CreateMail and Move write into a *.MSG area
// is exported by crashmail (SCAN) with the INTL, FMPT and TOPT lines that
// route it.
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

// A stored netmail from 1:23/45.3 to 2:345/7.
string point_netmail() {
    // INTL carries no point numbers, so sender point 3 travels in FMPT. The literal is split
    // before FMPT because a hex escape takes every hex digit after it: \x01F would become the
    // single byte 0x1F.
    return msg_file("Pat Point", "Joe", "Moved mail", {2, 345, 7, 0}, {1, 23, 45, 3}, 0x0101,
                    "\x01INTL 2:345/7 1:23/45\r\x01" "FMPT 3\rMoved along\r");
}

TEST(CrashmailInterop, CreatedAndMovedNetmailIsExportedWithItsAddressKludges) {
    NEED_PEERS("crashmail");
    Sandbox sb;
    for (const char* d : {"net", "in", "cm/out", "cm/inb", "cm/tmp", "cm/pkt", "cm/bad"})
        sb.make_dir(d);
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                   "FIDOAREA net NETMAIL\nFIDOAREA in IN\n"));
    // crashmail keeps its highwater mark in 1.msg and never exports it.
    sb.write_file("net/1.msg", msg_file_bytes({}));
    sb.write_file("in/1.msg", point_netmail());
    // One message is created in NETMAIL and the other moved there from IN, so both ways of writing
    // a *.MSG file meet the same export.
    sb.write_script("x.pl",
                    "sub x { CreateMail('NETMAIL', '@2:345/7.3 Joe Point', '-s @Interop',"
                    " '-f @2:5020/1.5 Our Point', '-l @Hello crashmail');"
                    " Scan('IN'); ReadMsg(); Move('NETMAIL'); }\n1;\n");
    RunResult r = sb.run({"x"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    // The placeholder holds number 1, so the two new messages must get 2 and 3, numbers that
    // crashmail does export.
    ASSERT_EQ(sb.list_dir("net"), (vector<string>{"1.msg", "2.msg", "3.msg"})) << sb.log();

    const string cm = sb.path("cm/");
    // The catch-all route sends both messages to 2:345/7.0, which is why a single packet is
    // expected below.
    sb.write_file("cm/cm.prefs",
                  crashmail_prefs(sb, "AKA 2:5020/1.0\nDOMAIN \"fidonet\"\n"
                                      "NODE 2:345/7.0 \"\" \"\" PACKNETMAIL\n"
                                      "ROUTE \"*:*/*.*\" \"2:345/7.0\" 2:5020/1.0\n"
                                      "NETMAIL \"NETMAIL\" 2:5020/1.0 MSG \"" + sb.path("net") +
                                      "\"\n"
                                      "AREA \"BAD\" 2:5020/1.0 MSG \"" + cm + "bad\"\n"));
    const string cmd = crashmail_command(sb, "cm.prefs", "SCAN");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sb.read_file("cm/stdout");

    const vector<string> pkts = sb.list_dir("cm/pkt");
    // Stops the test here on any other count, since pkts[0] is read next.
    ASSERT_EQ(pkts.size(), 1u) << sb.read_file("cm/cm.log");
    const string pkt = sb.read_file("cm/pkt/" + pkts[0]);
    // The s suffix keeps the embedded NULs; a plain literal would end the search text after "Joe
    // Point". Sender 2:5020/1.5 gives FMPT 5 and recipient 2:345/7.3 gives TOPT 3, while INTL
    // names only the nodes.
    EXPECT_NE(pkt.find("Joe Point\0Our Point\0Interop\0\x01INTL 2:345/7 2:5020/1\r\x01"
                       "FMPT 5\r\x01TOPT 3\r\x01MSGID: 2:5020/1.5@fidonet "s),
              string::npos);
    // The recipient is point 0, so the text follows FMPT directly, with no TOPT and no second set
    // of address lines.
    EXPECT_NE(pkt.find("Joe\0Pat Point\0Moved mail\0\x01INTL 2:345/7 1:23/45\r\x01" "FMPT 3\r"
                       "Moved along\r"s),
              string::npos);
    EXPECT_NE(sb.read_file("cm/cm.log").find("Sending " + pkts[0] + " unpacked to 2:345/7.0"),
              string::npos) << sb.read_file("cm/cm.log");
}

}  // namespace
}  // namespace qordep::test
