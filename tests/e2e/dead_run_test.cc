// What a run leaves when it ends without its clean-up (killed, or cut off by
// a power loss): busy flags and hidden temporary files. The next run tells
// them from other programs' files, removes them and does the dead run's
// work; a mailer's flag, or a file of a similar name that the dead run did
// not make, is never touched.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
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

}  // namespace
}  // namespace qordep::test
