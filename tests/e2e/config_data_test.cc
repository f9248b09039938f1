// Data blocks and area definitions read by the binary: a full configuration
// is accepted, and every malformed line ends the run with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Order matters here: COMPRESSFILE stands before the ADDRESSPACKER block that names ZIP, and the
// blocks Sys, Pw and Pl stand before the areas that refer to them by tag.
const char* kAllBlocks =
    "MAINADDRESS 2:5020/9999 fidonet\n"
    "CHAT OFF\n"
    "DATA SYSTEM Sys\n2:5020/9999 fidonet 2 1\n1:1/1 fidonet 1\n#END#\n"
    "DATA ADDRESS Mine\n2:5020/9999\n2:5020/9999.*\n#END#\n"
    "DATA ADDRESSNAME Sysops\n2:5020/1 John Doe\n#END#\n"
    "COMPRESSFILE compress.cfg\n"
    "DATA ADDRESSPACKER Pack\n2:*/* ZIP 100k\n#END#\n"
    "DATA ATTRIBUTE Att\nPRIVATE !SENT\n#END#\n"
    "DATA DATE Dt\n*.*.* Sat Sun\n1.1.2026\n#END#\n"
    "DATA DAYOFWEEK Dw\nMon Tue\n#END#\n"
    "DATA LENGTHADDRESS La\n100k 2:*/*\n#END#\n"
    "DATA PKTLENGTH Pl\n200k 2:*/*\n#END#\n"
    "DATA MACRO M\nSYSOP The Sysop\n#END#\n"
    "DATA MESSAGEAGE Ma\n10:0\n#END#\n"
    "DATA MESSAGELENGTH Ml\n1000\n#END#\n"
    "DATA NAME Nm\nJohn Doe\n#END#\n"
    "DATA PASSWORDADDRESS Pw\nsecret 2:5020/1\n#END#\n"
    "DATA PASSWORDNAME Pn\nJohn secret\n#END#\n"
    "DATA PROCESSAGE Pa\n1:0\n#END#\n"
    "DATA READDRESSLIST Rl\n2:5020/1 2:5020/2\n#END#\n"
    "DATA ROUTING Rt\ncrash 2:5020/* 2:5020/1\n#END#\n"
    "DATA SUBJECT Sb\nhello\n#END#\n"
    "DATA TEXTSTRING Ts\nsome text\n#END#\n"
    "DATA KLUDGE Kl\nMSGID\n#END#\n"
    "DATA ECHONAME En\nFIDO.*\n#END#\n"
    "DATA ALIAS Al\nanything at all\n#END#\n"
    "FIDOAREA netmail NETMAIL Sys\n"
    "FIDOAREA echo ECHO echomail\n"
    "BINKAREA outbound OUT Sys Pw NoMainZone\n"
    "PKTAREA pkt PKT Sys echomail Pl b-box\n"
    "TEXTAREA text/area.txt TXT\n"
    "ECHOAREA FIDO.TEST echo2 2:5020/1 2:5020/2\n";

class ConfigData : public ::testing::Test {
protected:
    void SetUp() override {
        // The areas point at these directories, and a missing one ends the run with "path not
        // found", as the nodir case below shows. They are made once per test, so all cases of a
        // loop share them.
        for (const char* d : {"netmail", "echo", "echo2", "outbound", "pkt", "text"}) sb.make_dir(d);
    }
    Sandbox sb;
};

TEST_F(ConfigData, EveryBlockTypeAndAreaKindIsAccepted) {
    sb.write_config(kAllBlocks);
    // ADDRESSPACKER names an archiver of the compress configuration.
    sb.write_file("compress.cfg", "Archiver ZIP\nExtension zip\nIdent 0,504b0304\n"
                                  "Add true %a %f\nExtract true %a %f\nEnd Archiver\n");
    // Defines the same tag twice from Perl. Unlike a duplicate tag in the configuration file,
    // which ends the run, the second call must replace the first and let the script go on to log
    // ok.
    sb.write_script("t.pl",
                    "sub t { DefDataBlock('ADDRESS', 'Late', ['1:2/3']);\n"
                    "  DefDataBlock('ADDRESS', 'Late', ['1:2/4']); Log(0, 'ok'); }\n");
    RunResult r = sb.run({"-d", "4", "t"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    vector<string> log = sb.log_lines();
    // The second definition resets the tag and registers it again.
    EXPECT_EQ(count_equal(log, "Tag defined: `LATE' (ADDRESS)"), 2) << sb.log();
    // Only the second call finds the tag taken, so the reset notice appears once although the
    // definition is logged twice.
    EXPECT_EQ(count_equal(log, "perl_DefDataBlock() tag Late has already been defined, reset"), 1);
    EXPECT_EQ(count_equal(log, "ok"), 1);
}

TEST_F(ConfigData, MalformedLinesEndTheRun) {
    const string cfg = sb.home() + "qordep.cfg";
    auto pos = [&](int line) { return cfg + " -- line #" + std::to_string(line) + ","; };
    const string head = "MAINADDRESS 2:5020/9999 fidonet\n";  // line 1
    struct Case {
        string text;
        string err;
    } cases[] = {
        {"DATA ADDRESS A\nfido\n#END#\n", "\a" + pos(3) + " incorrect address : `fido'\n"},
        {"DATA SYSTEM S\n2:5020/1 fidonet\n#END#\n", "\a" + pos(3) + " no zones defined\n"},
        {"DATA ADDRESS A\n1:2/3\n#END#\nDATA NAME a\nx y\n#END#\n",
         "\a" + pos(5) + " DATA NAME a, tag already defined: `a'\n"},
        {"FIDOAREA nodir NETMAIL\n", "\a" + pos(2) + " path not found: `nodir'\n\n"},
        {"FIDOAREA netmail NETMAIL NoSys\n",
         "\a" + pos(2) + " data system block undefined : `NoSys'"},
        {"BINKAREA outbound OUT Bogus\n",
         "\a" + pos(2) + " data not found or syntax error: `Bogus'"},
        {"TEXTAREA text/ TXT\n", "\a" + pos(2) + " incorrect filename `'\n"},
        {"ECHOAREA FIDO.TEST echo2\n", "\a" + pos(2) + " error defining echoarea\n"},
        {"BADAREA BAD echo2 2:5020/1\nECHOAREA X echo2 2:5020/1\n",
         "bad area already defined\n\a" + pos(3) + " error defining echoarea\n"},
    };
    for (const auto& c : cases) {
        // Replaces the previous case's configuration in the same sandbox, so each text is judged
        // with only head before it.
        sb.write_config(head + c.text);
        RunResult r = sb.run({"-C"});
        EXPECT_EQ(r.exit_code, 1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
        // A run that stops on a configuration error must not leave qordep.bsy in the work
        // directory.
        EXPECT_FALSE(sb.exists(sb.work() + "qordep.bsy"));
        // The error goes to stderr alone. Since the sandbox is kept between cases, a log created
        // by one case would make the later ones fail here too.
        EXPECT_FALSE(sb.exists("qordep.log")) << c.text;
    }
}

}  // namespace
}  // namespace qordep::test
