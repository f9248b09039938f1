// The limit of open descriptors: a run started with the usual soft limit of
// 1,024 raises it to the hard limit, so that a toss into hundreds of bases
// keeps every one of them open; a program the run starts gets the limit the
// run was started with back. Runs under limits set by the shell that starts
// the binary; the script reads what the run holds from /proc.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// The limits the shell starts the run with: soft first, as the hard one may
// not go below it.
string start_with(long soft, long hard) {
    return "ulimit -Sn " + std::to_string(soft) + " && ulimit -Hn " + std::to_string(hard) +
           " && exec qordep ";
}

// Whether this process may give a run a hard limit of `hard`: one above
// its own takes a privilege, tried in a child.
bool hard_limit_allows(rlim_t hard) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_max >= hard) return true;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit up{rl.rlim_cur, hard};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &up) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A line for the log: the soft limit of the run, as the kernel has it.
const char kLogLimit[] =
    "sub soft_limit { open(my $f, '<', '/proc/self/limits') or die;"
    " for (<$f>) { return $1 if /^Max open files\\s+(\\d+)/ } die }\n";

const int kAreas = 300;

string tag_of(int area) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "ECHO.%03d", area);
    return buf;
}

// One packet with a message for each of the areas.
string packet_for_every_area() {
    vector<string> msgs;
    for (int a = 1; a <= kAreas; ++a)
        msgs.push_back(packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "All",
                                   .from = "Jane", .subject = "s" + std::to_string(a),
                                   .text = "AREA:" + tag_of(a) + "\rBody.\r"}));
    return packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}}), msgs);
}

TEST(DescriptorLimit, TheRunRaisesItsSoftLimitSoThatALargeTossKeepsEveryBaseOpen) {
    if (!hard_limit_allows(8192)) GTEST_SKIP() << "the hard limit is below 8192 here";
    struct Case {
        long soft, hard;
        const char* limit;  // the run's soft limit
        bool all_open;      // every base stays open after its add
    } cases[] = {
        {1024, 8192, "8192", true},
        // Nothing to raise: the cache keeps what the limit leaves room for.
        {1024, 1024, "1024", false},
        // Where this process may give a run such a hard limit: raised only
        // so far, and never lowered.
        {1024, 100000, "65536", true},
        {70000, 100000, "70000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard));
        if (!hard_limit_allows(rlim_t(c.hard))) continue;
        Sandbox sb;
        sb.put_binary_on_path();
        sb.make_dir("in");
        sb.make_dir("msg");
        string areas;
        for (int a = 1; a <= kAreas; ++a)
            areas += "JAMAREA " + sb.path("msg/" + tag_of(a)) + " " + tag_of(a) + " echomail\n";
        sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT OFF\nPKTAREA " + sb.path("in") +
                                       " IN echomail\n" + areas));
        sb.write_file("in/00000001.pkt", packet_for_every_area());
        // Counted before the run ends, which closes the bases: the bases
        // whose header file is open (a file the run holds twice, as the
        // flush of its mail may, counts once).
        sb.write_script("toss.pl", string(kLogLimit) +
                                       "sub toss { Scan('IN'); while (ReadMsg()) "
                                       "{ Move(GetEchoName()) }\n"
                                       " my %open; opendir(my $d, '/proc/self/fd') or die;\n"
                                       " for (readdir $d) { my $l = readlink(\"/proc/self/fd/$_\");"
                                       " $open{$l} = 1 if defined $l && $l =~ /\\.jhr$/ }\n"
                                       " Log(0, 'open ' . keys(%open) . ' limit ' . soft_limit()); }\n");
        RunResult r = sb.run_shell(start_with(c.soft, c.hard) + "toss");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << sb.log();
        int open = -1;
        string limit;
        for (const string& line : sb.log_lines()) {
            char buf[32];
            int n = 0;
            if (std::sscanf(line.c_str(), "open %d limit %31s", &n, buf) == 2) {
                open = n;
                limit = buf;
            }
        }
        EXPECT_EQ(limit, c.limit) << sb.log();
        if (c.all_open) EXPECT_EQ(open, kAreas) << sb.log();
        else EXPECT_LT(open, kAreas) << sb.log();
        // Every message arrived, in its own base (one index record each).
        for (int a = 1; a <= kAreas; ++a)
            ASSERT_EQ(sb.read_file("msg/" + tag_of(a) + ".jdx").size(), 8u) << tag_of(a);
    }
}

// The archiver only records the soft limit it was started with and makes a
// bundle.
TEST(DescriptorLimit, ProgramsTheRunStartsGetTheLimitItWasStartedWith) {
    if (!hard_limit_allows(8192)) GTEST_SKIP() << "the hard limit is below 8192 here";
    struct Case {
        long soft, hard;
        const char* run;    // the run's soft limit
        const char* child;  // the archiver's
    } cases[] = {
        {1024, 8192, "8192", "1024"},
        {2048, 2048, "2048", "2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard));
        Sandbox sb;
        sb.put_binary_on_path();
        sb.make_dir("pkt");
        sb.make_dir("out");
        sb.write_file("arc.sh", "ulimit -Sn > '" + sb.path("child-limit") +
                                    "'\nprintf 'PK\\003\\004' > \"$1\"\n");
        sb.write_file("compress.cfg", "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd " +
                                          sb.path("arc.sh") + " %a %f\nExtract " +
                                          sb.path("arc.sh") + " %a %f\nEnd Archiver\n");
        sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT OFF\nCOMPRESSFILE compress.cfg\n"
                                       "DATA ADDRESSPACKER AP\n2:5020/2 zip 0\n#END#\n"
                                       "PKTAREA " + sb.path("pkt") + " PKT\nBINKAREA " +
                                       sb.path("out") + " OUT\n"));
        sb.write_file("pkt/00000001.pkt",
                      packet(packet_header({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, 2, 0}}),
                             {"body"}));
        sb.write_script("p.pl", string(kLogLimit) +
                                    "sub p { Log(0, 'limit ' . soft_limit());"
                                    " PackPKT('PKT', 'OUT', 'AP'); }\n");
        RunResult r = sb.run_shell(start_with(c.soft, c.hard) + "p");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << sb.log();
        EXPECT_EQ(count_equal(sb.log_lines(), string("limit ") + c.run), 1) << sb.log();
        EXPECT_EQ(sb.read_file("child-limit"), string(c.child) + "\n");
        EXPECT_TRUE(sb.list_dir("pkt").empty()) << sb.log();
    }
}

}  // namespace
}  // namespace qordep::test
