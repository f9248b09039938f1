// Interop with binkd: what DoOutbound writes (a node packet and a flow file
// with file attaches, a request file) is sent by one binkd to another on
// 127.0.0.1; binkd honours our busy flag (also the one a killed run left,
// until the next run removes it), a mailer's empty one, and the ^ and #
// prefixes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "support/peers.h"

extern char** environ;

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// A port on 127.0.0.1 that nothing listens on now (from the high range the
// kernel hands out).
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool port_listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts a program with its output into `log`; its process id, or -1.
pid_t start(const vector<string>& argv, const string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    vector<char*> args;
    for (const string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the process to end; its exit code, or -1.
int wait_for(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    wait_for(pid);
}

string config(const string& root, const string& outbound, const string& address,
              const string& name, int iport, const string& node_line) {
    return "domain fidonet " + outbound + " 2\n"
           "address " + address + "@fidonet\n"
           "sysname \"" + name + "\"\nsysop \"" + name + "\"\nlocation \"loopback\"\n"
           "nodeinfo 115200,TCP,BINKP\n"
           "inbound " + root + "in" + name + "\n"
           "temp-inbound " + root + "tmp" + name + "\n"
           "log " + root + name + ".log\nloglevel 4\nconlog 0\n"
           "iport " + std::to_string(iport) + "\n"
           "pid-file " + root + name + ".pid\n" + node_line;
}

TEST(BinkdInterop, BinkdSendsWhatDoOutboundWrote) {
    NEED_PEERS("binkd");
    const string binkd = peer_path("binkd");
    Sandbox sb;
    const string root = sb.root() + "/";
    for (const char* d : {"inA", "inB", "tmpA", "tmpB", "outB", "files"})
        ::mkdir((root + d).c_str(), 0777);
    sb.write_file(root + "files/kfs.txt", "send and delete\n");
    sb.write_file(root + "files/tfs.txt", "send and truncate\n");
    sb.write_file(root + "files/keep.txt", "send and keep\n");
    sb.make_dir("outb");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\nBINKAREA outb OUT\n"));
    sb.write_script("t.pl",
                    "sub t {\n"
                    " CreateMail('OUT', '@2:5020/7 Joe', '-s @" + root + "files/kfs.txt',"
                    " '-a @file kfs', '-l @hello binkd');\n"
                    " CreateMail('OUT', '@2:5020/7 Joe', '-s @" + root + "files/tfs.txt', '-a @file tfs');\n"
                    " CreateMail('OUT', '@2:5020/7 Joe', '-s @" + root + "files/keep.txt', '-a @file');\n"
                    " CreateMail('OUT', '@2:5020/7 Joe', '-s @FILES', '-a @request');\n}\n1;\n");
    sb.write_script("ob.pl", "sub ob { DoOutbound('OUT'); }\n1;\n");
    RunResult q = sb.run({"t"});
    ASSERT_EQ(q.exit_code, 0) << q.err << sb.log();
    // DoOutbound killed while it holds the node's busy flag (writing the
    // request file, after the packet and the flow file).
    const long at = change_point(sb, "outb", {"ob"}, "/.139c0007.req.");
    ASSERT_GT(at, 0);
    sb.inject_faults(sb.path("outb"), at, "kill", sb.root() + "fault-count");
    q = sb.run({"ob"});
    sb.clear_faults();
    ASSERT_EQ(q.term_signal, SIGKILL) << q.err << sb.log();
    ASSERT_TRUE(std::regex_match(sb.read_file("outb/139c0007.bsy"), std::regex("[0-9]+\nqordep\n")))
        << sb.read_file("outb/139c0007.bsy");
    ASSERT_TRUE(sb.exists("outb/139c0007.out"));

    const int pa = free_port(), pb = free_port();
    ASSERT_GT(pa, 1024);
    ASSERT_GT(pb, 1024);
    sb.write_file(root + "A.cfg",
                  config(root, sb.home() + "outb", "2:5020/1", "A", pa,
                         "node 2:5020/7@fidonet 127.0.0.1:" + std::to_string(pb) + " -\n"));
    sb.write_file(root + "B.cfg", config(root, root + "outB", "2:5020/7", "B", pb, ""));

    const pid_t receiver = start({binkd, "-s", root + "B.cfg"}, root + "B.out");
    ASSERT_GT(receiver, 0);
    // Listening, or ended without: whichever comes first.
    bool up = false, gone = false;
    while (!(up = port_listening(pb))) {
        int status = 0;
        if (::waitpid(receiver, &status, WNOHANG) == receiver) {
            gone = true;
            break;
        }
        ::usleep(20000);
    }
    if (!up) {
        if (!gone) stop(receiver);
        FAIL() << "receiving binkd did not listen\n" << sb.read_file(root + "B.out");
    }

    // While the busy flag of the killed run exists, binkd leaves the node
    // alone; the next run of ours removes it and finishes the job.
    const string packet = sb.read_file("outb/139c0007.out");
    int busy = 0;  // polls that found nothing to send
    auto poll_finds_node_busy = [&] {
        const int rc = wait_for(start({binkd, "-p", "-P", "2:5020/7", root + "A.cfg"}, root + "A.out"));
        EXPECT_EQ(rc, 0) << sb.read_file(root + "A.log");
        EXPECT_EQ(sb.read_file("outb/139c0007.out"), packet);
        EXPECT_TRUE(sb.list_dir(root + "inB").empty());
        EXPECT_EQ(count_containing(split_lines(sb.read_file(root + "A.log")), "the queue is empty"),
                  ++busy)
            << sb.read_file(root + "A.log");
    };
    poll_finds_node_busy();
    q = sb.run({"ob"});
    ASSERT_EQ(q.exit_code, 0) << q.err << sb.log();
    EXPECT_FALSE(sb.exists("outb/139c0007.bsy"));
    const string flo = sb.read_file("outb/139c0007.flo");
    EXPECT_EQ(flo, "^" + root + "files/kfs.txt\r\n#" + root + "files/tfs.txt\r\n" + root +
                       "files/keep.txt\r\n");
    EXPECT_EQ(sb.read_file("outb/139c0007.req"), "FILES\r\n");
    ASSERT_FALSE(packet.empty()) << sb.log();

    // So does a mailer's (empty) flag, which we never remove.
    sb.write_file("outb/139c0007.bsy", "");
    poll_finds_node_busy();
    q = sb.run({"ob"});
    EXPECT_EQ(q.exit_code, 0) << q.err << sb.log();
    EXPECT_TRUE(sb.exists("outb/139c0007.bsy"));
    ::unlink(sb.path("outb/139c0007.bsy").c_str());

    const int rc = wait_for(start({binkd, "-p", "-P", "2:5020/7", root + "A.cfg"}, root + "A.out"));
    stop(receiver);
    EXPECT_EQ(rc, 0) << sb.read_file(root + "A.log");

    // The receiver got the packet byte for byte, every listed file and the
    // request file.
    int packets = 0;
    for (const string& n : sb.list_dir(root + "inB")) {
        if (n.size() > 4 && n.substr(n.size() - 4) == ".pkt") {
            ++packets;
            EXPECT_EQ(sb.read_file(root + "inB/" + n), packet);
        }
    }
    EXPECT_EQ(packets, 1) << sb.read_file(root + "A.log") << sb.read_file(root + "B.log");
    EXPECT_EQ(sb.read_file(root + "inB/kfs.txt"), "send and delete\n");
    EXPECT_EQ(sb.read_file(root + "inB/tfs.txt"), "send and truncate\n");
    EXPECT_EQ(sb.read_file(root + "inB/keep.txt"), "send and keep\n");
    // binkd sends the request file under a name of its own.
    int requests = 0;
    for (const string& n : sb.list_dir(root + "inB"))
        if (n.size() > 4 && n.substr(n.size() - 4) == ".req") {
            ++requests;
            EXPECT_EQ(sb.read_file(root + "inB/" + n), "FILES\r\n");
        }
    EXPECT_EQ(requests, 1);
    // The sender obeyed the prefixes and emptied its queue.
    EXPECT_FALSE(sb.exists(root + "files/kfs.txt"));
    EXPECT_TRUE(sb.exists(root + "files/tfs.txt"));
    EXPECT_EQ(sb.read_file(root + "files/tfs.txt"), "");
    EXPECT_EQ(sb.read_file(root + "files/keep.txt"), "send and keep\n");
    EXPECT_FALSE(sb.exists("outb/139c0007.out"));
    EXPECT_FALSE(sb.exists("outb/139c0007.flo"));
    EXPECT_FALSE(sb.exists("outb/139c0007.req"));
}

}  // namespace
}  // namespace qordep::test
