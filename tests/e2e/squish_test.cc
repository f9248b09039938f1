// Squish areas seen from scripts: creation of a missing base, reading,
// writing back, Rewind, time-stamp files, damaged and locked bases.

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "kinds/squish/squish_fixture.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

class SquishArea : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("sq");
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 3\nCHAT OFF\nSQUISHAREA " +
                                       base() + " SQ\n"));
        sb.write_script("scan.pl",
                        "sub scan { Scan('SQ', @ARGV ? () : ()); my $n = 0;\n"
                        "  while (ReadMsg()) { ++$n; } Rewind(); my $m = 0;\n"
                        "  while (ReadMsg()) { ++$m; } Log(0, \"read $n $m\"); }\n");
        sb.write_script("stamp.pl",
                        "sub stamp { Scan('SQ', 'sq.ts'); my $n = 0;\n"
                        "  while (ReadMsg()) { ++$n; } Log(0, \"stamped $n\"); }\n");
    }
    string base() const { return sb.home() + "sq/base"; }
    void write_base(const SqBuilder& b) const {
        sb.write_file(base() + ".sqd", b.sqd());
        sb.write_file(base() + ".sqi", b.index);
    }
    static SqBuilder three_netmails() {
        SqBuilder b;
        for (std::uint32_t i = 1; i <= 3; ++i) {
            XmsgFields x;
            x.umsgid = i;
            x.to = "User " + std::to_string(i);
            x.date_arrived = x.date_written = 0x60005821u;  // 1 Jan 2024 12:00
            b.add_message(x, "\x01MSGID: 2:5020/10 " + std::to_string(i), "text " + std::to_string(i) + "\r");
        }
        return b;
    }
    RunResult run(const std::vector<string>& args) {
        return sb.run(args);
    }
    string dump() const { return "log:\n" + sb.log(); }
    Sandbox sb;
};

TEST_F(SquishArea, AMissingBaseIsCreatedAndReadsEmpty) {
    RunResult r = run({"scan"});
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    BaseFields empty;
    EXPECT_EQ(sb.read_file(base() + ".sqd"), base_header(empty));
    EXPECT_TRUE(sb.exists(base() + ".sqi"));
    EXPECT_EQ(sb.read_file(base() + ".sqi"), "");
    EXPECT_FALSE(sb.exists(base() + ".sql"));
    EXPECT_EQ(count_equal(sb.log_lines(), "read 0 0"), 1) << dump();
}

TEST_F(SquishArea, ReadsWritesBackAndRewinds) {
    write_base(three_netmails());
    RunResult r = run({"scan"});
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    auto lines = sb.log_lines();
    EXPECT_EQ(count_equal(lines, "read 3 3"), 1) << dump();
    // Our Via line makes each message longer: each moves to a new frame.
    EXPECT_EQ(count_containing(lines, "updated in SQ"), 3) << dump();
    string sqd = sb.read_file(base() + ".sqd");
    string sqi = sb.read_file(base() + ".sqi");
    ASSERT_EQ(sqi.size(), 36u);
    EXPECT_EQ(rd32(sqd, 4), 3u);     // num_msg
    EXPECT_NE(rd32(sqd, 112), 0u);   // the old frames are on the free chain
    for (int i = 0; i < 3; ++i) {
        std::uint32_t off = rd32(sqi, 12 * i);
        EXPECT_EQ(rd32(sqi, 12 * i + 4), std::uint32_t(i + 1));
        std::uint32_t len = rd32(sqd, off + 16);
        string used = sqd.substr(off + 28, len);
        EXPECT_NE(used.find("text " + std::to_string(i + 1) + "\r\x01Via 2:5020/1@fidonet @"), string::npos)
            << used.substr(238);
    }
    // Nothing left to change on the second run.
    sb.write_file("qordep.log", "");
    r = run({"scan"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_containing(sb.log_lines(), "updated in"), 0) << dump();
    EXPECT_EQ(sb.read_file(base() + ".sqd"), sqd);
}

TEST_F(SquishArea, TimeStampFileSkipsWhatWasRead) {
    write_base(three_netmails());
    ASSERT_EQ(run({"stamp"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "stamped 3"), 1) << dump();
    ASSERT_EQ(run({"stamp"}).exit_code, 0) << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "stamped 0"), 1) << dump();
}

// Echomail as other tossers store it in Squish: the echo tag is the area's,
// not a line of the text. In an area defined echomail such mail is echomail:
// with TOUCHECHOMAIL NO reading it leaves every file of the base as it was.
TEST_F(SquishArea, EchomailWithoutAreaLineIsLeftAloneInAnEchoArea) {
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 3\nCHAT OFF\nTOUCHECHOMAIL NO\n"
                                   "SQUISHAREA " + base() + " SQ echomail\n"));
    sb.write_script("echo.pl",
                    "sub echo { Scan('SQ'); my $n = 0; while (ReadMsg()) { ++$n;"
                    " my $tag = GetEchoName(); Log(0, 'attributes ' . GetAttribute());"
                    " Log(0, 'echo tag ' . (defined $tag ? $tag : 'none')); }"
                    " Rewind(); while (ReadMsg()) { ++$n; } Log(0, \"read $n\"); }\n");
    SqBuilder b;
    for (std::uint32_t i = 1; i <= 2; ++i) {
        XmsgFields x;
        x.umsgid = i;
        x.to = "All";
        x.date_arrived = x.date_written = 0x60005821u;
        b.add_message(x, "\x01MSGID: 2:5020/10 " + std::to_string(i) + "\x01PID: tosser",
                      "Hello echo " + std::to_string(i) + "\r--- \r * Origin: a node (2:5020/10)\r"
                      "SEEN-BY: 5020/1 10\r\x01PATH: 5020/10\r");
    }
    write_base(b);
    sb.write_file(base() + ".sql", string("\x02\0\0\0", 4));  // a reader's lastread
    const string sqd = sb.read_file(base() + ".sqd"), sqi = sb.read_file(base() + ".sqi");
    RunResult r = run({"echo"});
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "read 4"), 1) << dump();
    EXPECT_EQ(count_containing(log, " ECHOMAIL"), 2) << dump();
    EXPECT_EQ(count_equal(log, "echo tag none"), 2) << dump();
    EXPECT_EQ(count_containing(log, "updated in"), 0) << dump();
    EXPECT_EQ(sb.read_file(base() + ".sqd"), sqd);
    EXPECT_EQ(sb.read_file(base() + ".sqi"), sqi);
    EXPECT_EQ(sb.read_file(base() + ".sql"), string("\x02\0\0\0", 4));
    EXPECT_EQ(sb.list_dir("sq"), (vector<string>{"base.sqd", "base.sqi", "base.sql"}));
}

TEST_F(SquishArea, ADamagedFrameEndsTheRunWithTheSquishError) {
    SqBuilder b = three_netmails();
    le32(b.data, rd32(b.index, 12), 0x0BADF00D);  // id of the second frame
    write_base(b);
    RunResult r = run({"scan"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("sqd: invalid SQHDR id read\n"), string::npos) << r.out;
    EXPECT_EQ(count_containing(sb.log_lines(), "read_msg error: squish area read failed with errno: 7"), 1)
        << dump();
}

TEST_F(SquishArea, AnIndexLockedByAnotherProcessFailsTheScan) {
    write_base(three_netmails());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open((base() + ".sqi").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    RunResult r = run({"scan"});
    ASSERT_EQ(write(done[1], "x", 1), 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("squish base locked by another process\n"), string::npos) << r.out;
    EXPECT_EQ(count_containing(sb.log_lines(), "Scan error initializing area : SQ"), 1) << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "sqselect error: sqinit failed with errno: 24"), 1) << dump();
}

// Two Squish areas: messages killed, moved and copied between them, mail
// created in one, and both packed by Renumber; every base stays whole.
TEST_F(SquishArea, KillMoveCopyCreateAndRenumber) {
    sb.make_dir("sq2");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 3\nCHAT OFF\nSQUISHAREA " + base() +
                                   " SQ\nSQUISHAREA " + sb.home() + "sq2/other SQ2\n"));
    write_base(three_netmails());
    sb.write_script("work.pl",
                    "sub work { Scan('SQ'); my $i = 0;\n"
                    "  while (ReadMsg()) { ++$i;\n"
                    "    if ($i == 1) { Kill(); }\n"
                    "    elsif ($i == 2) { my $p = Move('SQ2'); Log(0, \"moved to [$p]\"); }\n"
                    "    else { CopyArea('SQ2'); } }\n"
                    "  my $p = CreateMail('SQ', '@2:5020/7 Joe User', '-s @Hi'); Log(0, \"new [$p]\");\n"
                    "  Scan('SQ2'); my $n = 0; while (ReadMsg()) { ++$n; } Log(0, \"sq2 has $n\");\n"
                    "  Renumber('SQ'); }\n");
    RunResult r = run({"work"});
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    auto lines = sb.log_lines();
    EXPECT_EQ(count_equal(lines, "moved to [" + sb.home() + "sq2/other]"), 1) << dump();
    EXPECT_EQ(count_equal(lines, "new [" + base() + "]"), 1) << dump();
    EXPECT_EQ(count_equal(lines, "sq2 has 2"), 1) << dump();

    // SQ keeps message 3 and the new mail, packed back to back.
    string sqd = sb.read_file(base() + ".sqd");
    string sqi = sb.read_file(base() + ".sqi");
    ASSERT_EQ(sqi.size(), 24u) << dump();
    EXPECT_EQ(rd32(sqd, 4), 2u);
    EXPECT_EQ(rd32(sqd, 112), 0u);  // no free frames after packing
    EXPECT_EQ(rd32(sqd, 120), sqd.size());
    EXPECT_EQ(rd32(sqi, 0), 256u);
    EXPECT_EQ(rd32(sqi, 4), 3u);
    EXPECT_EQ(rd32(sqi, 16), 4u);
    std::uint32_t second = rd32(sqi, 12);
    EXPECT_EQ(second, 256u + 28 + rd32(sqd, 256 + 16));
    EXPECT_NE(sqd.find("Joe User"), string::npos);
    // SQ2 holds the moved and the copied message.
    string sqi2 = sb.read_file(sb.home() + "sq2/other.sqi");
    ASSERT_EQ(sqi2.size(), 24u);
    string sqd2 = sb.read_file(sb.home() + "sq2/other.sqd");
    EXPECT_EQ(rd32(sqd2, 4), 2u);
    EXPECT_NE(sqd2.find("text 2"), string::npos);
    EXPECT_NE(sqd2.find("text 3"), string::npos);
}

// Two runs share a base: one has the area selected (its index loaded and
// locked) while a second run, from another home, adds a message to it. The
// first run's close must keep the record the second one appended, whether
// it only read the area or also killed a message in it.
TEST_F(SquishArea, ARunHoldingTheAreaKeepsWhatAnotherRunAdded) {
    for (bool kills : {false, true}) {
        SCOPED_TRACE(kills ? "the holding run kills a message" : "the holding run only reads");
        Sandbox holder;
        holder.make_dir("sq");
        const string shared = holder.home() + "sq/base";
        holder.write_config(minimal_config("DEBUG 1\nCHAT OFF\nSQUISHAREA " + shared + " SQ\n"));
        SqBuilder b = three_netmails();
        holder.write_file(shared + ".sqd", b.sqd());
        holder.write_file(shared + ".sqi", b.index);
        const string ready = holder.root() + "ready", go = holder.root() + "go";
        ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        // The holding run says when it has read the area, then waits for
        // the word to close it.
        holder.write_script("hold.pl", string("sub hold { Scan('SQ'); my $n = 0;\n") +
                                           "  while (ReadMsg()) { ++$n; " + (kills ? "Kill() if $n == 1; " : "") +
                                           "}\n"
                                           "  open(my $w, '>', '" + ready + "') or die; print $w \"read $n\\n\"; close($w);\n"
                                           "  open(my $r, '<', '" + go + "') or die; my $l = <$r>; close($r); }\n");
        Sandbox adder;
        adder.write_config(minimal_config("DEBUG 1\nCHAT OFF\nSQUISHAREA " + shared + " SQ\n"));
        adder.write_script("add.pl", "sub add { CreateMail('SQ', '@2:5020/7 Joe', '-s @added', '-e hello') }\n");

        // The word to go on waits in the pipe: opened for reading and
        // writing, the open never blocks, and a holding run that died
        // early leaves nobody waiting.
        int go_fd = ::open(go.c_str(), O_RDWR);
        ASSERT_GE(go_fd, 0);
        RunResult held;
        std::thread t([&] { held = holder.run({"hold"}); });
        int ready_fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(ready_fd, 0);
        pollfd p{ready_fd, POLLIN, 0};
        // A guard against a hang only: the holding run writes within its
        // own run time.
        bool heard = ::poll(&p, 1, 120000) == 1;
        char buf[32] = {};
        EXPECT_GT(heard ? ::read(ready_fd, buf, sizeof buf - 1) : 0, 0) << "the holding run did not read the area";
        RunResult added = adder.run({"add"});
        EXPECT_EQ(::write(go_fd, "go\n", 3), 3);
        t.join();
        ::close(ready_fd);
        ::close(go_fd);

        EXPECT_EQ(held.exit_code, 0) << held.err << holder.log();
        EXPECT_EQ(added.exit_code, 0) << added.err << adder.log();
        EXPECT_EQ(string(buf), "read 3\n");
        Census c = take_census(holder, "SQ");
        EXPECT_TRUE(c.readable) << c.log;
        EXPECT_EQ(c.subjects["Subject"], kills ? 2 : 3) << c.log;
        EXPECT_EQ(c.subjects["added"], 1) << c.log;
        string sqd = holder.read_file(shared + ".sqd");
        EXPECT_EQ(holder.read_file(shared + ".sqi").size(), 12u * rd32(sqd, 4));
    }
}

// ---- Echomail: the AREA: line first in the text, the kludges in the control field ----

const string kKludges = "\x01MSGID: 2:5020/2 12345678\x01REPLY: 2:5020/3 87654321"
                        "\x01PID: Tosser 1.0\x01TZUTC: 0300";
const string kEchoBody = "Hello there.\rSecond line.\r--- \r * Origin: o (2:5020/2)\r"
                         "SEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r";

// The kludges as lines of a text: each after its ^A, ended by CR.
string kludge_lines() {
    string out;
    for (std::size_t at = 0; at < kKludges.size();) {
        std::size_t next = kKludges.find('\x01', at + 1);
        if (next == string::npos) next = kKludges.size();
        out += kKludges.substr(at, next - at) + "\r";
        at = next;
    }
    return out;
}

class SquishEcho : public ::testing::Test {
protected:
    void SetUp() override {
        sb.make_dir("in");
        sb.make_dir("sq");
        sb.make_dir("net");
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\nTOUCHECHOMAIL NO\n"
                                       "PKTAREA " + sb.home() + "in IN\nFIDOAREA " + sb.home() +
                                       "net NET\nSQUISHAREA " + sb.home() +
                                       "sq/echo TEST.ECHO echomail\n"));
        // What scripts see of a message: GetText, GetKludges, GetEchoName,
        // and the whole text in the order it has, by a copy into *.MSG.
        sb.write_script("rd.pl", "sub rd { Scan('TEST.ECHO'); while (ReadMsg()) {"
                                 " Log(0, 'TEXT ' . join('|', GetText()));"
                                 " Log(0, 'KLUDGES ' . join('|', GetKludges()));"
                                 " Log(0, 'ECHO ' . GetEchoName()); CopyArea('NET'); } }\n");
        sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move(GetEchoName()) } }\n");
    }
    void toss() {
        const string text = "AREA:TEST.ECHO\r" + kludge_lines() + kEchoBody;
        sb.write_file("in/0000000a.pkt",
                      packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0},
                                            .password = "PW"}),
                             {packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0},
                                          .to = "All", .from = "Sender", .subject = "Hi",
                                          .text = text})}));
        RunResult r = sb.run({"toss"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    }
    // The control field and the stored text of the first frame.
    std::pair<string, string> stored() const {
        const string sqd = sb.read_file("sq/echo.sqd");
        const std::uint32_t f = rd32(sqd, 104), clen = rd32(sqd, f + 20), used = rd32(sqd, f + 16);
        return {sqd.substr(f + 28 + 238, clen), sqd.substr(f + 28 + 238 + clen, used - 238 - clen)};
    }
    // The lines rd.pl logs, and the text of the copy it makes.
    vector<string> read_back() {
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"rd"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        vector<string> seen;
        for (const string& l : sb.log_lines())
            if (l.rfind("TEXT ", 0) == 0 || l.rfind("KLUDGES ", 0) == 0 || l.rfind("ECHO ", 0) == 0)
                seen.push_back(l);
        const string copy = sb.read_file("net/1.msg");
        seen.push_back(copy.size() > 190 ? copy.substr(190) : "(no copy)");
        std::remove(sb.path("net/1.msg").c_str());
        return seen;
    }
    void run_script(const string& body) {
        sb.write_script("ed.pl", "sub ed { Scan('TEST.ECHO'); while (ReadMsg()) { " + body + " } }\n");
        RunResult r = sb.run({"ed"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    }
    Sandbox sb;
};

const vector<string> kReadBack = {
    "TEXT AREA:TEST.ECHO|Hello there.|Second line.|--- | * Origin: o (2:5020/2)",
    "KLUDGES MSGID: 2:5020/2 12345678|REPLY: 2:5020/3 87654321|PID: Tosser 1.0|TZUTC: 0300|"
    "SEEN-BY: 5020/1 2|PATH: 5020/2",
    "ECHO TEST.ECHO",
    "AREA:TEST.ECHO\r" + kludge_lines() + kEchoBody + string(1, '\0')};

// A tossed echomail keeps its AREA: line first in the stored text and its
// kludges in the control field, where other Squish readers look for MSGID
// and REPLY; scripts see it as before: the AREA: line, the kludges, the body.
TEST_F(SquishEcho, TossedEchomailKeepsItsKludgesInTheControlField) {
    toss();
    const auto [ctrl, text] = stored();
    EXPECT_EQ(ctrl, kKludges + string(1, '\0'));
    EXPECT_EQ(text, "AREA:TEST.ECHO\r" + kEchoBody + string(1, '\0'));
    EXPECT_EQ(read_back(), kReadBack);
}

// A base written with the kludges in the text and an empty control field
// reads the same; a write-back moves its kludges into the control field.
TEST_F(SquishEcho, ABaseWithTheKludgesInTheTextReadsTheSameAndIsMendedByAWriteBack) {
    SqBuilder b;
    XmsgFields x;
    x.from = "Sender";
    x.to = "All";
    x.subject = "Hi";
    x.orig[2] = 2;
    x.dest[2] = 1;
    x.date = "15 Jan 24  12:30:45";
    x.attr = 0x00020000u;
    b.add_message(x, "", "AREA:TEST.ECHO\r" + kludge_lines() + kEchoBody);
    sb.write_file("sq/echo.sqd", b.sqd());
    sb.write_file("sq/echo.sqi", b.index);
    EXPECT_EQ(read_back(), kReadBack);

    run_script("SetAttribute('@ PRIVATE')");
    const auto [ctrl, text] = stored();
    EXPECT_EQ(ctrl, kKludges + string(1, '\0'));
    EXPECT_EQ(text, "AREA:TEST.ECHO\r" + kEchoBody + string(1, '\0'));
    EXPECT_EQ(read_back(), kReadBack);
}

// Line positions count neither the AREA: line nor the kludges: a line added
// at 1 follows the AREA: line, DeleteLine(1) removes the first body line.
TEST_F(SquishEcho, AddLineAndDeleteLineKeepTheAreaLineFirst) {
    toss();
    run_script("AddLine('Inserted first body line by script', 1)");
    auto [ctrl, text] = stored();
    EXPECT_EQ(ctrl, kKludges + string(1, '\0'));
    EXPECT_EQ(text, "AREA:TEST.ECHO\rInserted first body line by script\r" + kEchoBody + string(1, '\0'));

    run_script("DeleteLine(1)");
    std::tie(ctrl, text) = stored();
    EXPECT_EQ(ctrl, kKludges + string(1, '\0'));
    EXPECT_EQ(text, "AREA:TEST.ECHO\r" + kEchoBody + string(1, '\0'));
    run_script("DeleteLine(1)");
    std::tie(ctrl, text) = stored();
    EXPECT_EQ(text, "AREA:TEST.ECHO\r" + kEchoBody.substr(kEchoBody.find("Second")) + string(1, '\0'));
}

}  // namespace
}  // namespace qordep::test
