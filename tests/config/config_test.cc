// The configuration reader: lines, comments, includes, blocks and keywords.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "config/macros.h"
#include "base/recode.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace fs = std::filesystem;
using namespace qordep;

namespace {

// Writes real configuration files into a temporary home and runs read_config() on them, so the
// checks cover the reader as a whole: line counting, block state, and the messages with their
// positions.
class ConfigTest : public ::testing::Test {
protected:
    NoRunMacros macros_;
    void SetUp() override {
        dir_ = tmp_.path();
        dir_.pop_back();  // the tests add the "/" where they want one
        home_ = tmp_.mkdir("home") + "/";
        cfg.home = home_;
        cfg.settings.chat = false;
        fresh_config();
        // Set again so that it holds after the reset, whatever value fresh_config() leaves.
        cfg.settings.chat = false;
    }
    // cfg is global, so blocks and macros defined by one test would otherwise still be there in
    // the next.
    void TearDown() override {
        cfg.tags.clear();
        cfg.macros.clear();
    }
    // Binary mode puts the bytes on disk as given, which the CR LF test needs, and the unnamed
    // stream is closed before the reader opens the file.
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Reads `text` as the configuration; returns what went to standard error
    // and whether the read ended in a fatal error.
    std::string read(const std::string& text, bool* failed = nullptr) {
        // q.cfg is overwritten by every call, so a test can read several texts one after another.
        write(home_ + "q.cfg", text);
        return read_file("q.cfg", failed);
    }
    // Catches Fatal, so that the capture is ended on both paths. Only the first fatal error can be
    // seen, since the read stops there.
    std::string read_file(const std::string& name, bool* failed = nullptr) {
        ::testing::internal::CaptureStderr();
        bool f = false;
        try {
            read_config(macros_, cfg, home_, name);
        } catch (const Fatal&) {
            f = true;
        }
        if (failed) *failed = f;
        return ::testing::internal::GetCapturedStderr();
    }
    // The position as the reader prints it, with the full path of the file and the closing comma.
    std::string pos(int line, const std::string& name = "q.cfg") {
        return home_ + name + " -- line #" + std::to_string(line) + ",";
    }
    test::TempDir tmp_{"qordep-cfg"};
    std::string dir_, home_;
};

TEST_F(ConfigTest, MissingFileKeepsDefaults) {
    // Starts as true, so the check below also shows that read_file() set it.
    bool failed = true;
    EXPECT_EQ(read_file("nothere.cfg", &failed),
              "config file `nothere.cfg' not found, rely on defaults\n");
    EXPECT_FALSE(failed);
    EXPECT_EQ(cfg.settings.main_address.zone, 0);
    EXPECT_EQ(cfg.settings.dupes_max_msg, 100);
}

// Some switches insist on On/Off and others on Yes/No, and an extra word is an error too. An
// unknown block type is noticed at its first body line, so an empty block is reported as empty
// instead. A block still open at the end of the file is reported with the last line read. The
// missing domain has no position.
TEST_F(ConfigTest, KeywordErrorsHaveExactTexts) {
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"CHAT\n", "\a" + pos(1) + " syntax: `CHAT'\n"},
        {"\nFOO bar\n", "\a" + pos(2) + " unknown keyword: `FOO bar'\n"},
        {"TIMEZONE +3\n", "\a" + pos(1) + " unknown keyword: `TIMEZONE +3'\n"},
        {"CHAT maybe\n", "\a" + pos(1) + " syntax: `maybe'\n"},
        {"CHAT ON x\n", "\a" + pos(1) + " syntax: `ON x'\n"},
        {"IGNOREBSY yes\n", "\a" + pos(1) + " syntax: `yes' (On/Off required)\n"},
        {"USEREGEXP on\n", "\a" + pos(1) + " syntax: `on' (Yes/No required)\n"},
        {"#END# x\n", "\a" + pos(1) + " not expected : `#END#'\n"},
        {"MAINADDRESS 1:23/45\n", "\ayou MUST specify domain for MainAddress\n"},
        {"MAINADDRESS 1:2x/45 fido\n", "\a" + pos(1) + " syntax: `1:2x/45 fido'\n"},
        {"TEMPLATEPATH nodir\n", "\a" + pos(1) + " template path not found : `nodir/'\n"},
        {"DATA ADDRESS\n", "\a" + pos(1) + " syntax: `DATA ADDRESS'\n"},
        {"DATA NOSUCH t\n#END#\n", "\a" + pos(2) + " empty Data Block: `#END#'\n"},
        {"DATA NOSUCH t\nxyz\n#END#\n", "\a" + pos(2) + " unknown data type: `NOSUCH'\n\n"},
        {"DATA MACRO t\nA b\n", "\a" + pos(2) + " expected `#END#', got: `A b'\n"},
    };
    for (const auto& c : cases) {
        // SetUp() runs once per test and not once per row, so each row needs its own reset.
        fresh_config();
        cfg.settings.chat = false;
        bool failed = false;
        std::string err = read(c.text, &failed);
        EXPECT_TRUE(failed) << c.text;
        // The directory rule reports the path it tried last, normalised or not.
        if (c.text.rfind("TEMPLATEPATH", 0) == 0)
            EXPECT_NE(err.find(" template path not found : `nodir"), std::string::npos) << err;
        else
            EXPECT_EQ(err, c.err) << c.text;
        // Several rows use the tag `t', which has to be free again for the next one.
        cfg.tags.clear();
        cfg.macros.clear();
    }
}

// Keywords and switch words are read in any case. A debug level that is no number gives 0 without
// an error, and a DUPESMAXMSG of 0 leaves the default of 100.
TEST_F(ConfigTest, SwitchesAndNumbers) {
    read("chat off\nIgnoreBsy On\nUSEREGEXP yes\nRXIGNORECASE ON\nTOUCHECHOMAIL No\n"
         "DEBUG abc\nDUPESMAXMSG 0\nDUPESMAXOPEN 7\nMAINADDRESS 1:23/45 fido\n"
         "LOCKFILE my%lock\n");
    const Settings& s = cfg.settings;
    EXPECT_FALSE(s.chat);
    EXPECT_TRUE(s.ignore_bsy);
    EXPECT_TRUE(s.use_regexp);
    EXPECT_TRUE(s.rx_ignore_case);
    EXPECT_FALSE(s.touch_echomail);
    EXPECT_EQ(s.debug_level, 0);
    EXPECT_EQ(s.dupes_max_msg, 100);
    EXPECT_EQ(s.dupes_max_open, 7);
    EXPECT_EQ(addr_to_str(s.main_address), "1:23/45");
    EXPECT_EQ(s.main_address.domain, "fido");
    EXPECT_EQ(cfg.lock_file, "my%lock");
    // Put back by hand, because TearDown() clears only tags and macros.
    cfg.lock_file = "qordep.bsy";
}

// The line `x' has one character and is skipped; otherwise it would end the read as an unknown
// keyword.
TEST_F(ConfigTest, CommentsAndShortLinesAreSkipped) {
    bool failed = true;
    std::string err = read("; a remark\nx\n\nDEBUG 4 ; four\n  ;indented comment\nCHAT OFF\n",
                           &failed);
    EXPECT_FALSE(failed) << err;
    EXPECT_EQ(cfg.settings.debug_level, 4);
}

TEST_F(ConfigTest, EscapedSemicolonStaysInTheLine) {
    read("DATA MACRO m\nX a\\;b ; comment\n#END#\n");
    std::string v;
    ASSERT_TRUE(get_macro_value(cfg, macros_, "X", v));
    // The backslash is kept in the stored value, while the real comment and the space before it
    // are cut off.
    EXPECT_EQ(v, "a\\;b");
}

TEST_F(ConfigTest, LongPhysicalLinesAreReadInPieces) {
    // 254 characters of comment, then 46 that form a line of their own.
    std::string first = ";" + std::string(253, 'x');
    std::string second = "FOO bar" + std::string(39, 'y');
    bool failed = false;
    std::string err = read(first + second + "\nCHAT\n", &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(err, "\a" + pos(2) + " unknown keyword: `" + second + "'\n");
    // A line end that follows a full piece is a line of its own.
    err = read(first + "\nCHAT\n", &failed);
    EXPECT_EQ(err, "\a" + pos(3) + " syntax: `CHAT'\n");
}

// The CR has to go before the line is judged: with it, `x' would have two characters and no longer
// count as too short, and the CR would show up in the message for CHAT.
TEST_F(ConfigTest, CrLfFilesReadLikeLfFiles) {
    bool failed = false;
    std::string err = read("DEBUG 3\r\nx\r\nCHAT\r\n", &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(err, "\a" + pos(3) + " syntax: `CHAT'\n");
    EXPECT_EQ(cfg.settings.debug_level, 3);
}

TEST_F(ConfigTest, IncludesShareTheBlockState) {
    // The included file continues the block its parent opened, closes it with #END# and then sets
    // a keyword. With a block state for each file, `Y 2' would be an unknown keyword here.
    write(home_ + "inner.cfg", "Y 2\n#END#\nDEBUG 5\n");
    bool failed = true;
    std::string err = read("DATA MACRO m\nX 1\n$include inner.cfg\nCHAT OFF\n", &failed);
    EXPECT_FALSE(failed) << err;
    std::string v;
    EXPECT_TRUE(get_macro_value(cfg, macros_, "Y", v));
    EXPECT_EQ(v, "2");
    EXPECT_EQ(cfg.settings.debug_level, 5);
}

// Not fatal: the reader goes on with the next line, as the debug level shows.
TEST_F(ConfigTest, MissingIncludeIsSkipped) {
    bool failed = true;
    read("$INCLUDE none.cfg\nDEBUG 2\n", &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(cfg.settings.debug_level, 2);
}

// The reader stops the endless nesting itself, as an ordinary Fatal that can be caught. Its
// message goes to standard output, hence the second capture beside the one in read_file().
TEST_F(ConfigTest, SelfIncludeEndsWithStackOverflow) {
    ::testing::internal::CaptureStdout();
    bool failed = false;
    read("$include q.cfg\n", &failed);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    EXPECT_EQ(out, "\n\aStack overflow\n");
}

// ALIAS is accepted as a type, unlike NOSUCH in the table of errors, but its lines are passed over
// up to #END# and the tag is not taken.
TEST_F(ConfigTest, TypesWithoutHandlerLeaveTheTagFree) {
    bool failed = true;
    read("DATA ALIAS Mine\nfoo bar\nbaz\n#END#\n", &failed);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(tag_is_free(cfg, "MINE"));
}

// Inside a block the first word decides, in any case, and the rest of the line is ignored. Outside
// a block the same line is an error.
TEST_F(ConfigTest, EndWithMoreWordsClosesTheBlock) {
    bool failed = true;
    std::string err = read("DATA MACRO m\nX 1\n#end# of block\nDEBUG 1\n", &failed);
    EXPECT_FALSE(failed) << err;
    EXPECT_EQ(cfg.settings.debug_level, 1);
}

TEST_F(ConfigTest, DirectoryKeywordsPreferTheHome) {
    fs::create_directories(home_ + "tpl");
    // `tpl' exists only under the home and is found there, while the absolute dir_ is used as it
    // is; both are stored with a closing slash.
    read("TEMPLATEPATH tpl\nFLAGDIR " + dir_ + "\n");
    EXPECT_EQ(cfg.settings.template_path, home_ + "tpl/");
    EXPECT_EQ(cfg.settings.flag_dir, dir_ + "/");
}

// def_keyword() answers false for words it does not take, where the reader would stop with a fatal
// error or open a block.
TEST_F(ConfigTest, DefKeywordRefusesReaderOnlyKeywords) {
    EXPECT_FALSE(def_keyword(cfg, "TIMEZONE", "+3", "perl_DefKeyWord()"));
    EXPECT_FALSE(def_keyword(cfg, "DATA", "ADDRESS x", "perl_DefKeyWord()"));
    EXPECT_FALSE(def_keyword(cfg, "NOPE", "x", "perl_DefKeyWord()"));
    EXPECT_TRUE(def_keyword(cfg, "debug", "6", "perl_DefKeyWord()"));
    EXPECT_EQ(cfg.settings.debug_level, 6);
}

TEST_F(ConfigTest, MissingTableFileIsFatal) {
    bool failed = false;
    std::string err = read("INTAB none.tbl\n", &failed);
    EXPECT_TRUE(failed);
    // Searches for the message instead of comparing the whole text, so other output around it does
    // not matter.
    EXPECT_NE(err.find("\a" + pos(1) + " can't find intab file : `none.tbl'\n"), std::string::npos)
        << err;
    write(home_ + "out.tbl", "65 66\n");
    read("OUTTAB out.tbl\n", &failed);
    EXPECT_FALSE(failed);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(cfg.recode.outtab_name.has_value());
    EXPECT_EQ(*cfg.recode.outtab_name, home_ + "out.tbl");
    // TearDown() does not touch this field, so the name would stay in the global cfg.
    cfg.recode.outtab_name.reset();
}

}  // namespace
