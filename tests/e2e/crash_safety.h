// What the crash-safety walks of the kinds share: the messages most cases
// start from, the run that finishes what a broken one left, and the
// parameterised suites, whose tests live with the *.MSG and JAM cases and
// which the Squish cases instantiate too.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/fault_walker.h"

namespace qordep::test {

inline const std::vector<std::string> kSubjects = {"m1", "m2", "m3"};

// The run again, with no fault left: it finishes the job and ends cleanly.
inline void run_again(Sandbox& sb, const std::vector<std::string>& args) {
    RunResult again = sb.run(args);
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
}

// Runs that move mail out of an area into another.
class MoveWalk : public ::testing::TestWithParam<WalkCase> {};
// Runs that kill, change or renumber the mail of one area.
class InPlaceWalk : public ::testing::TestWithParam<WalkCase> {};

}  // namespace qordep::test
