// Text areas with the real binary: Move, CopyArea and CreateMail append the
// message bodies (no kludges, CR LF line ends) to files named by the area's
// path: a fixed name, the next free number, or the destination or origin
// address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

string msg_file(NetAddr dest, NetAddr orig, const string& text) {
    return msg_file("John Smith", "Sysop", "Subj", dest, orig, 0x0101, text);
}

// Netmail from 1:23/45.3 to 2:5020/1, with kludges, a SEEN-BY line, a line
// that has no CR (kept as it is) and an empty line.
const string kText =
    "\x01INTL 2:5020/1 1:23/45\r\x01" "FMPT 3\r\x01MSGID: 1:23/45.3 1\r"
    "Hello there\r\rSecond line\rSEEN-BY: 1/2 3\r--- tear\r * Origin: test (1:23/45.3)\r";
const string kBody =
    "Hello there\r\n\r\nSecond line\r\n--- tear\r\n * Origin: test (1:23/45.3)\r\n";

class TextArea : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"net", "txt", "num", "dest", "orig"}) sb.make_dir(d);
        sb.write_config(minimal_config(
            "LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\nFIDOAREA net NETMAIL\n"
            "TEXTAREA txt/mail.log PLAIN\nTEXTAREA num/#.txt NUMBERED\n"
            "TEXTAREA dest/>.x TODEST\nTEXTAREA orig/< FROMORIG\nTEXTAREA txt TXTDIR\n"
            "TEXTAREA dest/is.dir ISDIR\nTEXTAREA noext/# NOEXT\n"));
        sb.make_dir("noext");
        sb.make_dir("dest/is.dir");
    }
    RunResult run_script(const string& body) {
        sb.write_script("x.pl", "sub x {\n" + body + "\n}\n1;\n");
        sb.write_file("qordep.log", "");
        return sb.run({"x"});
    }
    string dump() const { return "log:\n" + sb.log(); }
    Sandbox sb;
};

TEST_F(TextArea, CopyAreaAndMoveAppendTheBodyWithCrLf) {
    sb.write_file("net/1.msg", msg_file({2, 5020, 1, 0}, {1, 23, 45, 3}, kText));
    sb.write_file("net/2.msg", msg_file({2, 5020, 1, 0}, {1, 23, 45, 3}, "Other\r"));
    RunResult r = run_script(
        "Scan('NETMAIL'); ReadMsg(); my $p = CopyArea('plain'); Log(1, \"copy [$p]\");\n"
        "ReadMsg(); $p = Move('PLAIN'); Log(1, \"move [$p]\");");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    // Our Via line, added when the message was read, is a kludge too.
    EXPECT_EQ(sb.read_file("txt/mail.log"), kBody + "Other\r\n");
    EXPECT_TRUE(sb.exists("net/1.msg"));
    EXPECT_FALSE(sb.exists("net/2.msg"));
    const vector<string> log = sb.log_lines();
    const string written = "   written to file: `" + sb.path("txt/mail.log") + "'  in Area : ";
    EXPECT_EQ(count_equal(log, written + "plain"), 1) << dump();
    EXPECT_EQ(count_equal(log, written + "PLAIN"), 1) << dump();
    EXPECT_EQ(count_equal(log, "copy [" + sb.path("txt/mail.log") + "]"), 1) << dump();
    EXPECT_EQ(count_equal(log, "move [" + sb.path("txt/mail.log") + "]"), 1) << dump();
    // The first message was also written back with our Via line.
    EXPECT_EQ(count_containing(log, "Written : 3"), 1) << dump();
}

TEST_F(TextArea, NumberedFilesTakeTheNextFreeNumber) {
    sb.write_file("num/7.log", "not counted: other extension");
    RunResult r = run_script(
        "CreateMail('NUMBERED', '@2:5020/7 Joe', '-s @One', '-l @first');\n"
        "CreateMail('NUMBERED', '@2:5020/7 Joe', '-s @Two', '-l @second');\n"
        "CreateMail('NOEXT', '@2:5020/7 Joe', '-l @x'); CreateMail('NOEXT', '@2:5020/7 Joe');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(sb.list_dir("num"), (vector<string>{"1.txt", "2.txt", "7.log"}));
    // Without an extension the name keeps its dot: "N." is counted again.
    EXPECT_EQ(sb.list_dir("noext"), (vector<string>{"1.", "2."}));
    EXPECT_NE(sb.read_file("num/1.txt").find("first"), string::npos) << sb.read_file("num/1.txt");
    EXPECT_NE(sb.read_file("num/2.txt").find("second"), string::npos);
    EXPECT_EQ(sb.read_file("num/1.txt").find('\x01'), string::npos);
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "   Mail created in area NUMBERED"), 2) << dump();
    // Only *.MSG, Squish and JAM report a message number.
    EXPECT_EQ(count_containing(log, " created in NUMBERED"), 0) << dump();
}

TEST_F(TextArea, AddressFormsNameTheFileByNetNodeAndPoint) {
    // Zone 3 and zone 2 to 5020/7.3 share a file; a node without point gets ".0".
    RunResult r = run_script(
        "CreateMail('TODEST', '@2:5020/7.3 Joe', '-l @a');\n"
        "CreateMail('TODEST', '@3:5020/7.3 Joe', '-l @b');\n"
        "CreateMail('TODEST', '@2:5020/8 Ann', '-l @c');\n"
        "CreateMail('FROMORIG', '@2:5020/8 Ann', '-f @1:23/45.6 Me', '-l @d');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(sb.list_dir("dest"), (vector<string>{"5020_7.3", "5020_8.0", "is.dir"}));
    EXPECT_EQ(sb.list_dir("orig"), (vector<string>{"23_45.6"}));
    const string both = sb.read_file("dest/5020_7.3");
    ASSERT_NE(both.find("a\r\n"), string::npos) << both;
    ASSERT_NE(both.find("b\r\n"), string::npos) << both;
    EXPECT_LT(both.find("a\r\n"), both.find("b\r\n"));
}

TEST_F(TextArea, KludgeOnlyTextAppendsNothingButIsReportedWritten) {
    sb.write_file("net/1.msg", msg_file({2, 5020, 1, 0}, {2, 5020, 2, 0},
                                        "\x01MSGID: 2:5020/2 1\rSEEN-BY: 5020/1\r"));
    RunResult r = run_script("Scan('NETMAIL'); ReadMsg(); CopyArea('PLAIN');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_TRUE(sb.exists("txt/mail.log"));
    EXPECT_EQ(sb.read_file("txt/mail.log"), "");
    EXPECT_EQ(count_containing(sb.log_lines(), "   written to file: `"), 1) << dump();
}

TEST_F(TextArea, ScanningReadsNothingAndADirectoryIsRefused) {
    sb.write_file("net/1.msg", msg_file({2, 5020, 1, 0}, {2, 5020, 2, 0}, "Hi\r"));
    RunResult r = run_script(
        "Scan('PLAIN'); Log(1, 'read ' . ReadMsg());\n"
        "Scan('NETMAIL'); ReadMsg(); my $p = CopyArea('ISDIR'); Log(1, \"copy [$p]\");");
    // A write of mail failed: the run says so.
    ASSERT_EQ(r.exit_code, 2) << r.err << dump();
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "read 0"), 1) << dump();
    EXPECT_EQ(count_equal(log, "add_msg: file - '" + sb.path("dest/is.dir") + "' is directory!"), 1)
        << dump();
    // The area's path is reported when no file name could be made.
    EXPECT_EQ(count_equal(log, "add_msg: error opening textarea file : `" +
                                   sb.path("dest/is.dir") + "'"), 1) << dump();
    EXPECT_EQ(count_equal(log, "add_msg error: failed to add mail to text area"), 1) << dump();
    EXPECT_EQ(count_equal(log, "copy []"), 1) << dump();
    // The error text goes to standard error, which is the log while a script runs.
    EXPECT_EQ(count_containing(log, "PERL: " + sb.path("dest/is.dir") + ": "), 1) << dump();
}

}  // namespace
}  // namespace qordep::test
