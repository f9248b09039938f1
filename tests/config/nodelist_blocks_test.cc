// NODELIST and VERSION9 data lines: their syntax, and the start-up check
// that rebuilds an index only when its nodelists changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <utime.h>

#include "config/config_data_fixture.h"
#include "config/config.h"
#include "base/fs.h"
#include "config/nodelist_blocks.h"
#include "nodelist/nodelist_fixture.h"
#include "support/log_capture.h"
#include "support/test_config.h"

namespace qordep_test {
namespace {

using qordep::NodelistBlock;

// Feeds NODELIST and VERSION9 data lines to their handlers against real nodelist files in a
// scratch directory, and checks the stored entries, the error texts and the index files left on
// disk. A handler parses its line, stores a block in `cfg.nodelists` and brings the index up to
// date at once, so the state under test is split between `cfg` and the directory. Clearing `cfg`
// while keeping the directory therefore imitates a new start of the program, which is how the
// rebuild check is driven.
class NodelistBlockTest : public ConfigDataTest {
protected:
    void SetUp() override {
        ConfigDataTest::SetUp();
        // The trailing slash matters: file names are appended to `nl_` directly, here and in the
        // expected messages.
        nl_ = dir_ + "/nl/";
        mkdir(nl_);
        write("NODELIST.123", qordep::test::zone2_nodelist());
    }
    void write(const std::string& name, const std::string& bytes) {
        // Opening truncates, so writing an existing name replaces its content. Binary mode keeps
        // the bytes exact, which the CRC and record size checks depend on.
        std::ofstream(nl_ + name, std::ios::binary) << bytes;
    }
    // Runs a data line with the log at level 5; returns the log lines and
    // what was printed.
    std::vector<std::string> line(qordep::DataHandler h, const std::string& text,
                                  bool* failed = nullptr, std::string* err = nullptr) {
        qordep::test::LogCapture log(5);
        testing::internal::CaptureStdout();
        // The tag passed here is `w9` or `world`, yet the log lines expected below begin with `v9:
        // ` or `ndl: `; that prefix goes with the type, not with the block's tag.
        std::string e = run(h, h == qordep::def_data_version9 ? "w9" : "world", text, failed);
        out_ = testing::internal::GetCapturedStdout();
        if (err) *err = e;
        return log.lines();
    }
    static bool has(const std::vector<std::string>& lines, const std::string& l) {
        // Compares whole log lines, so a caller must spell out the full text, prefix included.
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }
    std::string nl_, out_;
};

TEST_F(NodelistBlockTest, DataLinesMakeBlocksWithTheirEntries) {
    ok(qordep::def_data_nodelist, "world", "ndx " + nl_ + " NODELIST");
    ok(qordep::def_data_nodelist, "World", "ndy 2 " + nl_ + " NODELIST.123");
    ok(qordep::def_data_version9, "v9", "v9x " + nl_ + " NODELIST");
    ok(qordep::def_data_version9, "v9z", "v9z 2 24 " + nl_ + " NODELIST");
    // `world` and `World` name one block, stored in upper case, with its entries in the order of
    // the lines.
    ASSERT_EQ(cfg.nodelists.nodelist.size(), 1u);
    const NodelistBlock& b = cfg.nodelists.nodelist.front();
    EXPECT_EQ(b.name, "WORLD");
    EXPECT_TRUE(b.active);
    ASSERT_EQ(b.entries.size(), 2u);
    // A NODELIST line without a number gets zone 0, while a VERSION9 line without numbers gets
    // 65535 for both zone and region.
    EXPECT_EQ(b.entries[0].zone, 0);
    EXPECT_EQ(b.entries[1].zone, 2);
    EXPECT_EQ(b.entries[1].region, 0);
    EXPECT_EQ(b.entries[0].directory, nl_);
    EXPECT_EQ(b.entries[1].templates, "NODELIST.123");
    ASSERT_EQ(cfg.nodelists.version9.size(), 2u);
    EXPECT_EQ(cfg.nodelists.version9[0].entries[0].zone, 65535);
    EXPECT_EQ(cfg.nodelists.version9[0].entries[0].region, 65535);
    EXPECT_EQ(cfg.nodelists.version9[1].entries[0].zone, 2);
    EXPECT_EQ(cfg.nodelists.version9[1].entries[0].region, 24);
    // The first word of the data line becomes the extension, and the type picks the stem: `ndx`
    // gives `nodeidx.ndx` and `nodeinc.ndx`, `v9x` gives `ver9idx.v9x` and `ver9inc.v9x`.
    for (const char* f : {"nodeidx.ndx", "nodeinc.ndx", "nodeidx.ndy", "ver9idx.v9x", "ver9inc.v9z"})
        EXPECT_TRUE(qordep::is_regular_file(nl_ + f)) << f;
    qordep::free_config_data(cfg);
    EXPECT_TRUE(cfg.nodelists.nodelist.empty());
    EXPECT_TRUE(cfg.nodelists.version9.empty());
}

TEST_F(NodelistBlockTest, MalformedLinesAreFatal) {
    // The file has to exist, or the last case would stop at the missing template before its
    // 15-character name is measured.
    write("averylongname.1", "Zone,2,a,b\r\n");
    struct Case {
        bool v9;
        std::string line, message;
    };
    const std::string P = kPos;
    // In `ndx 2` the number is taken as the zone, which leaves an empty path. A VERSION9 line that
    // gives a zone must give a region as well, so the directory is read as a bad region and
    // quoted. `NODELIST POINTS` is looked up as one template, space included.
    const std::vector<Case> cases = {
        {false, "ndx /no/such/dir NODELIST", P + " path not found : `/no/such/dir'\n"},
        {false, "ndx 2", P + " path not found : `'\n"},
        {false, "ndx " + nl_ + " NODELIST POINTS",
         P + " nodelist file(s) template not found: `NODELIST POINTS'\n"},
        {false, "ndx " + nl_, P + " nodelist file(s) template not found: `'\n"},
        {true, "v9x 2 " + nl_ + " NODELIST", P + " default region incorrect or missing  : `" +
                                                  nl_ + "'"},
        {true, "v9x 2", P + " default region incorrect or missing  : `'"},
        {false, "ndx " + nl_ + " averylongname.1",
         P + " nodelist file name longer than 12 characters: `averylongname.1'\n"},
    };
    for (const Case& c : cases) {
        bool failed = false;
        std::string err;
        line(c.v9 ? qordep::def_data_version9 : qordep::def_data_nodelist, c.line, &failed, &err);
        EXPECT_TRUE(failed) << c.line;
        EXPECT_EQ(err, "\a" + c.message) << c.line;
    }
    // A refused NODELIST line must leave no block behind, not even an empty one.
    EXPECT_TRUE(cfg.nodelists.nodelist.empty());
    std::string err = fails(qordep::def_data_nodelist, "", "ndx " + nl_ + " NODELIST");
    EXPECT_EQ(err, "\a" + P + " incorrect data block name : `'");
    // A v9 nodelist without a Zone line and without defaults cannot be built.
    write("SEG.1", "Host,240,a,b\r\n");
    err = fails(qordep::def_data_version9, "v9", "seg " + nl_ + " SEG.1");
    EXPECT_EQ(err, "\av9 error: nodelist rebuild failed\n");
}

TEST_F(NodelistBlockTest, TwoLinesMayNotShareOneIndex) {
    write("REGION.LST", "Zone,2,a,b\r\n");
    ok(qordep::def_data_nodelist, "a", "ndx " + nl_ + " NODELIST");
    // The same line again (a block defined anew) is harmless.
    ok(qordep::def_data_nodelist, "a", "ndx " + nl_ + " NODELIST");
    // The clash comes from the same directory and extension, which both lead to `nodeidx.ndx`; the
    // differing tag and template do not help.
    const std::string err = fails(qordep::def_data_nodelist, "b", "ndx " + nl_ + " REGION.LST");
    EXPECT_EQ(err, std::string("\a") + kPos + " index `" + nl_ +
                       "nodeidx.ndx' is already used by another data line\n");
    // The other type has index files of its own.
    ok(qordep::def_data_version9, "c", "ndx " + nl_ + " REGION.LST");
}

// The check, for both types: what makes a rebuild and what it logs.
TEST_F(NodelistBlockTest, IndexesAreRebuiltExactlyWhenTheNodelistsChanged) {
    struct Type {
        qordep::DataHandler handler;
        std::string tag, idx, inc, prefix;
    };
    const std::vector<Type> types = {
        {qordep::def_data_nodelist, "ndl", "nodeidx.x", "nodeinc.x", "ndl: "},
        {qordep::def_data_version9, "v9", "ver9idx.x", "ver9inc.x", "v9: "},
    };
    for (const Type& t : types) {
        SCOPED_TRACE(t.tag);
        // Both types use the extension `x` in one directory, and VERSION9 needs the region 24 once
        // zone 2 is given.
        const std::string text = (t.tag == "v9" ? "x 2 24 " : "x 2 ") + nl_ + " NODELIST";
        auto again = [&]() {
            // Drops the blocks but leaves the index files, so the handler has to judge them from
            // disk as it would at start-up.
            qordep::free_config_data(cfg);
            return line(t.handler, text);
        };
        auto rebuilt = [&](const std::vector<std::string>& log) {
            // The types report a rebuild in different words, and the VERSION9 line carries no `v9:
            // ` prefix.
            return has(log, t.prefix == "ndl: " ? "ndl: done rebuilding nodelist indexes"
                                                : "rebuilding v9 nodelist indexes");
        };
        // Puts back the original content, which the previous type's round has changed.
        write("NODELIST.123", qordep::test::zone2_nodelist());
        std::vector<std::string> log = again();
        EXPECT_TRUE(has(log, "trying to find index file `" + nl_ + t.idx + "'... not found."))
            << ::testing::PrintToString(log);
        EXPECT_TRUE(rebuilt(log));

        log = again();
        EXPECT_TRUE(has(log, "trying to find index file `" + nl_ + t.idx + "'... ok"));
        EXPECT_TRUE(has(log, "trying to open index file `" + nl_ + t.inc + "'... ok"));
        EXPECT_TRUE(has(log, t.prefix + "index files are ok and up-to-date"));
        EXPECT_FALSE(rebuilt(log));

        // Same name, other content.
        write("NODELIST.123", qordep::test::zone2_nodelist() + ";more\r\n");
        log = again();
        EXPECT_TRUE(has(log, t.prefix + "CRC don`t match (" + nl_ + "NODELIST.123)"));
        EXPECT_TRUE(rebuilt(log));
        // A further run must stay quiet, which shows that the rebuild also stored the new CRC and
        // not just the index.
        EXPECT_FALSE(rebuilt(again()));

        // A new day number.
        write("NODELIST.124", qordep::test::zone2_nodelist());
        // `NODELIST.123` is still there and matches the template too. A time 100 seconds ahead
        // leaves no tie between files written within the same second.
        utimbuf later{std::time(nullptr) + 100, std::time(nullptr) + 100};
        utime((nl_ + "NODELIST.124").c_str(), &later);
        log = again();
        EXPECT_TRUE(has(log, t.prefix + "nodelist names changed: old:`NODELIST.123' new:`NODELIST.124'"));
        EXPECT_TRUE(rebuilt(log));
        EXPECT_FALSE(rebuilt(again()));

        // A damaged control file: a short record, more records than files.
        const std::string inc = *qordep::read_file(nl_ + t.inc);
        write(t.inc, inc.substr(0, 10));
        log = again();
        EXPECT_TRUE(has(log, t.prefix + "nodeinc record is of incorrect size"));
        EXPECT_TRUE(rebuilt(log));
        // Two records against one configured nodelist; the empty file below fails the same count
        // with zero records.
        write(t.inc, inc + inc);
        log = again();
        EXPECT_TRUE(has(log, t.prefix + "the number of nodelist files in config and indexfile don`t match"));
        EXPECT_TRUE(rebuilt(log));
        write(t.inc, "");
        log = again();
        EXPECT_TRUE(has(log, t.prefix + "the number of nodelist files in config and indexfile don`t match"));
        EXPECT_TRUE(rebuilt(log));
        std::remove((nl_ + t.inc).c_str());
        log = again();
        EXPECT_TRUE(has(log, "trying to open index file `" + nl_ + t.inc + "'... failed."));
        EXPECT_TRUE(rebuilt(log));
        // The name fills 12 bytes from offset 1, so the rest resumes at 13. This is also why
        // longer file names are refused.
        EXPECT_EQ(*qordep::read_file(nl_ + t.inc), inc.substr(0, 1) + "NODELIST.124" + inc.substr(13));
        // With its later time this file would otherwise still be around when the next type starts
        // from `NODELIST.123`.
        std::remove((nl_ + "NODELIST.124").c_str());
    }
    // Each VERSION9 line says so on standard output.
    qordep::free_config_data(cfg);
    // `line` captures standard output into `out_`, replacing what the previous call left there.
    line(qordep::def_data_version9, "x " + nl_ + " NODELIST");
    EXPECT_NE(out_.find("end of argument parsing\n"), std::string::npos);
}

}  // namespace
}  // namespace qordep_test
