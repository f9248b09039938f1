// Scripts working through *.MSG areas with the real binary: Scan, ReadMsg,
// Rewind, GetEchoName, GetAreaList, write-back with our Via line, time-stamp
// files, the runtime counters and the failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// A stored message from 2:5020/<onode> to 2:5020/1.
string stored_msg(const string& from, const string& subject, const string& text,
                  unsigned onode = 2, const string& date = "01 Jan 24  10:00:00") {
    // The cast narrows onode to 16 bits, so a node above 65535 would wrap: 65537 is stored as 1.
    // The date is a plain string, which lets a test store one that does not parse.
    return msg_file_bytes({.from = from, .to = "Sysop", .subject = subject, .date = date,
                           .dest_net = 5020, .dest_node = 1, .orig_net = 5020,
                           .orig_node = std::uint16_t(onode), .attr = 0x0100, .text = text});
}

// Both entry points share one loop that logs a "seen" line per message read, so counting those
// lines counts the messages. A message without an echo name gives undef and is logged as
// 'netmail'. The ts entry passes the tag as ' NetMail ', so it works only if area lookup ignores
// case and surrounding blanks.
const char* const kScanScript =
    "sub scan {\n"
    "  my ($area, $ts) = @_;\n"
    "  defined $ts ? Scan($area, $ts) : Scan($area);\n"
    "  while (ReadMsg()) {\n"
    "    my $echo = GetEchoName();\n"
    "    Log(1, 'seen ' . (defined $echo ? $echo : 'netmail'));\n"
    "  }\n"
    "}\n"
    "sub t { scan('netmail'); }\n"
    "sub ts { scan(' NetMail ', 'net.ts'); }\n"
    "1;\n";

// googletest builds a new fixture object for each test, so each starts with its own Sandbox and no
// files or time stamps carry over.
class MsgArea : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("net");
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                       "FIDOAREA net NETMAIL\n"));
        // A run is started by a name that is both the script file and the sub in it, so the same
        // text is stored twice: run({"t"}) needs t.pl with sub t, run({"ts"}) needs ts.pl with sub
        // ts.
        sb.write_script("t.pl", kScanScript);
        sb.write_script("ts.pl", kScanScript);
    }
    // Each run starts with an empty log.
    RunResult run(const vector<string>& args) {
        // The checks expect exact counts of log lines. Without this a second run would also count
        // the lines of the first.
        sb.write_file("qordep.log", "");
        return sb.run(args);
    }
    // Streamed after an EXPECT, this is evaluated only when that check fails, so passing checks do
    // not read the log.
    string dump() const { return "log:\n" + sb.log(); }
    Sandbox sb;
};

TEST_F(MsgArea, ScanReadsEveryMessageAndWritesItBackWithOurVia) {
    // A hex escape in a C++ string runs on over every hex digit that follows. It ends after 01
    // here because M is not one; a text starting with A to F would need the literal split.
    sb.write_file("net/1.msg", stored_msg("Joe", "one", "\x01MSGID: 2:5020/2 1\rHello\r"));
    sb.write_file("net/2.MSG", stored_msg("Ann", "two", "AREA:FIDO.TEST\rEcho\r"));
    sb.write_file("net/10.msg", stored_msg("Bob", "ten", "Third\r"));
    RunResult r = run({"t"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "Scanning NETMAIL"), 1) << dump();
    // Of the three messages only 2.MSG has an AREA line, so two are logged as netmail and one as
    // FIDO.TEST.
    EXPECT_EQ(count_equal(log, "seen netmail"), 2) << dump();
    EXPECT_EQ(count_equal(log, "seen FIDO.TEST"), 1) << dump();
    // The number is a running total padded to four columns, and the whole line is compared, so the
    // leading blanks matter.
    EXPECT_EQ(count_equal(log, "   1 updated in NETMAIL"), 1) << dump();
    EXPECT_EQ(count_equal(log, "   3 updated in NETMAIL"), 1) << dump();
    EXPECT_EQ(count_containing(log, "Read : 3  Written : 3"), 1) << dump();
    for (const char* name : {"net/1.msg", "net/2.MSG", "net/10.msg"}) {
        const string b = sb.read_file(name);
        EXPECT_NE(b.find("\x01Via 2:5020/1@fidonet @"), string::npos) << name;
        EXPECT_NE(b.find(" qordep 1.02/lnx 13-11-01\r"), string::npos) << name;
        EXPECT_EQ(b.back(), '\0') << name;
    }
    // The names come in byte order, where '.' sorts before '0': 1.msg, 10.msg, 2.MSG. The list
    // also shows that the write-back kept the spelling of 2.MSG and left no extra file behind.
    EXPECT_EQ(sb.list_dir("net"), (vector<string>{"1.msg", "10.msg", "2.MSG"}));

    // A second run finds our Via line last: read, but nothing written.
    const string before = sb.read_file("net/1.msg");
    r = run({"t"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_containing(sb.log_lines(), "Read : 3  Written : 0"), 1) << dump();
    EXPECT_EQ(sb.read_file("net/1.msg"), before);
}

// The next number is remembered for the run, yet a message file that another
// program makes meanwhile, in any spelling, made in place or moved in, is
// stepped over: no case twin of it is made.
TEST_F(MsgArea, NewMessagesStepOverFilesAnotherProgramMadeDuringTheRun) {
    // The numbers run as follows: "one" becomes 1.msg, 2.MSG is then made in place, so "two"
    // becomes 3.msg; 4.Msg is moved in, so "three" becomes 5.msg. All of it happens in one run,
    // because a new run would not have a remembered number to go stale.
    sb.write_script("mk.pl",
                    "sub home { return $ENV{QORDEP} . '/'; }\n"
                    "sub foreign { my ($name) = @_;\n"
                    "  open(my $f, '>', home() . $name) or die(home() . \"$name: $!\");\n"
                    "  print $f 'x' x 300; close($f); }\n"
                    "sub mk {\n"
                    "  CreateMail('NETMAIL', '@2:5020/7 Joe', '-s @one');\n"
                    "  foreign('net/2.MSG');\n"
                    "  CreateMail('NETMAIL', '@2:5020/7 Joe', '-s @two');\n"
                    "  foreign('elsewhere'); rename(home() . 'elsewhere', home() . 'net/4.Msg') or die;\n"
                    "  CreateMail('NETMAIL', '@2:5020/7 Joe', '-s @three');\n"
                    "}\n1;\n");
    const RunResult r = run({"mk"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(sb.list_dir("net"), (vector<string>{"1.msg", "2.MSG", "3.msg", "4.Msg", "5.msg"}))
        << dump();
    // The subject shows that 5.msg is the third mail and not a file numbered by chance.
    EXPECT_NE(sb.read_file("net/5.msg").find("three"), string::npos);
}

TEST_F(MsgArea, TimeStampFileRemembersHowFarTheAreaWasRead) {
    sb.write_file("net/1.msg", stored_msg("Joe", "one", "Hello\r"));
    // Written before the run's second: mail of the seconds a scan ran in may
    // be read once more.
    struct utimbuf old {std::time(nullptr) - 3600, std::time(nullptr) - 3600};
    ::utime(sb.path("net/1.msg").c_str(), &old);
    RunResult r = run({"ts"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    // The script gave the bare name net.ts, which is resolved against the work directory.
    EXPECT_TRUE(sb.exists(sb.work() + "net.ts")) << dump();
    EXPECT_EQ(count_containing(sb.log_lines(), "Read : 1  Written : 1"), 1) << dump();

    r = run({"ts"});
    // The first run wrote 1.msg back, and that write must not make it count as new mail.
    EXPECT_EQ(count_containing(sb.log_lines(), "Read : 0  Written : 0"), 1) << dump();

    // A message newer than the stored time is read; the old one is not.
    sb.write_file("net/2.msg", stored_msg("Ann", "two", "New\r"));
    const string p = sb.path("net/2.msg");
    // A minute ahead puts the file past the stored time even when all the runs fall within the
    // same second.
    struct utimbuf u {std::time(nullptr) + 60, std::time(nullptr) + 60};
    ::utime(p.c_str(), &u);
    r = run({"ts"});
    EXPECT_EQ(count_containing(sb.log_lines(), "Read : 1  Written : 1"), 1) << dump();
    // The total starts again with each run, so this is 1 although an earlier run also updated a
    // message.
    EXPECT_EQ(count_equal(sb.log_lines(), "   1 updated in NETMAIL"), 1) << dump();
}

// The script reads one message per area and never reaches the end of either, so no later ReadMsg
// can trigger the write. Scan('OTHER') has to write back net/1.msg, and the end of the run
// other/1.msg.
TEST_F(MsgArea, ChangedMessageIsWrittenBackWhenTheAreaChangesOrTheRunEnds) {
    sb.make_dir("other");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                   "FIDOAREA net NETMAIL\nFIDOAREA other OTHER\n"));
    sb.write_file("net/1.msg", stored_msg("Joe", "one", "Hello\r"));
    sb.write_file("other/1.msg", stored_msg("Ann", "one", "Hi\r"));
    sb.write_script("x.pl",
                    "sub x { Scan('NETMAIL'); ReadMsg(); Scan('OTHER'); ReadMsg();"
                    " my @a = GetAreaList(); Log(1, \"areas @a\"); }\n");
    RunResult r = run({"x"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_NE(sb.read_file("net/1.msg").find("\x01Via "), string::npos);
    EXPECT_NE(sb.read_file("other/1.msg").find("\x01Via "), string::npos);
    vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "areas OTHER NETMAIL"), 1) << dump();
    // The counters cover the whole run, not one area: one message from each of the two areas makes
    // 2.
    EXPECT_EQ(count_containing(log, "Read : 2  Written : 2"), 1) << dump();
}

TEST_F(MsgArea, RewindStartsOverAndGetEchoNameNeedsAMessage) {
    sb.write_file("net/3.msg", stored_msg("Joe", "one", "AREA:ECHO.ONE\rHello\r"));
    sb.write_file("net/4.msg", stored_msg("Ann", "two", "Hi\r"));
    // Both messages are read before the rewind, and one more after it. $n starts at 1 for that one
    // and the loop adds the single message left, giving 2. A rewind that did nothing would leave
    // no message to read.
    sb.write_script("x.pl",
                    "sub x { Scan('netmail');"
                    " Log(1, 'before ' . (defined GetEchoName() ? 'def' : 'undef'));"
                    " ReadMsg(); ReadMsg(); Rewind();"
                    " Log(1, 'after rewind ' . (defined GetEchoName() ? 'def' : 'undef'));"
                    " ReadMsg(); Log(1, 'first again ' . GetEchoName());"
                    " my $n = 1; $n++ while ReadMsg(); Log(1, \"count $n\"); }\n");
    RunResult r = run({"x"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "before undef"), 1) << dump();
    EXPECT_EQ(count_equal(log, "after rewind undef"), 1) << dump();
    EXPECT_EQ(count_equal(log, "first again ECHO.ONE"), 1) << dump();
    EXPECT_EQ(count_equal(log, "count 2"), 1) << dump();
}

// A message that cannot be read must neither end the scan nor change its file, while one with only
// a bad date is still read and written back.
TEST_F(MsgArea, DamagedFilesAreReportedSkippedAndKept) {
    sb.write_file("net/1.msg", "");
    // The fixed header of a stored message takes 190 bytes, so 120 bytes end inside it.
    sb.write_file("net/2.msg", stored_msg("Joe", "one", "x\r").substr(0, 120));
    // 196 is the 190-byte header plus the six characters of "no nul", which cuts off the NUL that
    // ends the text.
    sb.write_file("net/3.msg", stored_msg("Ann", "bad date", "no nul", 2, "yesterday").substr(0, 196));
    sb.write_file("net/readme.msg", "not a message");
    RunResult r = run({"t"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    vector<string> log = sb.log_lines();
    // The two are 1.msg and 2.msg. readme.msg is far too short as well, so a third line would mean
    // that a name which is not a number was taken for a message.
    EXPECT_EQ(count_containing(log, "perl_readMsg() error reading fido msg file : `"), 2) << dump();
    EXPECT_EQ(count_equal(log, "read_fido_msg error: invalid date `yesterday'"), 1) << dump();
    EXPECT_EQ(count_equal(log, "seen netmail"), 1) << dump();
    EXPECT_EQ(sb.read_file("net/1.msg"), "");
    EXPECT_EQ(sb.read_file("net/2.msg").size(), 120u);
    EXPECT_EQ(sb.read_file("net/readme.msg"), "not a message");
    // The text had no final CR, so one is added before the Via line to keep it on a line of its
    // own.
    EXPECT_NE(sb.read_file("net/3.msg").find("no nul\r\x01Via "), string::npos);
}

TEST_F(MsgArea, ScriptErrorsAreFatalWithTheirMessages) {
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {"Scan('NOSUCH');", "PERL: Scan area not defined: `NOSUCH'"},
        {"ReadMsg();", "PERL: perl_readMsg() no area selected"},
        {"Rewind();", "PERL: perl_Rewind() no area selected"},
        {"Scan();", "PERL: Scan argument count(need 1 or 2, exist 0)"},
        {"Scan('a', 'b', 'c');", "PERL: Scan argument count(need 1 or 2, exist 3)"},
        {"ReadMsg(1);", "PERL: perl_readMsg() argument count"},
        {"GetAreaList(1);", "PERL: perl_GetAreaList() argument count"},
    };
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                   "FIDOAREA net NETMAIL\n"));
    // Each body is followed by a Log call. The missing 'went on' line shows that the error ended
    // the script there and was not just reported.
    for (const Case& c : cases) {
        sb.write_file("qordep.log", "");
        sb.write_script("x.pl", string("sub x { ") + c.body + " Log(1, 'went on'); }\n");
        RunResult r = run({"x"});
        EXPECT_EQ(r.exit_code, 1) << c.body;
        vector<string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, c.message), 1) << c.body << "\n" << dump();
        EXPECT_EQ(count_equal(log, "went on"), 0) << c.body;
    }
}

// Within a kind the areas come in reverse order of definition, so A and B give B,A, and the packet
// area comes before both.
TEST_F(MsgArea, AreaListRunsBackwardsOverTheKinds) {
    sb.make_dir("b");
    sb.make_dir("pkt");
    sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT OFF\n"
                                   "FIDOAREA net A\nFIDOAREA b B\nPKTAREA pkt P\n"));
    sb.write_script("x.pl", "sub x { my @a = GetAreaList(); Log(0, join(',', @a)); }\n");
    RunResult r = run({"x"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "P,B,A"), 1) << dump();

    sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT OFF\n"));
    sb.write_script("x.pl", "sub x { my @a = GetAreaList(); Log(0, scalar(@a) . ' ' . "
                            "(defined $a[0] ? 'def' : 'undef')); }\n");
    r = run({"x"});
    // With no areas defined the list is not empty: it holds one undefined element, so a script
    // that loops over it runs once.
    EXPECT_EQ(count_equal(sb.log_lines(), "1 undef"), 1) << dump();
}

// Every kind takes its place in the walks over the areas: GetAreaList lists
// all kinds but text areas, backwards from *.MSG, outbound, packet, Squish,
// JAM; a tag that two kinds define is found in the first of *.MSG, outbound,
// packet, Squish, JAM, text.
TEST_F(MsgArea, EveryKindTakesItsPlaceInTheAreaWalks) {
    for (const char* dir : {"b", "pkt", "bases", "dup"}) sb.make_dir(dir);
    sb.write_file("dup/1.msg", stored_msg("Joe", "from the msg area", "Hello\r"));
    // The kinds are defined in an order unlike that of the expected walk, so a result that
    // followed the config would fail. DUP is defined as a JAM area first and as a *.MSG area last.
    sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT OFF\n"
                                   "TEXTAREA t.txt T\n"
                                   "JAMAREA bases/j J\n"
                                   "SQUISHAREA bases/s S\n"
                                   "BINKAREA b O\n"
                                   "PKTAREA pkt P\n"
                                   "FIDOAREA net M\n"
                                   "JAMAREA bases/dup DUP\n"
                                   "FIDOAREA dup DUP\n"));
    sb.write_script("x.pl",
                    "sub x { my @a = GetAreaList(); Log(0, join(',', @a));"
                    " Scan('DUP'); ReadMsg(); Log(0, 'subject ' . GetSubject()); }\n");
    RunResult r = run({"x"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    vector<string> log = sb.log_lines();
    // The first DUP is the JAM area, ahead of J as the later definition; the second is the *.MSG
    // one, ahead of M. T is absent because it is a text area.
    EXPECT_EQ(count_equal(log, "DUP,J,S,P,O,DUP,M"), 1) << dump();
    // Only the *.MSG area was given a message, so a lookup that took the JAM area, defined
    // earlier, would not find this subject.
    EXPECT_EQ(count_equal(log, "subject from the msg area"), 1) << dump();
}

}  // namespace
}  // namespace qordep::test
