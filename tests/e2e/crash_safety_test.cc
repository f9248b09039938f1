// Crash safety of every write of mail: each change a run makes to the areas
// is failed (ENOSPC, a full disk) or the process killed just before it, and
// fresh runs must then find every message in its source or its target, each
// base readable, and a failed write reported by the exit code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "squish/squish_fixture.h"

namespace qordep::test {
namespace {

const std::vector<std::string> kSubjects = {"m1", "m2", "m3"};

// A *.MSG netmail area NET holding three messages m1..m3, plus `areas`.
void prepare_netmail(Sandbox& sb, const std::string& areas) {
    sb.make_dir("areas/net");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA areas/net NET\n" + areas));
    sb.write_script("mk.pl",
                    "sub mk { for my $s (qw(m1 m2 m3)) {"
                    " CreateMail('NET', '@2:5020/7 Joe', '-s @' . $s, '-e hello') } }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    sb.write_script("mv.pl", "sub mv { Scan('NET'); while (ReadMsg()) { Move($_[0]) } }\n");
}

WalkCase move_from_netmail(const std::string& name, const std::string& area_line,
                           const std::string& target) {
    WalkCase c;
    c.name = name;
    c.prepare = [area_line](Sandbox& sb) { prepare_netmail(sb, area_line); };
    c.args = {"-1", target, "mv"};
    c.check = [target, args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        expect_all_present({take_census(sb, "NET"), take_census(sb, target)}, kSubjects);
        if (mode.empty()) return;
        // The next run finishes the job on what the broken one left.
        RunResult again = sb.run(args);
        EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        Census to = take_census(sb, target);
        expect_all_present({take_census(sb, "NET"), to}, kSubjects);
        EXPECT_EQ(0, take_census(sb, "NET").total()) << "the second run left mail behind";
    };
    return c;
}

class MoveWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(MoveWalk, EveryMessageSurvivesEveryFailedOrKilledWrite) { walk_write_points(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, MoveWalk,
    ::testing::Values(move_from_netmail("msg_to_jam", "JAMAREA areas/to/jam TO\n", "TO"),
                      move_from_netmail("msg_to_squish", "SQUISHAREA areas/to/sq TO\n", "TO"),
                      move_from_netmail("msg_to_msg", "FIDOAREA areas/to TO\n", "TO")),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

// ---- Squish as source and target ----

// A Squish area SQ (its files alone in areas/sq) holding `subjects`, plus
// `areas`.
void prepare_squish(Sandbox& sb, const std::vector<std::string>& subjects, const std::string& areas) {
    sb.make_dir("areas/sq");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nSQUISHAREA areas/sq/sq SQ\n" + areas));
    std::string list;
    for (const std::string& s : subjects) list += " " + s;
    sb.write_script("mk.pl", "sub mk { for my $s (qw(" + list +
                                 ")) { CreateMail('SQ', '@2:5020/7 Joe', '-s @' . $s, '-e hello') } }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
}

// The Squish base SQ, byte by byte: the header counts the index's records,
// the message chain runs through exactly the indexed frames in index order
// (no frame dropped out, no link to itself), and the free chain holds only
// free frames.
void expect_squish_whole(const Sandbox& sb) {
    const std::string sqd = sb.read_file("areas/sq/sq.sqd"), sqi = sb.read_file("areas/sq/sq.sqi");
    ASSERT_GE(sqd.size(), 256u);
    const std::uint32_t num = rd32(sqd, 4);
    EXPECT_EQ(rd32(sqd, 8), num);
    ASSERT_EQ(sqi.size(), 12u * num);
    auto frame_ok = [&](std::uint32_t off, std::uint16_t type) {
        return off >= 256 && off + 28 <= sqd.size() && rd32(sqd, off) == 0xAFAE4453u &&
               rd16(sqd, off + 24) == type;
    };
    std::uint32_t prev = 0, off = rd32(sqd, 104);
    for (std::uint32_t i = 0; i < num; ++i) {
        ASSERT_EQ(off, rd32(sqi, 12 * i)) << "message " << i + 1 << " is not where the chain runs";
        ASSERT_TRUE(frame_ok(off, 0)) << off;
        EXPECT_EQ(rd32(sqd, off + 8), prev) << off;
        EXPECT_NE(rd32(sqd, off + 4), off) << "a frame links to itself";
        prev = off;
        off = rd32(sqd, off + 4);
    }
    EXPECT_EQ(off, 0u) << "the chain runs past the last indexed frame";
    EXPECT_EQ(rd32(sqd, 108), prev);
    // A frame may be lost as space, but no walk of the free chain may reach
    // a message (an add would write over it).
    std::uint32_t steps = 0;
    for (off = rd32(sqd, 112); off != 0 && steps < 1000; off = rd32(sqd, off + 4), ++steps) {
        ASSERT_TRUE(frame_ok(off, 1)) << "the free chain reaches " << off;
        ASSERT_NE(rd32(sqd, off + 4), off) << "a free frame links to itself";
    }
    EXPECT_LT(steps, 1000u) << "the free chain loops";
    const std::uint32_t last_free = rd32(sqd, 116);
    EXPECT_EQ(last_free == 0, rd32(sqd, 112) == 0);
    if (last_free != 0) {
        EXPECT_TRUE(frame_ok(last_free, 1)) << "the last free frame is " << last_free;
    }
}

// The run again, with no fault left: it finishes the job and ends cleanly.
void run_again(Sandbox& sb, const std::vector<std::string>& args) {
    RunResult again = sb.run(args);
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
}

// Each subject found exactly `want` times in a readable area.
void expect_counts(const Census& c, const std::map<std::string, int>& want) {
    EXPECT_TRUE(c.readable) << "the area cannot be read back:\n" << c.log;
    EXPECT_EQ(c.subjects, want) << c.log;
}

WalkCase move_out_of_squish() {
    WalkCase c;
    c.name = "squish_to_msg";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, kSubjects, "FIDOAREA areas/to TO\n");
        sb.write_script("mv.pl", "sub mv { Scan('SQ'); while (ReadMsg()) { Move($_[0]) } }\n");
    };
    c.args = {"-1", "TO", "mv"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        expect_all_present({take_census(sb, "SQ"), take_census(sb, "TO")}, kSubjects);
        if (mode.empty()) return;
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_all_present({take_census(sb, "SQ"), take_census(sb, "TO")}, kSubjects);
        EXPECT_EQ(0, take_census(sb, "SQ").total()) << "the second run left mail behind";
    };
    return c;
}

WalkCase kill_in_squish() {
    WalkCase c;
    c.name = "squish_kill";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, kSubjects, "");
        sb.write_script("kl.pl",
                        "sub kl { Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() ne 'm2' } }\n");
    };
    c.args = {"kl"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        // The message kept is there once; a killed one at most once.
        Census sq = take_census(sb, "SQ");
        EXPECT_TRUE(sq.readable) << sq.log;
        for (const auto& [subject, n] : sq.subjects) {
            EXPECT_TRUE(subject == "m1" || subject == "m2" || subject == "m3") << "unexpected: " << subject;
            EXPECT_LE(n, 1) << subject;
        }
        EXPECT_EQ(1, sq.subjects["m2"]) << sq.log;
        if (mode.empty()) return;
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_counts(take_census(sb, "SQ"), {{"m2", 1}});
    };
    return c;
}

WalkCase squish_write_back_grows() {
    WalkCase c;
    c.name = "squish_write_back";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, kSubjects, "");
        // Each message grows past its frame: the write-back (at the next
        // ReadMsg and at the end of the run) moves it to a new frame.
        sb.write_script("gr.pl", "sub gr { Scan('SQ'); while (ReadMsg()) { AddLine('" +
                                     std::string(300, 'x') + "') } }\n");
    };
    c.args = {"gr"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        const std::map<std::string, int> once = {{"m1", 1}, {"m2", 1}, {"m3", 1}};
        expect_counts(take_census(sb, "SQ"), once);
        if (mode.empty()) return;
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_counts(take_census(sb, "SQ"), once);
    };
    return c;
}

WalkCase pack_squish() {
    WalkCase c;
    c.name = "squish_pack";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, {"m1", "m2", "m3", "m4"}, "");
        sb.write_script("kl.pl",
                        "sub kl { Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() eq 'm2' } }\n");
        RunResult r = sb.run({"kl"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        sb.write_script("pk.pl", "sub pk { Renumber('SQ') }\n");
    };
    c.args = {"pk"};
    // The size of the base packed by the clean run: the follow-up run must
    // end with the same.
    auto packed = std::make_shared<std::size_t>(0);
    c.check = [args = c.args, packed](Sandbox& sb, const RunResult&, const std::string& mode) {
        // m1 stays where it is; m3 and m4 move down over m2's frame.
        const std::map<std::string, int> live = {{"m1", 1}, {"m3", 1}, {"m4", 1}};
        expect_counts(take_census(sb, "SQ"), live);
        if (mode.empty()) {
            *packed = sb.read_file("areas/sq/sq.sqd").size();
            return;
        }
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_counts(take_census(sb, "SQ"), live);
        EXPECT_EQ(*packed, sb.read_file("areas/sq/sq.sqd").size()) << "the base is not packed";
        EXPECT_EQ(36u, sb.read_file("areas/sq/sq.sqi").size());
    };
    return c;
}

INSTANTIATE_TEST_SUITE_P(Squish, MoveWalk,
                         ::testing::Values(move_out_of_squish(), kill_in_squish(),
                                           squish_write_back_grows(), pack_squish()),
                         [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
