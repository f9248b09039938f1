// Crash safety of every write of mail: each change a run makes to the areas
// is failed (ENOSPC, a full disk) or the process killed just before it, and
// fresh runs must then find every message in its source or its target, each
// base readable, and a failed write reported by the exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/fault_walker.h"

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

}  // namespace
}  // namespace qordep::test
