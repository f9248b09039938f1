// What a run leaves when it ends without its clean-up (killed, or cut off by
// a power loss): busy flags and hidden temporary files. The next run tells
// them from other programs' files, removes them and does the dead run's
// work; a mailer's flag, or a file of a similar name that the dead run did
// not make, is never touched.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

const std::regex kOurFlag("[0-9]+\nqordep\n");

// A packet from 2:5020/1 to 2:5020/node with one message.
string packet_to(unsigned node) {
    return packet(packet_header({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, node, 0}}),
                  {packed_msg({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, node, 0}, .attr = 0x0101,
                               .to = "Joe", .from = "Me", .subject = "s", .text = "hi\r"})});
}

// Netmail NET with one message; in the outbound OUT a packet for 2:5020/7
// (m2), and more mail for it (m3) waiting in the intermediate directory; a
// packet for 2:5020/2 in the packet area PKT, listed bare by PackPKT
// (ADDRESSPACKER AP).
void prepare(Sandbox& sb) {
    for (const char* d : {"areas/net", "areas/out", "areas/pkt"}) sb.make_dir(d);
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA areas/net NET\n"
                                   "BINKAREA areas/out OUT\nPKTAREA areas/pkt PKT\n"
                                   "DATA ADDRESSPACKER AP\n2:5020/2 - 0\n#END#\n"));
    sb.write_script("mk.pl", "sub mk { CreateMail('NET', '@2:5020/7 Joe', '-s @m1');"
                             " CreateMail('OUT', '@2:5020/7 Joe', '-s @m2'); DoOutbound('OUT');"
                             " CreateMail('OUT', '@2:5020/7 Joe', '-s @m3'); }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    sb.write_file("areas/pkt/00000001.pkt", packet_to(2));
    sb.write_script("ob.pl", "sub ob { DoOutbound('OUT'); }\n");
    sb.write_script("pk.pl", "sub pk { PackPKT('PKT', 'OUT', 'AP'); }\n");
    sb.write_script("wb.pl", "sub wb { Scan('NET'); ReadMsg(); SetAttribute('@attr CRASH'); }\n");
}

// The hidden files of a directory whose names begin with `prefix`.
vector<string> hidden(const Sandbox& sb, const string& dir, const string& prefix) {
    vector<string> out;
    for (const string& n : sb.list_dir(dir))
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
    return out;
}

struct KillCase {
    const char* name;
    const char* script;
    const char* dir;        // where the temporary file is written
    const char* temp;       // its name up to the random tail
    const char* flag;       // the busy flag the run holds meanwhile, or ""
    // The job is done: what its file holds.
    std::function<bool(const string& bytes)> done;
    const char* done_file;
};

bool holds(const string& bytes, const string& part) { return bytes.find(part) != string::npos; }

// A run killed while it writes a file under a temporary name (and, in the
// outbound, holds the node's busy flag) leaves both; the next run of any
// kind removes them (the dead run's lock file names them), and the run
// after it does the job. A hidden file of the same shape that the dead run
// did not make stays.
TEST(DeadRun, ItsTemporaryFilesAndBusyFlagsGoWithTheNextRunAndItsMailFollows) {
    const KillCase cases[] = {
        {"DoOutbound", "ob", "areas/out", ".139c0007.out.", "areas/out/139c0007.bsy",
         [](const string& b) { return holds(b, "m3"); }, "areas/out/139c0007.out"},
        {"PackPKT", "pk", "areas/out", ".139c0002.flo.", "areas/out/139c0002.bsy",
         [](const string& b) { return holds(b, "areas/pkt/00000001.pkt\r\n"); },
         "areas/out/139c0002.flo"},
        // The attribute word of the *.MSG header has CRASH.
        {"*.MSG write-back", "wb", "areas/net", ".1.msg.", "",
         [](const string& b) { return b.size() > 190 && (b[186] & 0x02) != 0; },
         "areas/net/1.msg"},
    };
    Sandbox tmpl;
    prepare(tmpl);
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const long at = change_point(tmpl, "areas", {c.script}, string("/") + c.temp);
        ASSERT_GT(at, 0) << "no write of " << c.temp;
        Sandbox sb;
        copy_home(tmpl, sb);
        const string foreign = string(c.dir) + "/" + c.temp + "Abc123";
        sb.write_file(foreign, "not ours");
        sb.inject_faults(sb.path("areas"), at, "kill", sb.root() + "fault-count");
        RunResult r = sb.run({c.script});
        sb.clear_faults();
        ASSERT_EQ(r.term_signal, SIGKILL) << r.err << sb.log();
        ASSERT_EQ(hidden(sb, c.dir, c.temp).size(), 2u) << "the temporary file was not left";
        if (*c.flag) {
            EXPECT_TRUE(std::regex_match(sb.read_file(c.flag), kOurFlag)) << sb.read_file(c.flag);
        }

        r = sb.run({"-C"});
        EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
        EXPECT_EQ(hidden(sb, c.dir, c.temp), vector<string>{c.temp + string("Abc123")});
        EXPECT_EQ(sb.read_file(foreign), "not ours");
        EXPECT_EQ(count_containing(sb.log_lines(), "temporary file `" + sb.path(c.dir) + "/" +
                                                       c.temp),
                  1)
            << sb.log();
        if (*c.flag) {
            EXPECT_FALSE(sb.exists(c.flag));
            EXPECT_EQ(count_equal(sb.log_lines(),
                                  "busy flag `" + sb.path(c.flag) + "' of a dead run removed"),
                      1)
                << sb.log();
        }

        r = sb.run({c.script});
        EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
        EXPECT_EQ(count_containing(sb.log_lines(), "busy system"), 0) << sb.log();
        EXPECT_TRUE(c.done(sb.read_file(c.done_file))) << sb.log();
        EXPECT_FALSE(*c.flag && sb.exists(c.flag));
        EXPECT_EQ(hidden(sb, c.dir, c.temp).size(), 1u);
    }
}

// PackPKT killed while the archiver runs (the archiver ends qordep): the
// flag it held goes with the next run, which packs the packet into the
// bundle already listed.
TEST(DeadRun, PackPktKilledWhileTheArchiverRunsLeavesTheNodeFreeForTheNextRun) {
    NEED_PEERS("zip", "unzip");
    Sandbox sb;
    for (const char* d : {"pkt", "out"}) sb.make_dir(d);
    sb.write_file("zip.sh", "if [ -e '" + sb.home() + "kill-now' ]; then kill -9 $PPID; exit 1; fi\n"
                            "exec zip -j -q \"$1\" \"$2\"\n");
    sb.write_file("compress.cfg", "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd " + sb.home() +
                                      "zip.sh %a %f\nExtract unzip -o -j -qq -C %a %f -d %d\n"
                                      "End Archiver\n");
    sb.write_config(minimal_config("DEBUG 4\nCHAT OFF\nCOMPRESSFILE compress.cfg\n"
                                   "DATA ADDRESSPACKER AP\n2:5020/2 zip 0\n#END#\n"
                                   "PKTAREA " + sb.home() + "pkt PKT\n"
                                   "BINKAREA " + sb.home() + "out OUT\n"));
    sb.write_script("pk.pl", "sub pk { PackPKT('PKT', 'OUT', 'AP'); }\n");
    sb.write_file("pkt/00000001.pkt", packet_to(2));
    sb.write_file("kill-now", "");
    RunResult r = sb.run({"pk"});
    ASSERT_EQ(r.term_signal, SIGKILL) << r.err << sb.log();
    ASSERT_TRUE(std::regex_match(sb.read_file("out/139c0002.bsy"), kOurFlag));
    const string flow = sb.read_file("out/139c0002.flo");
    ASSERT_FALSE(flow.empty());

    ::unlink(sb.path("kill-now").c_str());
    r = sb.run({"pk"});
    EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
    EXPECT_FALSE(sb.exists("out/139c0002.bsy"));
    EXPECT_TRUE(sb.list_dir("pkt").empty()) << sb.log();
    EXPECT_EQ(sb.read_file("out/139c0002.flo"), flow);
    const string bundle = flow.substr(1, flow.size() - 3);
    EXPECT_TRUE(sb.exists(bundle)) << sb.log();
}

// The process id of a process that has ended.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Flags of other programs, and one of a live run, keep the node busy; only
// a flag of this program that no run holds (whatever its id says now) is
// taken for a dead run's and removed. The same for both jobs that take a
// node's flag.
TEST(DeadRun, OnlyAFlagOfThisProgramThatNoRunHoldsIsRemoved) {
    const string live = std::to_string(::getpid());
    struct FlagCase {
        const char* name;
        string bytes;
        bool held;      // a live run holds its lock (the test plays that run)
        bool removed;
    } flags[] = {
        {"binkd's, its process gone", std::to_string(dead_pid()) + "\n", false, false},
        {"binkd's, its process alive", live + "\n", false, false},
        {"empty", "", false, false},
        {"ours, held by a live run", live + "\nqordep\n", true, false},
        {"ours, nobody holds it (its id reused)", live + "\nqordep\n", false, true},
    };
    struct Job {
        const char* script;
        const char* flag;
        const char* node;
        const char* done;       // the outbound file the job writes
        const char* done_text;  // and what it writes there
    } jobs[] = {
        {"ob", "areas/out/139c0007.bsy", "2:5020/7", "areas/out/139c0007.out", "m3"},
        {"pk", "areas/out/139c0002.bsy", "2:5020/2", "areas/out/139c0002.flo", "00000001.pkt"},
    };
    Sandbox tmpl;
    prepare(tmpl);
    for (const Job& job : jobs) {
        for (const FlagCase& f : flags) {
            SCOPED_TRACE(string(job.script) + ": " + f.name);
            Sandbox sb;
            copy_home(tmpl, sb);
            sb.write_file(job.flag, f.bytes);
            int held = -1;
            if (f.held) {
                held = ::open(sb.path(job.flag).c_str(), O_RDWR | O_CLOEXEC);
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);
            }
            RunResult r = sb.run({job.script});
            if (held >= 0) ::close(held);
            EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
            const vector<string> log = sb.log_lines();
            EXPECT_EQ(count_equal(log, "Skipping busy system: " + string(job.node)),
                      f.removed ? 0 : 1)
                << sb.log();
            EXPECT_EQ(sb.read_file(job.done).find(job.done_text) != string::npos, f.removed);
            if (f.removed) {
                EXPECT_FALSE(sb.exists(job.flag));
                EXPECT_EQ(count_equal(log, "busy flag `" + sb.path(job.flag) +
                                               "' of a dead run removed"),
                          1)
                    << sb.log();
            } else {
                EXPECT_TRUE(sb.exists(job.flag));
                EXPECT_EQ(sb.read_file(job.flag), f.bytes);
            }
        }
    }
}

// A lock file that a dead run did not leave: anyone who can write the
// directory a run starts in can put one there. Its run removes a listed
// file only when the lock file is the running user's own and nobody else
// may write it, and the file lies where this configuration writes such
// files; else the file stays, and the log says why.
TEST(DeadRun, APlantedLockFileRemovesNothingOutsideWhatTheRunWrites) {
    const string dead = std::to_string(dead_pid());
    struct Planted {
        const char* name;
        mode_t mode;
        bool other_owner;  // chowned to nobody (only as root)
        bool inside;       // it names the files inside the areas
        bool removed;
    } rows[] = {
        {"own, naming files outside the home", 0600, false, false, false},
        {"writable by others", 0666, false, true, false},
        {"writable by the group", 0620, false, true, false},
        {"another user's", 0644, true, true, false},
        {"own, naming the run's own files", 0644, false, true, true},
    };
    for (const Planted& p : rows) {
        SCOPED_TRACE(p.name);
        if (p.other_owner && ::geteuid() != 0) continue;
        Sandbox sb;
        sb.make_dir("areas/net");
        sb.make_dir("areas/out");
        sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA areas/net NET\n"
                                       "BINKAREA areas/out OUT\n"));
        const string victim = sb.root() + "victim/";
        const string flag_bytes = dead + "\nqordep\n";
        const vector<string> files = p.inside
            ? vector<string>{sb.path("areas/net/.1.msg.Abc123"), sb.path("areas/out/139c0007.bsy"),
                             sb.path("areas/net/2.msg")}
            : vector<string>{victim + ".config.backup", victim + "00010002.bsy", victim + "2.msg"};
        sb.write_file(files[0], "precious");
        sb.write_file(files[1], flag_bytes);
        // Not whole, and marked: as a writer leaves it.
        sb.write_file(files[2], "half");
        ASSERT_EQ(0, ::chmod(files[2].c_str(), 01644));
        const string lock = sb.work() + "qordep.bsy";
        sb.write_file(lock, dead + "\ntmp " + files[0] + "\nbsy " + files[1] + "\nnew " +
                                files[2] + "\n");
        ASSERT_EQ(0, ::chmod(lock.c_str(), p.mode));
        if (p.other_owner) {
            ASSERT_EQ(0, ::chown(lock.c_str(), 65534, 65534));
        }

        RunResult r = sb.run({"-C"});
        EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
        const vector<string> log = sb.log_lines();
        for (const string& f : files) {
            EXPECT_EQ(!p.removed, sb.exists(f)) << f << "\n" << sb.log();
        }
        if (!p.removed) {
            EXPECT_EQ(sb.read_file(files[0]), "precious");
            EXPECT_EQ(sb.read_file(files[1]), flag_bytes);
        }
        const bool trusted = p.mode == 0600 || (p.mode == 0644 && !p.other_owner);
        EXPECT_EQ(trusted ? 0 : 1,
                  count_equal(log, "the lock file `qordep.bsy' of a dead run is not this user's "
                                   "own or may be written by others: the files it lists are left "
                                   "alone"))
            << sb.log();
        for (const string& f : files) {
            EXPECT_EQ(trusted && !p.inside ? 1 : 0,
                      count_equal(log, "`" + f + "', listed by the lock file of a dead run, is "
                                                 "left alone: this run writes no such file there"))
                << sb.log();
        }
        // The lock file of the run that ended names nothing any more.
        EXPECT_FALSE(sb.exists(lock));
    }
}

// A temporary file whose name cannot be written into the lock file (the
// disk of the lock file is full) could not be cleaned up after a crash:
// the run says so at level 0, and goes on.
TEST(DeadRun, AFailedListingInTheLockFileIsLogged) {
    auto prepare = [](Sandbox& sb) {
        sb.make_dir("areas/net");
        sb.make_dir(sb.root() + "lock");
        sb.write_config(minimal_config("DEBUG 0\nCHAT OFF\nLOCKFILE ../lock/qordep.bsy\n"
                                       "FIDOAREA areas/net NET\n"));
        sb.write_script("ts.pl", "sub ts { Scan('NET', 'x.ts'); }\n");
    };
    // Where the name of the time-stamp file's temporary file is written.
    long at = 0;
    {
        Sandbox sb;
        prepare(sb);
        const string trace = sb.root() + "fault-trace";
        sb.inject_faults(sb.root() + "lock", 0, "enospc", sb.root() + "fault-count");
        sb.set_env("QORDEP_FAULT_TRACE", trace);
        RunResult r = sb.run({"ts"});
        ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
        for (const string& line : split_lines(sb.read_file(trace)))
            if (line.find(" pwrite ") != string::npos) {
                at = std::strtol(line.c_str(), nullptr, 10);
                break;
            }
        ASSERT_GT(at, 0) << sb.read_file(trace);
    }
    Sandbox sb;
    prepare(sb);
    sb.inject_faults(sb.root() + "lock", at, "enospc", sb.root() + "fault-count");
    RunResult r = sb.run({"ts"});
    sb.clear_faults();
    EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
    EXPECT_TRUE(sb.exists(sb.work() + "x.ts"));
    const vector<string> log = sb.log_lines();
    ASSERT_EQ(1, count_containing(log, "error listing temporary file `" + sb.work() + ".x.ts."))
        << sb.log();
    EXPECT_EQ(1, count_containing(log, "' in the lock file `" + sb.work() +
                                           "../lock/qordep.bsy': No space left on device; after "
                                           "a crash no later run removes it"))
        << sb.log();
}

}  // namespace
}  // namespace qordep::test
