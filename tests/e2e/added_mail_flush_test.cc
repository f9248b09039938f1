// Mail added to an area is on the disk before the message it came from
// goes: every file an add wrote is synced after its last change (a file
// that got its name with its directory) before the source is removed,
// whatever the kind of the target, and also when the target is the area
// being scanned, whose open files the add writes through. Seen through the
// fault-injection shim's trace of the changes and syncs below the areas.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/fault_trace.h"
#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using Event = TraceEvent;

// The files of the target that the adds write: in `dir` (below the home),
// their names ending in `suffix`; `named` when an add gives a file its
// name, whose directory then has to reach the disk as well.
struct Target {
    std::string dir;
    std::string suffix;
    bool named = false;
};

bool is_target(const std::string& path, const Target& t) {
    const std::string prefix = t.dir + "/";
    return path.size() >= prefix.size() + t.suffix.size() &&
           path.compare(0, prefix.size(), prefix) == 0 &&
           path.find('/', prefix.size()) == std::string::npos &&
           path.compare(path.size() - t.suffix.size(), t.suffix.size(), t.suffix) == 0;
}

// Every file of `t` changed before event `until` was synced after its last
// change before it; a new one's directory after its first change.
void expect_synced_before(const std::vector<Event>& trace, const Target& t, std::size_t until,
                          const std::string& when) {
    std::set<std::string> files;
    for (std::size_t i = 0; i < until; ++i)
        if (!trace[i].sync && is_target(trace[i].path, t)) files.insert(trace[i].path);
    EXPECT_FALSE(files.empty()) << "nothing written into " << t.dir << " *" << t.suffix << " "
                                << when;
    auto synced_between = [&](const std::string& path, std::size_t from) {
        for (std::size_t i = from + 1; i < until; ++i)
            if (trace[i].sync && trace[i].path == path) return true;
        return false;
    };
    for (const std::string& f : files) {
        std::size_t first = until, last = 0;
        for (std::size_t i = 0; i < until; ++i) {
            if (trace[i].sync || trace[i].path != f) continue;
            if (first == until) first = i;
            last = i;
        }
        EXPECT_TRUE(synced_between(f, last)) << f << " not synced after its last change " << when;
        if (t.named) {
            EXPECT_TRUE(synced_between(t.dir, first))
                << t.dir << " not synced after " << f << " got its name " << when;
        }
    }
}

struct AddCase {
    std::string name;
    std::string area;    // the configuration line of the area TO
    std::string script;  // the body of the script's sub
    std::vector<Target> files;
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class AddedMail : public ::testing::TestWithParam<AddCase> {};

const char kMoveAll[] = "Scan('NET'); while (ReadMsg()) { Move('TO') }";
const char kCreateInScanned[] =
    "Scan('TO'); CreateMail('TO', '@2:5020/7 Joe', '-s @c1', '-l @body-c1');"
    " CreateMail('TO', '@2:5020/7 Joe', '-s @c2', '-l @body-c2');";

// Two messages for the same node: the second goes into the files the first
// made, in place.
TEST_P(AddedMail, IsOnTheDiskBeforeItsSourceGoes) {
    const AddCase& c = GetParam();
    Sandbox sb;
    for (const char* dir : {"areas/net", "areas/to", "areas/jam", "areas/sq", "areas/pkt",
                            "areas/txt", "areas/out"})
        sb.make_dir(dir);
    sb.write_config(minimal_config("CHAT OFF\nFIDOAREA areas/net NET\n" + c.area));
    for (const std::string n : {"1", "2"})
        sb.write_file("areas/net/" + n + ".msg",
                      msg_file("Me", "Joe", "m" + n, {2, 5020, 7, 0}, {2, 5020, 1, 0}, 0,
                               "body-m" + n + "\r"));
    sb.write_script("run.pl", "sub run { " + c.script + " }\n");
    const std::string trace_file = sb.root() + "trace";
    sb.fail_sync(sb.path("areas"), 0);
    sb.set_env("QORDEP_FAULT_TRACE", trace_file);
    RunResult r = sb.run({"run"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    const std::vector<Event> trace = read_trace(sb, trace_file);

    std::vector<std::size_t> sources;  // where a source message is removed
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (!trace[i].sync && trace[i].call == "unlink" &&
            (trace[i].path == "areas/net/1.msg" || trace[i].path == "areas/net/2.msg"))
            sources.push_back(i);
    if (c.script == kMoveAll) {
        ASSERT_EQ(2u, sources.size()) << sb.read_file(trace_file);
    } else {
        ASSERT_TRUE(sources.empty());
        sources.push_back(trace.size());  // the mail of the run: by its end
    }
    for (std::size_t n = 0; n < sources.size(); ++n)
        for (const Target& t : c.files)
            expect_synced_before(trace, t, sources[n],
                                 "before source " + std::to_string(n + 1) + " goes");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AddedMail,
    ::testing::Values(
        AddCase{"msg", "FIDOAREA areas/to TO\n", kMoveAll, {{"areas/to", ".msg", true}}},
        AddCase{"jam", "JAMAREA areas/jam/base TO\n", kMoveAll,
                {{"areas/jam", "base.jhr"}, {"areas/jam", "base.jdt"}, {"areas/jam", "base.jdx"}}},
        AddCase{"squish", "SQUISHAREA areas/sq/base TO\n", kMoveAll,
                {{"areas/sq", "base.sqd"}, {"areas/sq", "base.sqi"}}},
        AddCase{"pkt", "PKTAREA areas/pkt TO\n", kMoveAll, {{"areas/pkt", ".pkt", true}}},
        AddCase{"text", "TEXTAREA areas/txt/mail.txt TO\n", kMoveAll,
                {{"areas/txt", "mail.txt", true}}},
        AddCase{"outbound", "BINKAREA areas/out TO\n", kMoveAll,
                {{"areas/out.qdx", ".oip", true}}},
        // Through the scanned base's own descriptors.
        AddCase{"jam_scanned", "JAMAREA areas/jam/base TO\n", kCreateInScanned,
                {{"areas/jam", "base.jhr"}, {"areas/jam", "base.jdt"}, {"areas/jam", "base.jdx"}}},
        AddCase{"squish_scanned", "SQUISHAREA areas/sq/base TO\n", kCreateInScanned,
                {{"areas/sq", "base.sqd"}, {"areas/sq", "base.sqi"}}}),
    [](const ::testing::TestParamInfo<AddCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
