// A packet whose every message was moved is renamed at once to a consumed
// name that records the machine's boot, and removed once the mail taken
// from it is on the disk. A run killed in between leaves the consumed
// packet; the next run that opens its area settles it by the boot: the same
// boot (the kernel still holds the mail) removes it after a sync, without
// reading it again; after a restart (a power loss may have lost the mail)
// it gets its name back and is read again: duplicates at worst, never a
// loss. A kill anywhere in a toss re-delivers at most the packet being read;
// a power loss, the packets whose removal had not reached the disk: those of
// the last flush and those consumed since it began.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/fault_trace.h"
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

// What the trace of a run (QORDEP_FAULT_TRACE) tells about the packets'
// own files, in the order of its events. A removal or a rename is on the
// disk once a sync of the packet directory, or of the whole file system,
// has followed it; a packet rewritten (renamed over) once its file was
// synced as well.
struct PacketTrace {
    std::map<string, std::size_t> consumed;  // a packet -> where it got its consumed name
    // For each sync that put removals on the disk: where the first of them was.
    vector<std::size_t> synced;
    std::map<string, std::size_t> unsynced;  // consumed names removed, not on the disk
    // A sync of mail that came after a removal before the removal's sync.
    string late;
    // Packets rewritten, not yet on the disk: whether the file and whether
    // the directory was synced since.
    std::map<string, std::pair<bool, bool>> rewritten;
};

// `killed_at`: the change the kill stopped (it did not happen), or 0.
PacketTrace read_packet_trace(const Sandbox& sb, const string& trace, long killed_at = 0) {
    PacketTrace r;
    std::error_code ec;
    const string in = std::filesystem::canonical(sb.path("areas/in"), ec).string();
    const vector<TraceEvent> events = read_trace(sb, trace);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const TraceEvent& e = events[i];
        const std::size_t slash = e.path.rfind('/');
        const string dir = slash == string::npos ? "" : e.path.substr(0, slash);
        const string name = e.path.substr(slash + 1);
        const bool whole = e.call == "syncfs";
        if (e.sync) {
            const bool packet_dir = whole || e.path == "areas/in" || e.path == in;
            for (auto it = r.rewritten.begin(); it != r.rewritten.end();) {
                it->second.first = it->second.first || whole ||
                                   ((dir == "areas/in" || dir == in) && name == it->first);
                it->second.second = it->second.second || packet_dir;
                it = it->second.first && it->second.second ? r.rewritten.erase(it) : ++it;
            }
            if (r.unsynced.empty()) continue;
            if (packet_dir) {
                std::size_t first = i;
                for (const auto& [removed, at] : r.unsynced) first = std::min(first, at);
                r.synced.push_back(first);
                r.unsynced.clear();
            } else if (r.late.empty()) {
                r.late = e.call + " " + e.path;
            }
            continue;
        }
        if (e.number == killed_at || (dir != "areas/in" && dir != in)) continue;
        const bool is_rename = e.call.rfind("rename", 0) == 0;
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".consumed") == 0) {
            const string packet = name.substr(1, name.find('.', 1) + 4 - 1);
            if (is_rename) r.consumed.emplace(packet, i);
            else if (e.call.rfind("unlink", 0) == 0) r.unsynced.emplace(name, i);
        } else if (is_rename && name[0] != '.') {
            r.rewritten[name] = {false, false};
        }
    }
    return r;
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
    sb.fail_sync(sb.path("areas"), 0);
    sb.set_env("QORDEP_FAULT_TRACE", sb.root() + "trace");
    RunResult next = sb.run({"toss"});
    sb.clear_faults();
    EXPECT_EQ(0, next.exit_code) << next.err << sb.log();
    EXPECT_EQ(1, count_containing(sb.log_lines(), c.log_line)) << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/in").empty());
    // Every removal is on the disk at the end: a power loss now brings
    // nothing back.
    const PacketTrace removals = read_packet_trace(sb, sb.root() + "trace");
    EXPECT_TRUE(removals.unsynced.empty()) << removals.unsynced.begin()->first;
    EXPECT_EQ("", removals.late);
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

// ---- Power loss ----
//
// A power loss undoes what had not reached the disk, the removal of a
// consumed packet among it: the packet then comes back after the restart
// and is read again, although its mail was safe. Simulated through the
// binary: a toss is killed at each change below the areas (its syncs
// answered, not carried out: at once, or slowly as by a slow disk), every
// consumed packet whose removal no sync of its directory or its file system
// had put on the disk before the kill is put back under its consumed name,
// and the next run starts in another boot.
//
// What may come back is what the manual states: the packet being read, the
// packets consumed since the last flush began, and those of that flush
// while their removal is not yet on the disk. The removal of a flush's
// packets reaches the disk before any mail is synced again, so a packet
// consumed before the flush before the last one began removing never comes
// back; after the run has ended, none does. (A packet rewritten in place
// has a test of its own below.)

const int kPowerPackets = 12;
const string kBootBefore = "11111111-2222-3333-4444-555555555555";
const string kBootAfter = "99999999-2222-3333-4444-555555555555";

string power_packet_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", i + 1);
    return name;
}

vector<string> power_subjects(int i) {
    const string p = "p" + std::to_string(i + 1);
    return {p + "m1", p + "m2"};
}

struct PowerCase {
    string name;
    string target;      // the configuration line of the area TO
    int sync_delay_ms;  // how long each sync takes
    string script;      // the toss
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

// Puts back every consumed packet whose removal had not reached the disk.
PacketTrace lose_power(Sandbox& sb, const Sandbox& tmpl, const string& trace, long killed_at) {
    PacketTrace r = read_packet_trace(sb, trace, killed_at);
    for (const auto& [name, at] : r.unsynced) {
        const string packet = name.substr(1, name.find('.', 1) + 4 - 1);
        if (!std::filesystem::exists(sb.path("areas/in/" + name)))
            sb.write_file("areas/in/" + name, tmpl.read_file("areas/in/" + packet));
    }
    return r;
}

class PowerLossInAToss : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerLossInAToss, BringsBackOnlyPacketsWhoseRemovalWasNotOnTheDisk) {
    const PowerCase& c = GetParam();
    Sandbox tmpl;
    tmpl.make_dir("areas/in");
    tmpl.make_dir("areas/to");
    tmpl.write_config(minimal_config("CHAT OFF\nPKTAREA areas/in IN\n" + c.target));
    tmpl.write_script("toss.pl", c.script);
    // The next run tosses what came back, as fast as it can.
    tmpl.write_script("drain.pl", "sub drain { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n");
    // The area exists before the toss, with one message in it.
    tmpl.write_file("areas/in/" + power_packet_name(kPowerPackets), packet_of({"first"}));
    ASSERT_EQ(0, tmpl.run({"drain"}).exit_code) << tmpl.log();
    vector<string> every{"first"};
    for (int i = 0; i < kPowerPackets; ++i) {
        tmpl.write_file("areas/in/" + power_packet_name(i), packet_of(power_subjects(i)));
        for (const string& s : power_subjects(i)) every.push_back(s);
    }
    auto toss = [&](Sandbox& sb, long at) {
        copy_home(tmpl, sb);
        sb.set_env("QORDEP_BOOT_ID", kBootBefore);
        sb.inject_faults(sb.path("areas"), at, "kill", sb.root() + "count");
        sb.set_env("QORDEP_FAULT_SYNC_AT", "0");
        sb.set_env("QORDEP_FAULT_SYNC_DELAY_MS", std::to_string(c.sync_delay_ms));
        sb.set_env("QORDEP_FAULT_TRACE", sb.root() + "trace");
        RunResult r = sb.run({"toss"});
        sb.clear_faults();
        return r;
    };
    long points = 0;
    {
        Sandbox sb;
        ASSERT_EQ(0, toss(sb, 0).exit_code) << sb.log();
        points = std::atol(sb.read_file(sb.root() + "count").c_str());
    }
    ASSERT_GT(points, kPowerPackets);
    int kills = 0;
    // The last point lies past the run's changes, as a rule: a power loss
    // after the run.
    for (long at = 1; at <= points + 1; ++at) {
        SCOPED_TRACE(c.name + ": power loss at change " + std::to_string(at) + " of " +
                     std::to_string(points));
        Sandbox sb;
        const RunResult r = toss(sb, at);
        const bool killed = r.term_signal == SIGKILL;
        if (!killed) {
            ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        }
        kills += killed;
        const PacketTrace loss = lose_power(sb, tmpl, sb.root() + "trace", killed ? at : 0);
        EXPECT_EQ("", loss.late) << "synced before the removal of consumed packets";

        sb.set_env("QORDEP_BOOT_ID", kBootAfter);
        const RunResult next = sb.run({"drain"});
        EXPECT_EQ(0, next.exit_code) << next.err << sb.log();
        EXPECT_TRUE(sb.list_dir("areas/in").empty());
        Census to = take_census(sb, "TO");
        expect_all_present({to}, every, int(every.size()));

        std::set<int> back;
        string came_back;
        for (int i = 0; i < kPowerPackets; ++i) {
            bool twice = false;
            for (const string& s : power_subjects(i)) twice = twice || to.subjects[s] > 1;
            if (!twice) continue;
            back.insert(i);
            came_back += " " + power_packet_name(i);
        }
        if (!killed) {
            EXPECT_TRUE(back.empty()) << "after the run, came back:" << came_back;
        }
        // Besides the consumed packets, only the one being read.
        int unconsumed = 0;
        for (int i : back) unconsumed += loss.consumed.count(power_packet_name(i)) ? 0 : 1;
        EXPECT_LE(unconsumed, 1) << "came back:" << came_back;
        if (loss.synced.size() >= 2) {
            const std::size_t since = loss.synced[loss.synced.size() - 2];
            for (int i : back) {
                const auto renamed = loss.consumed.find(power_packet_name(i));
                EXPECT_TRUE(renamed == loss.consumed.end() || renamed->second >= since)
                    << power_packet_name(i) << " came back, consumed before the flush "
                    << "before the last one began removing; came back:" << came_back;
            }
        }
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(kills, 0);
}

// A packet that keeps a message and loses the others (MovePkt) is
// rewritten; its new content is on the disk when the run ends, or a power
// loss would bring back the messages that left it.
TEST(PowerLossAfterARun, FindsAPacketRewrittenInPlaceAsItWasLeft) {
    Sandbox sb;
    prepare_toss(sb);
    sb.make_dir("areas/hold");
    sb.write_config(minimal_config(
        "CHAT OFF\nPKTAREA areas/in IN\nFIDOAREA areas/to TO\nPKTAREA areas/hold HOLD\n"));
    sb.write_script("split.pl", "sub split { Scan('IN'); ReadMsg(); Move('TO'); ReadMsg();"
                                " MovePkt('HOLD'); }\n");
    sb.fail_sync(sb.path("areas"), 0);
    sb.set_env("QORDEP_FAULT_TRACE", sb.root() + "trace");
    const RunResult r = sb.run({"split"});
    sb.clear_faults();
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    const Census in = take_census(sb, "IN");
    EXPECT_EQ((std::map<string, int>{{"a2", 1}, {"b1", 1}, {"b2", 1}, {"c1", 1}, {"c2", 1}}),
              in.subjects);
    const PacketTrace trace = read_packet_trace(sb, sb.root() + "trace");
    EXPECT_EQ(vector<string>{}, [&] {
        vector<string> left;
        for (const auto& [packet, synced] : trace.rewritten) left.push_back(packet);
        return left;
    }()) << sb.read_file(sb.root() + "trace");
}

INSTANTIATE_TEST_SUITE_P(
    Toss, PowerLossInAToss,
    ::testing::Values(
        // Flushes follow one another while the toss goes on, each of a few
        // files written in place; a message of every third packet stays in
        // the packet area, written into a packet of the run.
        PowerCase{"quick_disk", "JAMAREA areas/to/base TO\n", 0,
                  "sub toss { Scan('IN'); while (ReadMsg()) {"
                  " Move('TO') unless GetSubject() =~ /^p[369]m2$/;"
                  " select(undef, undef, undef, 0.01) } }\n"},
        // Every sync takes long: the toss outruns the flushes, which sync
        // many new files at once.
        PowerCase{"slow_disk", "FIDOAREA areas/to TO\n", 30,
                  "sub toss { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n"}),
    [](const ::testing::TestParamInfo<PowerCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
