// The compress configuration read by the binary: COMPRESSFILE reads it where
// the keyword stands, ADDRESSPACKER items must name one of its archivers, and
// an error inside it ends the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// One complete archiver entry, from Archiver to End Archiver. Its name, ZIP, is what the
// ADDRESSPACKER items below have to match.
const char* kCompress =
    "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd true %a %f\nExtract true %a %f\n"
    "End Archiver\n";

class CompressConfig : public ::testing::Test {
protected:
    void SetUp() override {
        sb.write_file("compress.cfg", kCompress);
        sb.write_script("t.pl", "sub t { Log(0, 'ran'); }\n1;\n");
    }
    // Empties the log before the binary starts, so a count of "ran" covers this run alone even
    // when one test calls it several times.
    RunResult run() {
        sb.write_file("qordep.log", "");
        return sb.run({"t"});
    }
    string cfg_pos(int line) const {
        return sb.home() + "qordep.cfg -- line #" + std::to_string(line) + ",";
    }
    Sandbox sb;
};

TEST_F(CompressConfig, AddressPackerNamesAreCheckedAgainstTheArchivers) {
    // The item says zip while the archiver is declared as ZIP, and the run must still reach the
    // script.
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 5\nCOMPRESSFILE compress.cfg\n"
                                   "DATA ADDRESSPACKER P\n2:*/* zip 100k\n#END#\n"));
    RunResult r = run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_equal(sb.log_lines(), "ran"), 1) << sb.log();

    // The packer is not known before COMPRESSFILE, nor when the file lacks it.
    const string late = minimal_config("DATA ADDRESSPACKER P\n2:*/* ZIP 100k\n#END#\n"
                                       "COMPRESSFILE compress.cfg\n");
    sb.write_config(late);
    r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "\a" + cfg_pos(3) + " packer undefined : `ZIP'\n") << r.err;
    sb.write_config(minimal_config("COMPRESSFILE compress.cfg\n"
                                   "DATA ADDRESSPACKER P\n2:*/* ARJ 100k\n#END#\n"));
    r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(" packer undefined : `ARJ'"), string::npos) << r.err;
}

TEST_F(CompressConfig, ErrorsInTheFileEndTheRun) {
    // The archiver is left open: the file stops after its second line with no End Archiver, so the
    // error carries line #2 and names compress.cfg, not the main configuration.
    sb.write_file("compress.cfg", "Archiver ZIP\nExtension zip\n");
    sb.write_config(minimal_config("COMPRESSFILE compress.cfg\n"));
    RunResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "\a" + sb.home() + "compress.cfg -- line #2, unexpected end of file\n\n");

    sb.write_config(minimal_config("COMPRESSFILE none.cfg\n"));
    r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("\a" + cfg_pos(2) + " can't find compress file : `none.cfg'\n"),
              string::npos) << r.err;
}

}  // namespace
}  // namespace qordep::test
