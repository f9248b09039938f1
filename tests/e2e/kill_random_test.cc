// Long Moves killed with SIGKILL at a random moment. The moment is chosen by
// an event, not a time: the killed run logs into a fifo, and the test kills it
// once the Kth line has come, while the run goes on; depending on the line
// the kill lands before a message's copy is written, between the copy and the
// removal of the original, or between two messages. K comes from a seed that
// is printed: QORDEP_KILL_SEED repeats it, QORDEP_KILL_ROUNDS runs more
// rounds. Whatever the moment, a fresh run must find every message in its
// source or its target, and running the job again must finish it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"

namespace qordep::test {
namespace {

constexpr int kMessages = 200;
// Messages per packet when the source is a packet area: the mail creation
// gives each of this many destinations a packet of its own.
constexpr int kDestinations = 20;

struct KillCase {
    std::string name;
    std::string source, target;  // area tags
    std::string areas;           // configuration lines defining both
    // A packet source delivers again what it had delivered from the packet
    // being read; any other source at most the message being moved.
    int max_twice = 1;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> subjects() {
    std::vector<std::string> s;
    for (int i = 1; i <= kMessages; ++i) s.push_back("m" + std::to_string(i));
    return s;
}

void prepare(Sandbox& sb, const KillCase& c) {
    for (const char* dir : {"areas/net", "areas/in", "areas/to"}) sb.make_dir(dir);
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\n" + c.areas));
    sb.write_script("mk.pl", "sub mk { for my $i (1.." + std::to_string(kMessages) +
                                 ") { CreateMail($_[0], '@2:5020/' . (100 + $i % " +
                                 std::to_string(kDestinations) +
                                 ") . ' Joe', \"-s \\@m$i\", '-e hello') } }\n");
    RunResult r = sb.run({"-1", c.source, "mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    sb.write_script("mv.pl", "sub mv { Scan($_[0]); while (ReadMsg()) { Move($_[1]) } }\n");
}

// The lines of a log that is a fifo, as the run writes them.
class FifoLog {
public:
    explicit FifoLog(const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        // Open for writing too: the run's opens never wait, and the fifo
        // never reports an end between two of the run's lines.
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path);
    }
    ~FifoLog() { ::close(fd_); }
    FifoLog(const FifoLog&) = delete;
    FifoLog& operator=(const FifoLog&) = delete;

    // False when no line comes within the bound of a broken run.
    bool next(std::string& line) {
        for (;;) {
            const std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) buf_.append(chunk, std::size_t(n));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

unsigned seed() {
    const char* s = std::getenv("QORDEP_KILL_SEED");
    return s && *s ? unsigned(std::strtoul(s, nullptr, 10)) : std::random_device{}();
}

int rounds() {
    const char* s = std::getenv("QORDEP_KILL_ROUNDS");
    const int n = s && *s ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

class KillAtRandom : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillAtRandom, EveryMessageSurvivesAndTheNextRunFinishesTheJob) {
    const KillCase& c = GetParam();
    Sandbox tmpl;
    prepare(tmpl, c);
    if (HasFatalFailure()) return;
    const std::vector<std::string> all = subjects();
    const std::vector<std::string> job = {"-1", c.source + "," + c.target, "mv"};

    const unsigned s = seed();
    std::cout << c.name << ": QORDEP_KILL_SEED=" << s << "\n";
    std::mt19937 rng(s);
    // Each message moved logs three lines (taken, created, moved); not too
    // near the end, or the run may be over before the kill lands.
    std::uniform_int_distribution<int> pick(1, 3 * kMessages - 20);
    for (int round = 0, n = rounds(); round < n; ++round) {
        const int k = pick(rng);
        SCOPED_TRACE(c.name + ", QORDEP_KILL_SEED=" + std::to_string(s) + ", round " +
                     std::to_string(round) + ": killed at log line " + std::to_string(k));
        Sandbox sb;
        copy_home(tmpl, sb);
        {
            FifoLog log(sb.root() + "log.fifo");
            std::vector<std::string> args = {"-l", sb.root() + "log.fifo"};
            args.insert(args.end(), job.begin(), job.end());
            Running run = sb.start(args);
            std::string line;
            int seen = 0;
            while (seen < k && log.next(line)) ++seen;
            run.kill(SIGKILL);
            RunResult r = run.finish();
            ASSERT_EQ(seen, k) << "the run ended early\n" << r.out << r.err;
        }
        expect_all_present({take_census(sb, c.source), take_census(sb, c.target)}, all,
                           c.max_twice);
        expect_no_unfinished_msg_files(sb);

        RunResult again = sb.run(job);
        EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        const Census from = take_census(sb, c.source);
        expect_all_present({from, take_census(sb, c.target)}, all, c.max_twice);
        EXPECT_EQ(0, from.total()) << "the second run left mail behind";
        expect_no_unfinished_msg_files(sb);
        if (HasFailure()) return;  // one broken round is enough to read
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, KillAtRandom,
    ::testing::Values(
        KillCase{"msg_to_jam", "NET", "TO", "FIDOAREA areas/net NET\nJAMAREA areas/jam TO\n"},
        KillCase{"pkt_to_msg", "IN", "TO", "PKTAREA areas/in IN\nFIDOAREA areas/to TO\n",
                 kMessages / kDestinations},
        KillCase{"msg_to_squish", "NET", "TO",
                 "FIDOAREA areas/net NET\nSQUISHAREA areas/sq TO\n"}),
    [](const ::testing::TestParamInfo<KillCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
