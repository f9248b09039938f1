// JAM areas with the real binary: a missing base is created at its
// definition, crashmail tosses echomail into it (keeping the echo tag in the
// base, not in the text), and scripts read it with Scan and ReadMsg. In an
// area defined echomail that mail is echomail: with TOUCHECHOMAIL NO a
// read-only pass leaves the shared base byte for byte as it was; with
// TOUCHECHOMAIL YES each message is written back once with our Via line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

std::map<std::string, std::string> base_files(const Sandbox& sb) {
    std::map<std::string, std::string> files;
    for (const std::string& name : sb.list_dir("msg"))
        if (name.rfind("echo.", 0) == 0) files[name] = sb.read_file("msg/" + name);
    return files;
}

TEST(JamArea, CrashmailTossedEchomailIsEchomailInAnEchoArea) {
    NEED_PEERS("crashmail", "crashwrite");
    for (bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "TOUCHECHOMAIL YES" : "TOUCHECHOMAIL NO");
        Sandbox sb;
        for (const char* d : {"msg", "in", "out", "tmp"}) sb.make_dir(d);
        sb.write_config(minimal_config(std::string("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n") +
                                       "TOUCHECHOMAIL " + (touch ? "YES" : "NO") +
                                       "\nJAMAREA msg/echo TEST.ECHO echomail\n"));
        sb.write_script("t.pl",
                        "sub t { Scan('TEST.ECHO'); my $n = 0;"
                        " while (ReadMsg()) { $n++; my $tag = GetEchoName();"
                        " Log(1, 'attributes ' . GetAttribute());"
                        " Log(1, 'echo tag ' . (defined $tag ? $tag : 'none')); }"
                        " Log(1, \"read $n\"); }\n");
        // The first run creates the base that crashmail then opens.
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"t"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
            EXPECT_TRUE(sb.exists(std::string("msg/echo") + ext)) << ext;
        EXPECT_EQ(1, count_equal(sb.log_lines(), "read 0")) << sb.log();

        const std::string h = sb.home();
        sb.write_file("cm.prefs",
                      "SYSOP \"Sysop\"\nLOGFILE \"" + h + "cm.log\"\nLOGLEVEL 6\n"
                      "DUPEFILE \"" + h + "dupes\" 200\nDUPEMODE IGNORE\nINBOUND \"" + h + "in\"\n"
                      "OUTBOUND \"" + h + "out\"\nTEMPDIR \"" + h + "tmp\"\nCREATEPKTDIR \"" + h +
                      "tmp\"\nPACKETDIR \"" + h + "out\"\nSTATSFILE \"" + h + "stats\"\n"
                      "IMPORTSEENBY\nAKA 2:5020/1.0\nDOMAIN \"FidoNet\"\nNODE 2:5020/2.0 \"\" \"\"\n"
                      "NETMAIL \"NETMAIL\" 2:5020/1.0 JAM \"" + h + "msg/net\"\n"
                      "AREA \"BAD\" 2:5020/1.0 JAM \"" + h + "msg/bad\"\n"
                      "AREA \"TEST.ECHO\" 2:5020/1.0 JAM \"" + h + "msg/echo\"\nEXPORT 2:5020/2.0\n");
        sb.write_file("t.txt", "Line one\n");
        std::string cmd = "cd " + h + " && crashwrite DIR in FROMNAME 'Jane Echo' FROMADDR 2:5020/2"
                          " TONAME All TOADDR 2:5020/1 SUBJECT Hi AREA TEST.ECHO TEXT t.txt"
                          " PKTFROMADDR 2:5020/2 PKTTOADDR 2:5020/1 >/dev/null 2>&1 &&"
                          " crashmail SETTINGS cm.prefs TOSS >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        const std::map<std::string, std::string> tossed = base_files(sb);
        ASSERT_EQ(4u, tossed.size());
        // crashmail keeps the echo tag out of the text.
        ASSERT_EQ(std::string::npos, tossed.at("echo.jdt").find("AREA:")) << tossed.at("echo.jdt");

        sb.write_file("qordep.log", "");
        r = sb.run({"t"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        std::vector<std::string> log = sb.log_lines();
        EXPECT_EQ(1, count_equal(log, "read 1")) << sb.log();
        // Echomail by the area's definition; no AREA: line, so no echo tag.
        EXPECT_EQ(1, count_containing(log, "attributes ")) << sb.log();
        EXPECT_EQ(1, count_containing(log, " ECHOMAIL")) << sb.log();
        EXPECT_EQ(1, count_equal(log, "echo tag none")) << sb.log();
        if (!touch) {
            // A read-only pass: nothing written, the shared base unchanged.
            EXPECT_EQ(0, count_containing(log, "updated in")) << sb.log();
            EXPECT_EQ(1, count_containing(log, "Read : 1  Written : 0")) << sb.log();
            EXPECT_EQ(tossed, base_files(sb));
            continue;
        }
        EXPECT_EQ(1, count_containing(log, "1 Jane Echo (2:5020/2) -> All (")) << sb.log();
        EXPECT_EQ(1, count_equal(log, "   1 updated in TEST.ECHO")) << sb.log();
        EXPECT_NE(std::string::npos, sb.read_file("msg/echo.jhr").find("Via 2:5020/1@fidonet @"));

        // Our Via line is last now: read again, nothing written.
        const std::map<std::string, std::string> stamped = base_files(sb);
        sb.write_file("qordep.log", "");
        r = sb.run({"t"});
        EXPECT_EQ(1, count_equal(sb.log_lines(), "read 1")) << sb.log();
        EXPECT_EQ(1, count_containing(sb.log_lines(), "Read : 1  Written : 0")) << sb.log();
        EXPECT_EQ(stamped, base_files(sb));
    }
}

}  // namespace
}  // namespace qordep::test
