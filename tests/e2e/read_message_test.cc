// Scripts read the current message: every getter over a stored *.MSG
// message, with exact strings; the results without a current message; long
// kludges; the file checksum; argument counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Perl that writes each getter's result into $ENV{QORDEP}/out: one record per
// getter, "name=" and the elements joined by "|", undef shown as "<undef>".
const char* const kDumpSub = R"(
sub dump_getters {
  open(my $o, '>>', $ENV{QORDEP} . 'out') or die "out: $!";
  binmode $o;
  for my $f (@_) {
    my @r = &$f();
    print $o "$f=", join('|', map { defined $_ ? $_ : '<undef>' } @r), "\n";
  }
  close $o;
}
)";

// Results come back through two files in the sandbox: the Perl helper appends getter results to
// out, and the program writes its log. Each test has a sandbox of its own, so records of one test
// do not reach another.
class ReadMessage : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("netmail");
        // The high DEBUG level lets the level-three lines about a missing message into the log,
        // where one of the tests counts them.
        sb.write_config(minimal_config("DEBUG 9\nFIDOAREA " + sb.home() + "netmail NETMAIL\n"));
    }
    // The records of the out file by getter name.
    std::map<string, string> results() const {
        std::map<string, string> out;
        for (const string& line : split_lines(sb.read_file("out"))) {
            // The line is split at its first '=', so a value may hold further '=' characters. If a
            // getter was dumped twice, the later record replaces the earlier one.
            const auto eq = line.find('=');
            if (eq != string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }
    // The body becomes sub t of t.pl, because the program calls the sub that has the script's
    // name.
    RunResult run_script(const string& body) {
        sb.write_script("t.pl", string(kDumpSub) + "sub t {\n" + body + "\n}\n");
        return sb.run({"t"});
    }
    string dump() const { return "log:\n" + sb.log() + "\nout:\n" + sb.read_file("out"); }

    Sandbox sb;
};

MsgFile netmail_fixture() {
    MsgFile m;
    m.from = "John Smith";
    m.to = "Sysop";
    m.subject = "Test subj";
    m.date = "01 Jan 24  12:00:00";
    m.dest_zone = 2, m.dest_net = 5020, m.dest_node = 1;
    m.orig_zone = 1, m.orig_net = 23, m.orig_node = 45, m.orig_point = 3;
    m.attr = 0x0101;  // PRIVATE LOCAL
    // The run of 600 x is longer than the 255 characters of one text node, so it shows which
    // getters join the pieces of a line and which hand them out singly. SEEN-BY has no ^A in
    // front, yet it is expected among the kludges.
    m.text = "\x01INTL 2:5020/1 1:23/45\r\x01" "FMPT 3\r\x01MSGID: 1:23/45.3 12345678\r"
             "Hello there\r" + string(600, 'x') + "\r--- tear\r * Origin: test (1:23/45.3)\r"
             "SEEN-BY: 5020/1\r\x01Via 1:23/45 @20240101\r";
    return m;
}

TEST_F(ReadMessage, EveryGetterGivesTheExactTextOfTheStoredMessage) {
    MsgFile m = netmail_fixture();
    // A subject that makes the file checksum negative as a signed number.
    string bytes;
    // Each further blank in the subject changes the checksum, and about half of all values have
    // bit 31 set, so a few rounds are enough. The bytes and the subject of the last round are the
    // ones stored and compared below.
    for (int i = 0;; ++i) {
        m.subject = "Test subj" + string(std::size_t(i), ' ');
        bytes = msg_file_bytes(m);
        if (file_crc32(bytes) & 0x80000000u) break;
    }
    sb.write_file("netmail/1.msg", bytes);
    run_script("Scan('NETMAIL'); ReadMsg(); dump_getters(qw(GetText GetKludges GetVias GetHdr "
               "GetTo GetFrom GetSubject GetTime GetRouting GetAttribute GetMsg GetRawMsg GetCRC));");
    auto r = results();
    const string x255(255, 'x');
    // GetText gives the body alone: lines with ^A and SEEN-BY are left out, and the 600 characters
    // come back as one element.
    EXPECT_EQ(r["GetText"], "Hello there|" + string(600, 'x') + "|--- tear| * Origin: test (1:23/45.3)")
        << dump();
    // Our own Via line, added when the message was read, comes last.
    const string kl = "INTL 2:5020/1 1:23/45|FMPT 3|MSGID: 1:23/45.3 12345678|SEEN-BY: 5020/1|"
                      "Via 1:23/45 @20240101|Via 2:5020/1@fidonet @";
    // Only the beginning is compared, because the Via line added on reading goes on after the '@'
    // with text that the test does not fix.
    EXPECT_EQ(r["GetKludges"].substr(0, kl.size()), kl) << dump();
    // GetVias drops the word Via and does not list the line that was added on reading.
    EXPECT_EQ(r["GetVias"], "1:23/45 @20240101");
    const string attrs = r["GetAttribute"];
    // The 14 characters are LOCAL and PRIVATE with one blank after each. What follows is taken
    // from the result itself and used again for GetHdr below.
    ASSERT_EQ(attrs.substr(0, 14), "LOCAL PRIVATE ") << dump();
    EXPECT_NE(attrs.find("CHANGED"), string::npos);
    // GetHdr has two blanks behind PRIVATE where GetAttribute has one, so the expected text is put
    // together from the two parts instead of using attrs as it is.
    EXPECT_EQ(r["GetHdr"], "John Smith|1:23/45.3|Sysop|2:5020/1|" + m.subject +
                               "|01 Jan 24  12:00:00|LOCAL PRIVATE  " + attrs.substr(14));
    EXPECT_EQ(r["GetTo"], "2:5020/1 Sysop");
    EXPECT_EQ(r["GetFrom"], "1:23/45.3 John Smith");
    EXPECT_EQ(r["GetSubject"], m.subject);
    EXPECT_EQ(r["GetTime"], "01 Jan 24  12:00:00");
    EXPECT_EQ(r["GetRouting"], "2:5020/1");
    // GetMsg and GetRawMsg hand out the nodes as they are stored, so the long line appears as 255
    // + 255 + 90 characters, and SEEN-BY keeps its place in the text. The two differ in the kludge
    // mark: '@' in GetMsg, the ^A byte itself in GetRawMsg.
    const string body = "Hello there|" + x255 + "|" + x255 + "|" + string(90, 'x') +
                        "|--- tear| * Origin: test (1:23/45.3)|SEEN-BY: 5020/1|";
    const string marked = "@INTL 2:5020/1 1:23/45|@FMPT 3|@MSGID: 1:23/45.3 12345678|" + body +
                          "@Via 1:23/45 @20240101|@Via 2:5020/1@fidonet @";
    EXPECT_EQ(r["GetMsg"].substr(0, marked.size()), marked) << dump();
    const string raw = "\x01INTL 2:5020/1 1:23/45|\x01" "FMPT 3|\x01MSGID: 1:23/45.3 12345678|" +
                       body + "\x01Via 1:23/45 @20240101|\x01Via 2:5020/1@fidonet @";
    EXPECT_EQ(r["GetRawMsg"].substr(0, raw.size()), raw) << dump();
    // The script sees the checksum as a signed 32-bit number: 0xFFFFFFFF, for example, would read
    // -1. The loop above made sure that the sign matters here.
    EXPECT_EQ(r["GetCRC"], std::to_string(std::int32_t(file_crc32(bytes))));
    EXPECT_LT(std::stoll(r["GetCRC"]), 0);
}

// The message file exists, but the script calls neither Scan nor ReadMsg, so there is no current
// message.
TEST_F(ReadMessage, WithoutCurrentMessageGettersGiveEmptyResultsAndLogAtLevelThree) {
    sb.write_file("netmail/1.msg", msg_file_bytes(netmail_fixture()));
    run_script("dump_getters(qw(GetText GetKludges GetVias GetHdr GetTo GetFrom GetSubject GetTime "
               "GetRouting GetAttribute GetMsg GetRawMsg GetCRC));");
    auto r = results();
    // The helper prints <undef> for one undefined element, while an empty list would leave nothing
    // behind the '='. These getters therefore return a single undef, and those in the next group
    // print as empty.
    for (const char* f : {"GetText", "GetKludges", "GetVias", "GetHdr", "GetAttribute", "GetMsg",
                          "GetRawMsg"})
        EXPECT_EQ(r[f], "<undef>") << f;
    for (const char* f : {"GetTo", "GetFrom", "GetSubject", "GetTime", "GetRouting"})
        EXPECT_EQ(r[f], "") << f;
    EXPECT_EQ(r["GetCRC"], "0");
    vector<string> log = sb.log_lines();
    for (const char* line :
         {"perl_GetKludges() no active message in memory", "perl_GetVias() no active message in memory",
          "perl_GetHdr() no active message in memory", "perl_GetAttribute() no active message in memory",
          "perl_GetMsg() no active message in memory", "perl_GetRawMsg() no active message in memory",
          "getTo: no active message in memory", "getFrom: no active message in memory",
          "getSubj: no active message in memory", "getTime: no active message in memory",
          "getRouting: no active message in memory", "getCRC: no active message in memory"})
        EXPECT_EQ(count_equal(log, line), 1) << line << "\n" << dump();
    // GetText has no test of its own and logs nothing.
    EXPECT_EQ(count_containing(log, "GetText"), 0) << dump();
}

TEST_F(ReadMessage, KludgesLongerThanANodeAreJoinedAndCutAt1023) {
    MsgFile m = netmail_fixture();
    // With the ^A this is 1 + 6 + 292 = 299 characters, stored as nodes of 255 and 44.
    const string mid = "X-MID " + string(292, 'k');   // 299 characters behind ^A: two nodes
    // With the ^A this is 1 + 7 + 1300 = 1308 characters: five full nodes (1275) and one of 33.
    // The cut at 1023 falls in the fifth node, which starts at 1020.
    const string huge = "X-HUGE " + string(1300, 'h');  // six nodes
    m.text = "\x01" + mid + "\r\x01" + huge + "\rbody line\r";
    sb.write_file("netmail/1.msg", msg_file_bytes(m));
    run_script("Scan('NETMAIL'); ReadMsg(); dump_getters(qw(GetKludges GetText GetMsg));");
    auto r = results();
    const string huge_cut = huge.substr(0, 1022);  // 1023 with the ^A, which is dropped
    const string kl = mid + "|" + huge_cut + "|Via 2:5020/1@fidonet @";
    EXPECT_EQ(r["GetKludges"].substr(0, kl.size()), kl) << dump();
    // The nodes of the huge kludge beyond the cut are no kludge lines of
    // their own and are not in the body either.
    EXPECT_EQ(r["GetText"], "body line") << dump();
    // GetMsg does not join nodes. The first one holds the mark and 254 characters, the second the
    // other 44 without a mark, and the next '@' begins the huge kludge.
    const string first = "@" + mid.substr(0, 254) + "|" + mid.substr(254) + "|@";
    EXPECT_EQ(r["GetMsg"].substr(0, first.size()), first);
}

// SEEN-BY counts as a kludge here, so no body line is left, and the result is the same undef as
// without a current message.
TEST_F(ReadMessage, TextOfOnlyKludgesGivesUndefFromGetText) {
    MsgFile m = netmail_fixture();
    m.text = "\x01MSGID: 1:23/45.3 12345678\rSEEN-BY: 5020/1\r";
    sb.write_file("netmail/1.msg", msg_file_bytes(m));
    run_script("Scan('NETMAIL'); ReadMsg(); dump_getters(qw(GetText));");
    EXPECT_EQ(results()["GetText"], "<undef>") << dump();
}

TEST_F(ReadMessage, ChecksumOfARemovedMessageFileIsZeroWithTheChecksumMessage) {
    sb.write_file("netmail/1.msg", msg_file_bytes(netmail_fixture()));
    // The file is removed after ReadMsg, which shows that GetCRC opens the file at the time of the
    // call and does not use the message in memory.
    run_script("Scan('NETMAIL'); ReadMsg(); unlink($ENV{QORDEP} . 'netmail/1.msg');"
               " dump_getters(qw(GetCRC));");
    EXPECT_EQ(results()["GetCRC"], "0") << dump();
    EXPECT_EQ(count_equal(sb.log_lines(),
                          "crc32 error: can`t open file `" + sb.home() + "netmail/1.msg'"),
              1)
        << dump();
}

TEST_F(ReadMessage, AnyArgumentIsFatalWithTheGettersOwnMessage) {
    struct Case {
        string call;
        string line;
    };
    // The lines are compared byte for byte, and the one of GetFrom has a bell character after the
    // prefix. GetCRC(0) shows that a false value counts as an argument too.
    const vector<Case> cases = {
        {"GetText(1)", "PERL: perl_GetText() argument count"},
        {"GetFrom('x')", "PERL: \aperl_GetFrom() argument count"},
        {"GetTime(1, 2)", "PERL: perl_GetTime() argument count"},
        {"GetCRC(0)", "PERL: perl_GetCRC() argument count"},
        {"GetRawMsg(1)", "PERL: perl_GetRawMsg() argument count"},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, so that a count of 1 refers to this run alone.
        sb.write_file("qordep.log", "");
        RunResult r = run_script(c.call + "; Log(0, 'went on');");
        EXPECT_EQ(r.exit_code, 1) << c.call;
        vector<string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, c.line), 1) << c.call << "\n" << dump();
        // The Log call behind the getter would leave this line if the error were a mere warning.
        EXPECT_EQ(count_equal(log, "went on"), 0) << c.call;
        EXPECT_GE(index_of(log, "program aborted "), 0) << c.call;
    }
}

}  // namespace
}  // namespace qordep::test
