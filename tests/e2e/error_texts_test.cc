// Errors found below the script layer (nodelist look-ups, message arguments)
// end the run the way a script function's own
// errors do: the text goes to standard error, which the log shows behind
// "PERL: " while a script runs, the abort line follows, the exit code is 1,
// nothing of the script after the call runs and nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

string with_home(string text, const string& home) {
    for (std::size_t at; (at = text.find("$H")) != string::npos;) text.replace(at, 2, home);
    return text;
}

class ErrorTexts : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"nl", "net", "out"}) sb.make_dir(d);
        sb.write_file("nl/NODELIST.123",
                      ";A\r\nZone,2,Europe,Somewhere,Z_Op,-,300\r\nHost,240,Net_240,Berlin,H_Op,-,300\r\n"
                      ",1,Node_1,Berlin,Joe_Doe,-,300\r\n\x1a");
        sb.write_config(minimal_config(
            "LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
            "DATA NODELIST world\nndx nl NODELIST\n#END#\n"
            "FIDOAREA " + sb.home() + "net NETMAIL\n"
            "BINKAREA " + sb.home() + "out OUT\n"));
    }
    // Runs `body` (with $H for the home) after a "before" log line and
    // checks the end of the run: the fatal text as the log line after it,
    // then the abort.
    void expect_fatal(const string& name, const string& body, const string& text) {
        sb.write_script("t.pl", with_home("sub t { " + body + " Log(1, 'after'); }\n1;\n", sb.home()));
        sb.write_file("qordep.log", "");
        const RunResult r = sb.run({"t"});
        EXPECT_EQ(r.exit_code, 1) << name << "\n" << r.err << sb.log();
        EXPECT_EQ(r.err, "") << name;
        const vector<string> log = sb.log_lines();
        const int before = index_of(log, "before");
        ASSERT_GE(before, 0) << name << "\n" << sb.log();
        ASSERT_GE(log.size(), std::size_t(before + 3)) << name << "\n" << sb.log();
        EXPECT_EQ(log[before + 1], "PERL: " + with_home(text, sb.home())) << name;
        EXPECT_EQ(log[before + 2], "program aborted ") << name;
        EXPECT_EQ(index_of(log, "after"), -1) << name;
        EXPECT_TRUE(sb.list_dir("net").empty()) << name;
        EXPECT_TRUE(sb.list_dir("out").empty()) << name;
    }
    Sandbox sb;
};

TEST_F(ErrorTexts, ANodelistThatVanishedDuringTheRunEndsIt) {
    struct Case {
        const char* name;
        const char* gone;
        const char* call;
        const char* text;
    } cases[] = {
        {"index", "nl/nodeidx.ndx", "GetUplink('2:240/1');",
         "trying to open index file `$Hnl/nodeidx.ndx'... failed."},
        {"control file", "nl/nodeinc.ndx", "GetNodelistRecord(0, '2:240/1', 'world');",
         "trying to open index file `$Hnl/nodeinc.ndx'... failed."},
        {"nodelist text", "nl/NODELIST.123", "GetNodelistRecord(0, '2:240/1');",
         "is_listed: error opening nodelist file `$Hnl/NODELIST.123'"},
    };
    for (const Case& c : cases) {
        const string nodelist = sb.read_file("nl/NODELIST.123");
        expect_fatal(c.name, string("unlink('$H") + c.gone + "'); Log(1, 'before'); " + c.call,
                     c.text);
        sb.write_file("nl/NODELIST.123", nodelist);
    }
}

TEST_F(ErrorTexts, AWrongMessageArgumentWritesNoMail) {
    struct Case {
        const char* args;
        const char* text;
    } cases[] = {
        {"'-s nosuch'", "perl_CreateMail() no such <Data Subject> : `nosuch'"},
        {"'-f nosuch'", "perl_CreateMail() block undefinded : `nosuch'"},
        {"'-a nosuch'", "perl_CreateMail() block undefined : `nosuch'"},
        {"'-a @Private BOGUS Crash'", "SetAttribute error: incorrect `BOGUS'"},
        {"'-s @Hi', '-q @x'", "perl_CreateMail() incorrect argument : `-q @x'"},
    };
    for (const Case& c : cases)
        expect_fatal(c.args,
                     string("Log(1, 'before'); CreateMail('NETMAIL', '@2:5020/7 Joe', ") + c.args +
                         ");",
                     c.text);
}

}  // namespace
}  // namespace qordep::test
