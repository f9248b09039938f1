// Time-stamp files with the real binary: each file holds its own stamps. An
// area that a file has no record of starts from 0 in that file, whatever an
// earlier Scan of the run (with another file, or none) read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/bytes.h"

namespace qordep::test {
namespace {

struct Kind {
    const char* name;
    const char* area;  // the configuration line of FIDO.TEST
};

const Kind kKinds[] = {
    {"jam", "JAMAREA areas/jam/base FIDO.TEST\n"},
    {"squish", "SQUISHAREA areas/sq/base FIDO.TEST\n"},
    {"msg", "FIDOAREA areas/msg FIDO.TEST\n"},
};

// Mail made here ends in our Via line: reading it changes nothing.
const char* const kScripts =
    "sub make { CreateMail('FIDO.TEST', '@2:5020/7 All', '-s @' . $_) for qw(m1 m2 m3) }\n"
    "sub touch { Scan('FIDO.TEST'); ReadMsg(); AddLine('touched'); }\n"
    "sub export { Scan('FIDO.TEST', 'export.ts'); my $n = 0; $n++ while ReadMsg();"
    " Log(0, \"EXPORTED $n\"); }\n";

// The stamp stored for `tag` in a time-stamp file; -1 when it holds none.
long long stored_stamp(const std::string& file, const std::string& tag) {
    for (std::size_t at = 0; at + 24 <= file.size(); at += 24)
        if (file.compare(at, tag.size() + 1, tag.c_str(), tag.size() + 1) == 0)
            return rd32(file, at + 20);
    return -1;
}

// A script that scans the area without a file and writes one message back;
// then, in the same run, a Scan with a brand-new time-stamp file: every
// message is exported, and the file keeps the time read for the next run.
TEST(TimeStampFile, NewFileExportsEveryMessageAfterAScanWithoutAFile) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Sandbox sb;
        for (const char* d : {"areas/jam", "areas/sq", "areas/msg"}) sb.make_dir(d);
        sb.write_config(minimal_config(std::string("DEBUG 1\nCHAT OFF\nFIDOAREA areas/msg/net NET\n") +
                                       k.area));
        sb.make_dir("areas/msg/net");
        for (const char* s : {"make.pl", "touch.pl", "export.pl"}) sb.write_script(s, kScripts);
        RunResult r = sb.run({"make"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();

        sb.write_file("qordep.log", "");
        r = sb.run({"touch", "export"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        std::vector<std::string> log = sb.log_lines();
        EXPECT_EQ(1, count_containing(log, "   1 updated in FIDO.TEST")) << sb.log();
        EXPECT_EQ(1, count_equal(log, "EXPORTED 3")) << sb.log();
        const std::string ts = sb.read_file(sb.work() + "export.ts");
        EXPECT_EQ(0, stored_stamp(ts, "NET"));
        EXPECT_GT(stored_stamp(ts, "FIDO.TEST"), 0);

        // The file's own stamp holds: nothing new, nothing exported.
        sb.write_file("qordep.log", "");
        r = sb.run({"export"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(1, count_equal(sb.log_lines(), "EXPORTED 0")) << sb.log();
    }
}

}  // namespace
}  // namespace qordep::test
