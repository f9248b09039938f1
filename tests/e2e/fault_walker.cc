/*
 * Runs a case once with its changes only counted, then once more for each counted change and mode,
 * handing the outcome to the case's own check. The home is prepared once as a template and copied
 * into a fresh sandbox for each run, so damage done by one fault cannot leak into the next. Fault
 * settings reach the process through its environment, and the count comes back in a file beside
 * the home. The census functions read an area back with a script and compare the subjects found
 * with those expected.
 */
#include "e2e/fault_walker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace qordep::test {

namespace fs = std::filesystem;

namespace {

// The end marker tells an area read to its end from a run that died halfway, which would otherwise
// look like a shorter area.
const char kCensusScript[] =
    "sub census { Scan($_[0]); while (ReadMsg()) { Log(0, 'CENSUS ' . GetSubject()); }"
    " Log(0, 'CENSUS-END'); }\n";

// A missing count file reads as empty and gives 0, the same as a run that changed nothing.
long read_count(const Sandbox& sb) {
    std::string text = sb.read_file(sb.root() + "fault-count");
    return text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

void copy_home(const Sandbox& from, const Sandbox& to) {
    fs::copy(from.home(), to.home(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A directory that does not exist passes. Names are lowered first, then must be digits up to the
// extension: for "12.MSG" the first non-digit is at 2, which is 6 - 4.
void expect_no_unfinished_msg_files(const Sandbox& sb, const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(sb.path(dir), ec)) return;
    for (const auto& e : fs::recursive_directory_iterator(sb.path(dir))) {
        std::string name = e.path().filename().string();
        for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (!e.is_regular_file() || name.size() < 4 || name.substr(name.size() - 4) != ".msg" ||
            name.find_first_not_of("0123456789") != name.size() - 4)
            continue;
        struct stat st;
        ASSERT_EQ(0, ::lstat(e.path().c_str(), &st)) << e.path();
        EXPECT_FALSE(st.st_mode & S_ISVTX) << "marked as being written: " << e.path();
        EXPECT_GE(st.st_size, 190) << "shorter than a message header: " << e.path();
    }
}

long change_point(const Sandbox& from, const std::string& dir, const std::vector<std::string>& args,
                  const std::string& needle) {
    Sandbox sb;
    copy_home(from, sb);
    const std::string trace = sb.root() + "fault-trace";
    // Fault number 0 matches no change, as they are counted from 1, so the run completes while its
    // trace is written.
    sb.inject_faults(dir[0] == '/' ? dir : sb.path(dir), 0, "enospc", sb.root() + "fault-count");
    sb.set_env("QORDEP_FAULT_TRACE", trace);
    sb.run(args);
    sb.clear_faults();
    // "<number> <call> <path> <length>" per change.
    for (const std::string& line : split_lines(sb.read_file(trace)))
        if (line.find(needle) != std::string::npos) return std::strtol(line.c_str(), nullptr, 10);
    return 0;
}

int Census::total() const {
    int n = 0;
    for (const auto& [s, k] : subjects) n += k;
    return n;
}

Census take_census(Sandbox& sb, const std::string& tag) {
    sb.write_script("census.pl", kCensusScript);
    const std::string log_name = sb.root() + "census.log";
    // A log left by an earlier census in the same sandbox would add its subjects to this one.
    std::remove(log_name.c_str());
    RunResult r = sb.run({"-l", log_name, "-1", tag, "census"});
    Census c;
    c.log = sb.read_file(log_name) + r.err;
    // A LOGFILE of the configuration wins over -l: then only the lines after
    // this run's start count.
    std::vector<std::string> lines = split_lines(sb.read_file(log_name));
    if (lines.empty()) {
        lines = sb.log_lines();
        // Searching backwards finds the newest start, so subjects logged by earlier censuses are
        // cut off.
        for (std::size_t i = lines.size(); i-- > 0;)
            if (lines[i].find("Executing script: ") != std::string::npos &&
                lines[i].find("census.pl") != std::string::npos) {
                lines.erase(lines.begin(), lines.begin() + long(i));
                break;
            }
    }
    bool ended = false;
    for (const std::string& raw : lines) {
        std::string line = strip_time(raw);
        if (line == "CENSUS-END") ended = true;
        else if (line.rfind("CENSUS ", 0) == 0) ++c.subjects[line.substr(7)];
    }
    c.readable = ended && r.exit_code == 0;
    return c;
}

void expect_all_present(const std::vector<Census>& areas, const std::vector<std::string>& subjects,
                        int max_twice) {
    // Counts are summed over the areas, so a message left in both source and target shows up as 2.
    std::map<std::string, int> seen;
    for (const Census& c : areas) {
        EXPECT_TRUE(c.readable) << "an area cannot be read back:\n" << c.log;
        for (const auto& [s, n] : c.subjects) seen[s] += n;
    }
    int twice = 0;
    for (const std::string& s : subjects) {
        auto it = seen.find(s);
        int n = it == seen.end() ? 0 : it->second;
        EXPECT_GE(n, 1) << "message lost: " << s;
        EXPECT_LE(n, 2) << "message present " << n << " times: " << s;
        if (n == 2) ++twice;
    }
    EXPECT_LE(twice, max_twice) << "more than " << max_twice << " message(s) present twice";
    for (const auto& [s, n] : seen) {
        bool known = false;
        for (const std::string& e : subjects) known = known || e == s;
        EXPECT_TRUE(known) << "unexpected message: " << s;
    }
}

long count_write_points(const WalkCase& c) {
    Sandbox tmpl;
    c.prepare(tmpl);
    // The preparation may run the binary too; running the case in a copy keeps those changes out
    // of the count.
    Sandbox sb;
    copy_home(tmpl, sb);
    sb.inject_faults(sb.path(c.fault_dir), 0, "enospc", sb.root() + "fault-count");
    RunResult r = sb.run(c.args);
    sb.clear_faults();
    EXPECT_EQ(0, r.exit_code) << c.name << ": the clean run failed\n" << r.err << sb.log();
    if (c.check) c.check(sb, r, "");
    return read_count(sb);
}

void walk_write_points(const WalkCase& c) {
    Sandbox tmpl;
    c.prepare(tmpl);
    long points = 0;
    {
        Sandbox sb;
        copy_home(tmpl, sb);
        sb.inject_faults(sb.path(c.fault_dir), 0, "enospc", sb.root() + "fault-count");
        RunResult r = sb.run(c.args);
        sb.clear_faults();
        ASSERT_EQ(0, r.exit_code) << c.name << ": the clean run failed\n" << r.err << sb.log();
        points = read_count(sb);
        SCOPED_TRACE(c.name + ", clean run");
        if (c.check) c.check(sb, r, "");
    }
    ASSERT_GT(points, 0) << c.name << ": the run changed no file below " << c.fault_dir;
    // With 3 counted changes and the 3 default modes this makes 9 runs. It relies on the run
    // making its changes in the same order each time.
    for (long at = 1; at <= points; ++at) {
        for (const std::string& mode : c.modes) {
            SCOPED_TRACE(c.name + ": " + mode + " at change " + std::to_string(at) + " of " +
                         std::to_string(points));
            Sandbox sb;
            copy_home(tmpl, sb);
            sb.inject_faults(sb.path(c.fault_dir), at, mode, sb.root() + "fault-count");
            RunResult r = sb.run(c.args);
            // The check may start the binary again, and those runs must not meet the fault.
            sb.clear_faults();
            if (mode == "kill") {
                EXPECT_EQ(SIGKILL, r.term_signal) << "the kill point was not reached";
            } else if (c.failure_exits_2) {
                EXPECT_EQ(2, r.exit_code) << "a failed write must end the run with 2\n"
                                          << r.out << r.err << sb.log();
            }
            if (c.check) c.check(sb, r, mode);
            if (::testing::Test::HasFailure()) return;  // one broken point is enough to read
        }
    }
}

}  // namespace qordep::test
