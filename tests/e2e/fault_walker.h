// The fault-injection walker: a run that writes mail is repeated once for
// every change it makes to a file below the areas directory, failing that
// change (ENOSPC, or a full disk from there on) or killing the process just
// before it; after each, fresh runs read the areas back and the case checks
// that every message is still in its source or its target.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {

struct WalkCase {
    std::string name;
    // Builds the home once: configuration, areas, scripts and messages (it
    // may run the binary). Every walked run starts from a copy of it, so it
    // must name files relative to the home.
    std::function<void(Sandbox&)> prepare;
    std::vector<std::string> args;     // the run under test
    std::string fault_dir = "areas";   // below the home: the files counted
    std::vector<std::string> modes = {"enospc", "full", "kill"};
    // A failed write must end the run with 2 (the walk checks it).
    bool failure_exits_2 = true;
    // After the run, with no fault any more. `mode` is "" for the clean run.
    std::function<void(Sandbox&, const RunResult&, const std::string& mode)> check;
};

inline void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
// A case's name is its test's name.
inline std::string walk_case_name(const ::testing::TestParamInfo<WalkCase>& i) {
    return i.param.name;
}

// The number of counted changes of a clean run of the case.
long count_write_points(const WalkCase& c);
// Runs the case once per change point and mode; failures name the point.
void walk_write_points(const WalkCase& c);

// What a read-only pass finds in one area: Scan, then ReadMsg to the end.
struct Census {
    bool readable = false;                 // the run reached the end of the area
    std::map<std::string, int> subjects;   // subject -> number of messages
    std::string log;                       // the census run's log, for messages
    int total() const;
};
Census take_census(Sandbox& sb, const std::string& tag);

// Every subject is found in the areas taken together, and at most
// `max_twice` of them twice (the message being moved); nothing else appears
// more than once and every area was readable.
void expect_all_present(const std::vector<Census>& areas, const std::vector<std::string>& subjects,
                        int max_twice = 1);

// No *.MSG message file below `dir` of the home is unfinished: none still
// marked as being written (the sticky bit), empty, or shorter than its
// header. A run after a crash has removed what the crash left.
void expect_no_unfinished_msg_files(const Sandbox& sb, const std::string& dir = "areas");

// Copies a home built by a case's `prepare` into another sandbox.
void copy_home(const Sandbox& from, const Sandbox& to);

// The number of the first change below `dir` that a run of `args`, in a copy
// of the home of `from`, makes to a file whose path contains `needle` (the
// point where a kill leaves that file half made); 0 when there is none.
long change_point(const Sandbox& from, const std::string& dir, const std::vector<std::string>& args,
                  const std::string& needle);

}  // namespace qordep::test
