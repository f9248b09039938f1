// A packet whose every message was moved is renamed at once to a consumed
// name that records the machine's boot, and removed once the mail taken
// from it is on the disk. A run killed in between leaves the consumed
// packet; the next run that opens its area settles it by the boot: the same
// boot (the kernel still holds the mail) removes it after a sync, without
// reading it again; after a restart (a power loss may have lost the mail)
// it gets its name back and is read again: duplicates of one flush group at
// worst, never a loss. A kill anywhere in a toss re-delivers at most the
// packet being read.
#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Netmail for the main address with these subjects, one packet.
string packet_of(const vector<string>& subjects) {
    vector<string> msgs;
    for (const string& s : subjects)
        msgs.push_back(packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "Joe",
                                   .from = "Sender", .subject = s, .text = s + " body\r"}));
    return packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}}), msgs);
}

const vector<vector<string>> kPackets = {{"a1", "a2", "a3"}, {"b1", "b2"}, {"c1", "c2"}};

void prepare_toss(Sandbox& sb) {
    sb.make_dir("areas/in");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("CHAT OFF\nPKTAREA areas/in IN\nFIDOAREA areas/to TO\n"));
    sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n");
    for (std::size_t i = 0; i < kPackets.size(); ++i)
        sb.write_file("areas/in/0000000" + std::to_string(i + 1) + ".pkt", packet_of(kPackets[i]));
}

vector<string> all_subjects() {
    vector<string> all;
    for (const vector<string>& p : kPackets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Settling {
    string name;
    string boot_before;      // the boot id of the run that was killed
    string boot_after;       // the boot id of the next run
    bool read_again;         // the first packet's messages come twice
    string log_line;         // what the next run says about it
};

void PrintTo(const Settling& c, std::ostream* os) { *os << c.name; }

class ConsumedPacketLeft : public ::testing::TestWithParam<Settling> {};

TEST_P(ConsumedPacketLeft, IsSettledByTheBootItWasConsumedIn) {
    const Settling& c = GetParam();
    Sandbox sb;
    prepare_toss(sb);
    sb.set_env("QORDEP_BOOT_ID", c.boot_before);
    // Killed at the first change after the first packet was consumed.
    const long consumed = change_point(sb, "areas", {"toss"}, ".consumed");
    ASSERT_GT(consumed, 0) << "no packet was consumed";
    sb.inject_faults(sb.path("areas"), consumed + 1, "kill", sb.root() + "count");
    RunResult killed = sb.run({"toss"});
    sb.clear_faults();
    ASSERT_EQ(SIGKILL, killed.term_signal) << killed.err << sb.log();
    const string left = ".00000001.pkt." + c.boot_before + ".consumed";
    ASSERT_EQ((vector<string>{left, "00000002.pkt", "00000003.pkt"}), sb.list_dir("areas/in"));

    sb.set_env("QORDEP_BOOT_ID", c.boot_after);
    RunResult next = sb.run({"toss"});
    EXPECT_EQ(0, next.exit_code) << next.err << sb.log();
    EXPECT_EQ(1, count_containing(sb.log_lines(), c.log_line)) << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/in").empty());
    Census to = take_census(sb, "TO");
    ASSERT_TRUE(to.readable) << to.log;
    for (const string& s : all_subjects()) {
        const bool twice = c.read_again && s[0] == 'a';
        EXPECT_EQ(twice ? 2 : 1, to.subjects[s]) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Toss, ConsumedPacketLeft,
    ::testing::Values(
        Settling{"same_boot", "11111111-2222-3333-4444-555555555555",
                 "11111111-2222-3333-4444-555555555555", false, "select_pkt: removed `"},
        Settling{"after_a_restart", "11111111-2222-3333-4444-555555555555",
                 "99999999-2222-3333-4444-555555555555", true,
                 "consumed before a restart, read again as `"},
        // An id that could not be read is the same in every boot: it never
        // proves that the machine did not restart.
        Settling{"boot_unknown", "unknown", "unknown", true,
                 "consumed before a restart, read again as `"}),
    [](const ::testing::TestParamInfo<Settling>& i) { return i.param.name; });

// A consumed packet of another boot whose name was taken meanwhile comes
// back under a new packet name; both are read.
TEST(ConsumedPacketLeft, WhoseNameWasTakenComesBackUnderANewName) {
    Sandbox sb;
    prepare_toss(sb);
    sb.write_file("areas/in/.00000001.pkt.00000000-0000-0000-0000-000000000000.consumed",
                  packet_of({"old1", "old2"}));
    RunResult r = sb.run({"toss"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/in").empty());
    Census to = take_census(sb, "TO");
    for (const string& s : all_subjects()) EXPECT_EQ(1, to.subjects[s]) << s;
    EXPECT_EQ(1, to.subjects["old1"]);
    EXPECT_EQ(1, to.subjects["old2"]);
}

// A consumed packet whose removal fails once its mail is on the disk is
// reported (exit 2) and stays under its consumed name; the next run of the
// same boot removes it without reading it again.
TEST(ConsumedPacketLeft, WhoseRemovalFailsIsReportedAndSettledByTheNextRun) {
    Sandbox sb;
    sb.make_dir("areas/in");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("CHAT OFF\nPKTAREA areas/in IN\nFIDOAREA areas/to TO\n"));
    sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n");
    sb.write_file("areas/in/00000001.pkt", packet_of(kPackets[0]));
    const string boot = "11111111-2222-3333-4444-555555555555";
    sb.set_env("QORDEP_BOOT_ID", boot);
    // The only removal in the packet directory: the consumed packet's.
    const long removal = change_point(sb, "areas/in", {"toss"}, " unlink ");
    ASSERT_GT(removal, 0) << "the packet was not removed";
    sb.inject_faults(sb.path("areas/in"), removal, "enospc", sb.root() + "count");
    RunResult r = sb.run({"toss"});
    sb.clear_faults();
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    const string left = ".00000001.pkt." + boot + ".consumed";
    EXPECT_EQ(1, count_equal(sb.log_lines(), "update_pkt: error deleting pkt/?ut file `" +
                                                 sb.path("areas/in/" + left) +
                                                 "': Input/output error"))
        << sb.log();
    EXPECT_EQ(vector<string>{left}, sb.list_dir("areas/in"));

    RunResult next = sb.run({"toss"});
    EXPECT_EQ(0, next.exit_code) << next.err << sb.log();
    EXPECT_EQ(1, count_containing(sb.log_lines(), "select_pkt: removed `")) << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/in").empty());
    Census to = take_census(sb, "TO");
    ASSERT_TRUE(to.readable) << to.log;
    for (const string& s : kPackets[0]) EXPECT_EQ(1, to.subjects[s]) << s;
}

// Kills at every change of a toss of several packets: the next run finds
// every message, at most those of one packet twice (the one being read).
TEST(ConsumedPacketsWalk, AKillRedeliversAtMostThePacketBeingRead) {
    WalkCase c;
    c.name = "toss_three_packets";
    c.prepare = prepare_toss;
    c.args = {"toss"};
    c.modes = {"kill"};
    c.check = [](Sandbox& sb, const RunResult&, const string& mode) {
        // The census opens the packet area too: it settles what the kill left.
        Census in = take_census(sb, "IN");
        Census to = take_census(sb, "TO");
        expect_all_present({in, to}, all_subjects(), 3);
        // Twice only within one packet.
        int packets_twice = 0;
        for (const vector<string>& p : kPackets) {
            bool twice = false;
            for (const string& s : p) twice = twice || in.subjects[s] + to.subjects[s] > 1;
            packets_twice += twice ? 1 : 0;
        }
        EXPECT_LE(packets_twice, 1) << mode;
        for (const string& f : sb.list_dir("areas/in"))
            EXPECT_EQ(string::npos, f.find(".consumed")) << "left after the next run: " << f;
    };
    walk_write_points(c);
}

}  // namespace
}  // namespace qordep::test
