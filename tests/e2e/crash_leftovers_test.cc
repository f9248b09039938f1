// Areas in the state a crash leaves them, read and then added to. A power
// loss keeps a name whose data never reached the disk: an empty or short
// message file, an empty packet. Such a file from before the last boot can
// be written by no one any more; the next listing of its area removes it,
// logs it, and the area reads without errors. A file that may still be
// written (changed since the boot) is left as it is. A message file is
// written in place, marked until whole: one whose writer was killed (its
// dead run's lock file names it) is removed by the next run unless it is
// whole; one whose writer lives is passed over; the mark alone, which any
// file may carry, removes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "support/msg_file.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

string stored(const string& subject) {
    return msg_file_bytes({.from = "Joe", .to = "Sysop", .subject = subject,
                           .date = "01 Jan 24  10:00:00", .dest_net = 5020, .dest_node = 1,
                           .orig_net = 5020, .orig_node = 2, .text = subject + " text\r"});
}

std::time_t change_time(const Sandbox& sb, const string& name) {
    struct stat st;
    EXPECT_EQ(0, ::stat(sb.path(name).c_str(), &st)) << name;
    return st.st_ctime;
}

// Runs as if the machine had booted just after `names` were last changed.
void boot_after(Sandbox& sb, const vector<string>& names) {
    std::time_t latest = 0;
    for (const string& n : names) latest = std::max(latest, change_time(sb, n));
    sb.set_env("QORDEP_BOOT_TIME", std::to_string(latest + 1));
}

vector<string> lines_with(const Sandbox& sb, const string& prefix) {
    vector<string> out;
    for (const string& l : sb.log_lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

const char kReadAndAdd[] =
    "sub show { Scan('NET'); while (ReadMsg()) { Log(0, 'READ ' . GetSubject()); } }\n"
    "sub add { CreateMail('NET', '@2:5020/1 Sysop', '-s @new', '-e new text'); }\n"
    "sub both { show(); add(); }\n";

struct MsgRow {
    string name;
    bool booted_since;      // the files were last changed before the boot
    string script;          // "both": Scan, then an add; "add": an add alone
};

void PrintTo(const MsgRow& r, std::ostream* os) { *os << r.name; }

class MsgPowerLoss : public ::testing::TestWithParam<MsgRow> {};

// 1 and 3 whole, 2 and 5 empty, 4 cut inside its header: the last two
// messages added before a power loss and one in between.
TEST_P(MsgPowerLoss, EmptyAndShortFilesAreRemovedOnlyWhenNobodyCanBeWritingThem) {
    const MsgRow& row = GetParam();
    Sandbox sb;
    sb.make_dir("net");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA net NET\n"));
    sb.write_script("show.pl", kReadAndAdd);
    sb.write_script("add.pl", kReadAndAdd);
    sb.write_script("both.pl", kReadAndAdd);
    sb.write_file("net/1.msg", stored("one"));
    sb.write_file("net/2.msg", "");
    sb.write_file("net/3.msg", stored("three"));
    sb.write_file("net/4.msg", stored("four").substr(0, 100));
    sb.write_file("net/5.msg", "");
    const vector<string> files = {"net/1.msg", "net/2.msg", "net/3.msg", "net/4.msg", "net/5.msg"};
    if (row.booted_since) boot_after(sb, files);

    RunResult r = sb.run({row.script});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    const string who = row.script == "both" ? "select_fido_area" : "create_fido_msg";
    vector<string> removed;
    for (const string n : {"2.msg", "4.msg", "5.msg"})
        removed.push_back("`" + sb.path("net/" + n) + "' (" + (n == "4.msg" ? "100" : "0") +
                          " bytes), left unfinished by a crash before the last boot");
    if (row.booted_since) {
        EXPECT_EQ(removed, lines_with(sb, who + ": removed ")) << sb.log();
        // The next free number is the one after the last sound message.
        EXPECT_EQ((vector<string>{"1.msg", "3.msg", "4.msg"}), sb.list_dir("net"));
        EXPECT_EQ(string("new\0", 4), sb.read_file("net/4.msg").substr(72, 4));  // its subject
    } else {
        EXPECT_TRUE(lines_with(sb, who + ": removed ").empty()) << sb.log();
        EXPECT_EQ((vector<string>{"1.msg", "2.msg", "3.msg", "4.msg", "5.msg", "6.msg"}),
                  sb.list_dir("net"));
    }
    if (row.script == "both") {
        EXPECT_EQ((vector<string>{"one", "three"}), lines_with(sb, "READ ")) << sb.log();
        EXPECT_EQ(row.booted_since ? 0 : 3,
                  count_containing(sb.log_lines(), "error reading fido msg file"))
            << sb.log();
    }
    // Read again, the area holds the sound messages and the new one.
    sb.write_file("qordep.log", "");
    RunResult again = sb.run({"show"});
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
    EXPECT_EQ((vector<string>{"one", "three", "new"}), lines_with(sb, "READ ")) << sb.log();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MsgPowerLoss,
    ::testing::Values(MsgRow{"scan_then_add", true, "both"}, MsgRow{"add_alone", true, "add"},
                      MsgRow{"written_since_the_boot", false, "both"}),
    [](const ::testing::TestParamInfo<MsgRow>& i) { return i.param.name; });

// A new packet that a power loss left empty holds no mail: removed, not set
// aside as damaged; the area's other packets are read as usual. Changed
// since the boot, the same empty packet is damaged as before.
TEST(PacketPowerLoss, AnEmptyPacketFromBeforeTheBootIsRemovedNotSetAside) {
    for (const bool booted_since : {true, false}) {
        SCOPED_TRACE(booted_since ? "changed before the boot" : "changed since the boot");
        Sandbox sb;
        sb.make_dir("in");
        sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nPKTAREA in IN\n"));
        sb.write_script("show.pl",
                        "sub show { Scan('IN'); while (ReadMsg()) { Log(0, 'READ ' . GetSubject());"
                        " } }\n");
        const string hdr = packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}});
        sb.write_file("in/0000000a.pkt",
                      packet(hdr, {packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0},
                                               .to = "All", .from = "Joe", .subject = "kept",
                                               .text = "hello\r"})}));
        sb.write_file("in/0000000b.pkt", "");
        if (booted_since) boot_after(sb, {"in/0000000a.pkt", "in/0000000b.pkt"});

        RunResult r = sb.run({"show"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(vector<string>{"kept"}, lines_with(sb, "READ ")) << sb.log();
        if (booted_since) {
            EXPECT_EQ(vector<string>{"`" + sb.path("in/0000000b.pkt") +
                                     "' (0 bytes), left unfinished by a crash before the last boot"},
                      lines_with(sb, "select_pkt: removed "))
                << sb.log();
        } else {
            EXPECT_TRUE(lines_with(sb, "select_pkt: removed ").empty()) << sb.log();
        }
        const vector<string> left = sb.list_dir("in");
        EXPECT_FALSE(std::count(left.begin(), left.end(), "0000000b.pkt"));
        EXPECT_EQ(!booted_since, std::count(left.begin(), left.end(), "0000000b.bad") == 1);
    }
}

// A message file as a killed writer leaves it: marked, and `bytes` of it
// written. The writer's descriptor is returned, still open.
int write_marked(const Sandbox& sb, const string& name, const string& bytes) {
    const int fd = ::open(sb.path(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 01644);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    return fd;
}

// The lock file a run killed while it wrote `names` (the *.MSG file it
// was writing) leaves in the working directory: nobody holds its lock.
void leave_dead_lock_file(const Sandbox& sb, const string& names) {
    sb.write_file(sb.work() + "qordep.bsy", "999999\nnew " + names + "\n");
}

// The states a kill can leave a new message file in: before its write,
// inside it, and after it but before the mark went. The dead run's lock file
// names it; the next run removes it when it is not whole, and keeps it (its
// mark taken off) when it is: it is read as any other message.
TEST(MsgKilledWriter, AFileTheDeadRunNamesIsRemovedUnlessItIsWhole) {
    const string whole = stored("left");
    for (const string script : {"both", "add"}) {
        for (const std::size_t written : {std::size_t(0), whole.size() / 2, whole.size()}) {
            SCOPED_TRACE(script + ", killed after " + std::to_string(written) + " bytes");
            const bool kept = written == whole.size();
            Sandbox sb;
            sb.make_dir("net");
            sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA net NET\n"));
            for (const char* name : {"show.pl", "add.pl", "both.pl"})
                sb.write_script(name, kReadAndAdd);
            sb.write_file("net/1.msg", stored("one"));
            ::close(write_marked(sb, "net/2.msg", whole.substr(0, written)));
            leave_dead_lock_file(sb, sb.path("net/2.msg"));

            RunResult r = sb.run({script});
            EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
            const vector<string> removed = lines_with(sb, "clear_dead_run: removed ");
            if (kept) {
                EXPECT_TRUE(removed.empty()) << sb.log();
                EXPECT_EQ(1, count_equal(sb.log_lines(), "clear_dead_run: `" + sb.path("net/2.msg") +
                                                             "' was left whole by a writer that "
                                                             "died: kept"))
                    << sb.log();
            } else {
                EXPECT_EQ(vector<string>{"`" + sb.path("net/2.msg") + "' (" +
                                         std::to_string(written) +
                                         " bytes), left unfinished by a writer that died"},
                          removed)
                    << sb.log();
            }
            EXPECT_EQ(0, count_containing(sb.log_lines(), "error reading fido msg file"))
                << sb.log();
            const vector<string> read = kept ? vector<string>{"one", "left"} : vector<string>{"one"};
            if (script == "both") {
                EXPECT_EQ(read, lines_with(sb, "READ ")) << sb.log();
            }
            const string fresh = kept ? "net/3.msg" : "net/2.msg";
            const vector<string> files = kept ? vector<string>{"1.msg", "2.msg", "3.msg"}
                                              : vector<string>{"1.msg", "2.msg"};
            EXPECT_EQ(files, sb.list_dir("net"));
            EXPECT_EQ(string("new\0", 4), sb.read_file(fresh).substr(72, 4));
            for (const string& f : sb.list_dir("net")) {
                struct stat st;
                ASSERT_EQ(0, ::stat(sb.path("net/" + f).c_str(), &st));
                EXPECT_FALSE(st.st_mode & S_ISVTX) << f << " is still marked";
            }
        }
    }
}

// A run that made a message and then removed it again (a Move of new mail)
// names it no more: when it is killed later, a file that another program
// writes under that name, marked (by the bit of a network file system, say)
// and not whole yet, is no leftover of the dead run and stays.
TEST(MsgKilledWriter, AMessageTheRunRemovedIsNoLongerNamedAsItsOwn) {
    Sandbox sb;
    sb.make_dir("net");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA net NET\n"));
    sb.write_script("gone.pl", "sub gone { CreateMail('NET', '@2:5020/1 Sysop', '-s @gone');"
                              " Scan('NET'); ReadMsg(); Kill(); kill('KILL', $$); }\n");
    sb.write_script("show.pl", kReadAndAdd);
    RunResult r = sb.run({"gone"});
    ASSERT_EQ(SIGKILL, r.term_signal) << r.err << sb.log();
    EXPECT_TRUE(sb.list_dir("net").empty());
    EXPECT_EQ(string::npos, sb.read_file(sb.work() + "qordep.bsy").find("new "));

    ::close(write_marked(sb, "net/1.msg", stored("theirs").substr(0, 150)));
    const string theirs = sb.read_file("net/1.msg");
    sb.write_file("qordep.log", "");
    r = sb.run({"show"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(0, count_containing(sb.log_lines(), "removed")) << sb.log();
    EXPECT_EQ(theirs, sb.read_file("net/1.msg"));
}

const char kPerms[] = "chmod -R a+rwxt ";

// The *.MSG area NET in `dir` with m1, m2 and m3, made by CreateMail; the
// scripts of kReadAndAdd.
void three_created(Sandbox& sb, const string& dir) {
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA " + dir + " NET\n"));
    sb.make_dir(dir);
    sb.write_script("mk.pl", "sub mk { for my $s ('m1', 'm2', 'm3') {"
                             " CreateMail('NET', '@2:5020/1 Sysop', \"-s \\@$s\", '-e text'); } }\n");
    sb.write_script("show.pl", kReadAndAdd);
    sb.write_script("add.pl", kReadAndAdd);
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
}

// The sticky bit on whole messages is no mark of this program's: a sysop
// shares the spool with `chmod -R a+rwxt`. They are read, kept and
// numbered on; a marked file that is not whole and that no dead run names
// is left where it is and passed over, whoever made it.
TEST(MsgStickyBit, WholeMessagesThatCarryTheBitAreReadAndKept) {
    Sandbox sb;
    ASSERT_NO_FATAL_FAILURE(three_created(sb, "msg"));
    ASSERT_EQ(0, sb.run_shell(string(kPerms) + sb.path("msg")).exit_code);
    // Another program's file, not whole yet, that came by the bit too.
    ::close(write_marked(sb, "msg/4.msg", stored("half").substr(0, 150)));
    const string half = sb.read_file("msg/4.msg");
    sb.write_file("qordep.log", "");

    RunResult r = sb.run({"show"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ((vector<string>{"m1", "m2", "m3"}), lines_with(sb, "READ ")) << sb.log();
    EXPECT_EQ(0, count_containing(sb.log_lines(), "removed")) << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(), "select_fido_area: `" + sb.path("msg/4.msg") +
                                                 "' is marked as being written, but no dead run "
                                                 "of this program names it: left alone"))
        << sb.log();
    EXPECT_EQ((vector<string>{"1.msg", "2.msg", "3.msg", "4.msg"}), sb.list_dir("msg"));
    EXPECT_EQ(half, sb.read_file("msg/4.msg"));

    // The next add takes the number after them; a later Scan reads all.
    r = sb.run({"add"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ((vector<string>{"1.msg", "2.msg", "3.msg", "4.msg", "5.msg"}), sb.list_dir("msg"));
    sb.write_file("qordep.log", "");
    r = sb.run({"show"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ((vector<string>{"m1", "m2", "m3", "new"}), lines_with(sb, "READ ")) << sb.log();
}

// An add into an area whose messages carry the bit, killed while it writes
// the new file (the fault shim ends it before the write, or before the mark
// goes): the next run removes what the kill left unfinished, or keeps it
// whole, and the sysop's messages stay and are read.
TEST(MsgStickyBit, AKilledAddIsSettledAndTheMessagesWithTheBitStay) {
    Sandbox tmpl;
    ASSERT_NO_FATAL_FAILURE(three_created(tmpl, "areas/msg"));
    // The write of the new file's bytes; its mark goes with the next change.
    const long write_at = change_point(tmpl, "areas", {"add"}, "/4.msg");
    ASSERT_GT(write_at, 0);
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "killed before the mark went" : "killed before the write");
        Sandbox sb;
        copy_home(tmpl, sb);
        ASSERT_EQ(0, sb.run_shell(string(kPerms) + sb.path("areas/msg")).exit_code);
        sb.write_file("qordep.log", "");
        sb.inject_faults(sb.path("areas"), write_at + (whole ? 1 : 0), "kill",
                         sb.root() + "fault-count");
        RunResult r = sb.run({"add"});
        sb.clear_faults();
        ASSERT_EQ(SIGKILL, r.term_signal) << r.err << sb.log();
        struct stat st;
        ASSERT_EQ(0, ::stat(sb.path("areas/msg/4.msg").c_str(), &st));
        ASSERT_TRUE(st.st_mode & S_ISVTX);
        ASSERT_EQ(whole, st.st_size > 190);

        r = sb.run({"show"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        const vector<string> read =
            whole ? vector<string>{"m1", "m2", "m3", "new"} : vector<string>{"m1", "m2", "m3"};
        EXPECT_EQ(read, lines_with(sb, "READ ")) << sb.log();
        EXPECT_EQ(whole ? 0 : 1, count_containing(sb.log_lines(), "clear_dead_run: removed `" +
                                                                      sb.path("areas/msg/4.msg")))
            << sb.log();
        const vector<string> files = whole ? vector<string>{"1.msg", "2.msg", "3.msg", "4.msg"}
                                           : vector<string>{"1.msg", "2.msg", "3.msg"};
        EXPECT_EQ(files, sb.list_dir("areas/msg"));
        if (whole) {
            ASSERT_EQ(0, ::stat(sb.path("areas/msg/4.msg").c_str(), &st));
            EXPECT_FALSE(st.st_mode & S_ISVTX) << "the kept message is still marked";
        }
    }
}

// While another process writes into the area (it holds the writers' lock
// on the directory), a marked file is not read, not removed and keeps its
// number; once finished, the next Scan reads it.
TEST(MsgLiveWriter, AFileBeingWrittenIsPassedOverAndReadOnceWhole) {
    Sandbox sb;
    sb.make_dir("net");
    sb.write_config(minimal_config("DEBUG 3\nCHAT OFF\nFIDOAREA net NET\n"));
    sb.write_script("both.pl", kReadAndAdd);
    sb.write_script("show.pl", kReadAndAdd);
    sb.write_file("net/1.msg", stored("one"));
    const int dir = ::open(sb.path("net").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ASSERT_EQ(0, ::fcntl(dir, F_OFD_SETLK, &fl));
    const string theirs = stored("theirs");
    const int fd = write_marked(sb, "net/2.msg", theirs.substr(0, 100));

    RunResult r = sb.run({"both"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(vector<string>{"one"}, lines_with(sb, "READ ")) << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(), "select_fido_area: `" + sb.path("net/2.msg") +
                                                 "' is being written, passed over"))
        << sb.log();
    EXPECT_EQ(0, count_containing(sb.log_lines(), "removed")) << sb.log();
    EXPECT_EQ((vector<string>{"1.msg", "2.msg", "3.msg"}), sb.list_dir("net"));

    // The writer finishes: the rest of the message, then the mark goes.
    ASSERT_EQ(ssize_t(theirs.size() - 100), ::pwrite(fd, theirs.data() + 100, theirs.size() - 100, 100));
    ASSERT_EQ(0, ::fchmod(fd, 0644));
    ::close(fd);
    ::close(dir);
    sb.write_file("qordep.log", "");
    RunResult again = sb.run({"show"});
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
    EXPECT_EQ((vector<string>{"one", "theirs", "new"}), lines_with(sb, "READ ")) << sb.log();
}

}  // namespace
}  // namespace qordep::test
