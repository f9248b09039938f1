// A flush of written mail that fails (fsync EIO) keeps the source it was
// for, and every source read before it, for the rest of the run: also when
// a later flush of the same files succeeds, as one does on Linux after a
// write-back error (the kernel reports the error once and takes the pages
// as written). The run goes on; the sources read after the failure go as
// usual.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

// A packet of `n` netmail messages for the main address, subjects
// <tag>1 .. <tag>n.
std::string netmail_packet(const std::string& tag, int n) {
    std::vector<std::string> msgs;
    msgs.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i)
        msgs.push_back(packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "Joe",
                                   .from = "Sender", .subject = tag + std::to_string(i),
                                   .text = "body\r"}));
    return packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}}), msgs);
}

int message_files(const Sandbox& sb, const std::string& dir) {
    int n = 0;
    for (const std::string& name : sb.list_dir(dir))
        n += name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0 ? 1 : 0;
    return n;
}

struct FlushCase {
    std::string name;
    int first;        // messages in the first packet (read first)
    int second;       // in the second, 0: none
    long failing;     // the fsync that fails, counted from 1 below the areas
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FailedFlush : public ::testing::TestWithParam<FlushCase> {};

// The ledger flushes by itself every 4,096 names noted: with more messages
// than that in one packet, a flush fails while the packet is tossed and the
// flush before its removal succeeds. With fewer, the flush before its
// removal is the one that fails. Either way the packet stays, whole, and a
// later run delivers its messages again (duplicates, nothing lost).
TEST_P(FailedFlush, KeepsThePacketReadBeforeIt) {
    const FlushCase& c = GetParam();
    Sandbox sb;
    sb.make_dir("areas/in");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("CHAT OFF\nPKTAREA areas/in IN\nFIDOAREA areas/to TO\n"));
    sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n");
    const std::string first = netmail_packet("a", c.first);
    sb.write_file("areas/in/00000001.pkt", first);
    if (c.second) sb.write_file("areas/in/00000002.pkt", netmail_packet("b", c.second));

    sb.fail_sync(sb.path("areas"), c.failing);
    RunResult r = sb.run({"toss"});
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    const std::vector<std::string> log = sb.log_lines();
    EXPECT_EQ(1, count_containing(log, "' to disk: Input/output error")) << sb.log();
    EXPECT_EQ(1, count_equal(log, "`" + sb.path("areas/in/00000001.pkt") +
                                      "' kept: a flush of mail taken from it failed"))
        << sb.log();
    // Every message was moved all the same; the packet read before the
    // failure is still there as it came, the one read after it is gone.
    EXPECT_EQ(c.first + c.second, message_files(sb, "areas/to"));
    EXPECT_EQ(std::vector<std::string>{"00000001.pkt"}, sb.list_dir("areas/in"));
    EXPECT_TRUE(first == sb.read_file("areas/in/00000001.pkt")) << "the packet was changed";

    // No sync fails now (none waits for the disk either).
    sb.fail_sync(sb.path("areas"), 0);
    RunResult again = sb.run({"toss"});
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/in").empty());
    EXPECT_EQ(2 * c.first + c.second, message_files(sb, "areas/to"));
}

INSTANTIATE_TEST_SUITE_P(
    Toss, FailedFlush,
    ::testing::Values(
        // The first file synced by the flush of the first 4,096 names.
        FlushCase{"flush_of_full_ledger", 4100, 0, 1},
        // That flush's last sync: the directory that gained the names.
        FlushCase{"directory_of_full_ledger", 4100, 0, 4096},
        // The packet read after the failure goes.
        FlushCase{"next_packet_goes", 4100, 3, 1},
        // The flush just before the packet's removal.
        FlushCase{"flush_before_removal", 3, 0, 1},
        FlushCase{"flush_before_removal_next_packet_goes", 3, 3, 1}),
    [](const ::testing::TestParamInfo<FlushCase>& i) { return i.param.name; });

// A toss of more than a few messages onto one file system is flushed by
// one syncfs. When that fails, the error may be another program's: the
// run then syncs each file it wrote, and only that (a syncfs again would
// not report the error a second time). Those succeed here, so the packet
// goes; the run still ends with 2, for the error it logged.
TEST(FailedFlush, AFailedSyncfsIsFollowedByASyncOfEachFile) {
    Sandbox sb;
    sb.make_dir("areas/in");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("CHAT OFF\nPKTAREA areas/in IN\nFIDOAREA areas/to TO\n"));
    sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n");
    constexpr int kMessages = 20;
    sb.write_file("areas/in/00000001.pkt", netmail_packet("a", kMessages));
    sb.fail_sync(sb.path("areas"), 1);
    sb.set_env("QORDEP_FAULT_TRACE", sb.path("trace"));

    RunResult r = sb.run({"toss"});
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(1, count_containing(sb.log_lines(), "' to disk: Input/output error")) << sb.log();
    EXPECT_EQ(kMessages, message_files(sb, "areas/to"));
    EXPECT_TRUE(sb.list_dir("areas/in").empty());

    // The syncs below the areas, in their order: the failed syncfs, then
    // one fsync of each new message and of its directory.
    std::vector<std::string> syncs;
    std::istringstream trace(sb.read_file("trace"));
    for (std::string line; std::getline(trace, line);)
        if (line.rfind("sync ", 0) == 0) syncs.push_back(line.substr(line.find(' ', 5) + 1));
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ("syncfs", syncs.front().substr(0, 6));
    int fsynced_messages = 0, syncfs_calls = 0;
    for (const std::string& s : syncs) {
        syncfs_calls += s.rfind("syncfs ", 0) == 0;
        fsynced_messages += s.rfind("fsync " + sb.path("areas/to/"), 0) == 0 &&
                            s.size() > 4 && s.compare(s.size() - 4, 4, ".msg") == 0;
    }
    EXPECT_EQ(1, syncfs_calls) << sb.read_file("trace");
    EXPECT_EQ(kMessages, fsynced_messages) << sb.read_file("trace");
}

// ---- the other sources ----

// Netmail with these subjects in the *.MSG area NET, as 1.msg, 2.msg ...
void write_netmail(const Sandbox& sb, const std::vector<std::string>& subjects) {
    int n = 0;
    for (const std::string& s : subjects)
        sb.write_file("areas/net/" + std::to_string(++n) + ".msg",
                      msg_file("Me", "Joe", s, {2, 5020, 7, 0}, {2, 5020, 1, 0}, 0, s + " text\r"));
}

std::string oip(unsigned node, const std::string& subject) {
    return packet_header({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, node, 0}}) +
           packed_msg({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, node, 0}, .to = "Joe",
                       .from = "Me", .subject = subject, .text = "x\r"});
}

struct SourceCase {
    std::string name;
    std::function<void(Sandbox&)> prepare;  // areas, mail and the script
    std::vector<std::string> args;
    std::string kept;                       // the source kept, below the home
    std::function<void(Sandbox&)> check;    // the rest of the outcome
    long sync_at = 1;                       // the flush that fails
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class FailedFlushBeforeASourceGoes : public ::testing::TestWithParam<SourceCase> {};

// The first flush of the run fails: the source it was for stays and says
// so, exit 2; a source read after the failure goes as usual.
TEST_P(FailedFlushBeforeASourceGoes, KeepsThatSourceOnly) {
    const SourceCase& c = GetParam();
    Sandbox sb;
    sb.write_config(minimal_config("CHAT OFF\nFIDOAREA areas/net NET\nFIDOAREA areas/to TO\n"
                                   "BINKAREA " + sb.home() + "outb OUT\n"));
    sb.make_dir("areas/net");
    sb.make_dir("areas/to");
    sb.make_dir("outb");
    c.prepare(sb);
    sb.fail_sync(sb.home(), c.sync_at);
    RunResult r = sb.run(c.args);
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    const std::vector<std::string> log = sb.log_lines();
    EXPECT_EQ(1, count_containing(log, "' to disk: Input/output error")) << sb.log();
    EXPECT_EQ(1, count_equal(log, "`" + sb.path(c.kept) +
                                      "' kept: a flush of mail taken from it failed"))
        << sb.log();
    c.check(sb);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailedFlushBeforeASourceGoes,
    ::testing::Values(
        // Move between *.MSG areas: the first message stays (its Move
        // fails), the second is moved.
        SourceCase{"move_between_bases",
                   [](Sandbox& sb) {
                       write_netmail(sb, {"m1", "m2"});
                       sb.write_script("mv.pl",
                                       "sub mv { Scan('NET'); while (ReadMsg()) { Move('TO') } }\n");
                   },
                   {"mv"}, "areas/net/1.msg",
                   [](Sandbox& sb) {
                       EXPECT_EQ(1, message_files(sb, "areas/net"));
                       EXPECT_TRUE(sb.exists("areas/net/1.msg"));
                       EXPECT_EQ(2, message_files(sb, "areas/to"));
                   }},
        // A message copied and then changed is not written back: the copy
        // may not be on disk, and the change may mark it sent.
        SourceCase{"write_back_after_copy",
                   [](Sandbox& sb) {
                       write_netmail(sb, {"m1"});
                       sb.write_file("before", sb.read_file("areas/net/1.msg"));
                       sb.write_script("cp.pl", "sub cp { Scan('NET'); ReadMsg(); CopyArea('TO');"
                                                " SetAttribute('@ SENT') }\n");
                   },
                   {"cp"}, "areas/net/1.msg",
                   [](Sandbox& sb) {
                       EXPECT_TRUE(sb.read_file("before") == sb.read_file("areas/net/1.msg"))
                           << "the message was written back";
                       EXPECT_EQ(1, message_files(sb, "areas/to"));
                   }},
        // DoOutbound: the first intermediate packet stays, the second goes
        // into its node's packet and is removed.
        SourceCase{"do_outbound",
                   [](Sandbox& sb) {
                       sb.write_file("outb.qdx/00000001.oip", oip(7, "m1"));
                       sb.write_file("outb.qdx/00000002.oip", oip(8, "m2"));
                       sb.write_script("out.pl", "sub out { DoOutbound('OUT') }\n");
                   },
                   {"out"}, "outb.qdx/00000001.oip",
                   [](Sandbox& sb) {
                       EXPECT_EQ(std::vector<std::string>{"00000001.oip"},
                                 sb.list_dir("outb.qdx"));
                       EXPECT_TRUE(sb.exists("outb/139c0007.out"));
                       EXPECT_TRUE(sb.exists("outb/139c0008.out"));
                   },
                   // The node's busy flag is synced before it is named: the
                   // first flush of mail is the second sync.
                   2}),
    [](const ::testing::TestParamInfo<SourceCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
