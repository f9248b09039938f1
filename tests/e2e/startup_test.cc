// Start-up, command line, lock file, log and shutdown, seen from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Compared byte for byte, tabs and the line holding one blank included, so a change to the
// program's usage text has to be repeated here.
const string kUsage =
    "Usage: qordep [OPTION]... [SCRIPT]...\n"
    " \n"
    "\t-b, --ignore-bsy      ignore .bsy semaphore\n"
    "\t-C, --chat-off        suppress all output to screen\n"
    "\t-c, --config [name]   set alternate config name [name]\n"
    "\t-d, --debug  [level]  set debug level [level]\n"
    "\t-e, --touch-echomail  always add via to all unseen messages\n"
    "\t-h, --help            show this help\n"
    "\t-i, --icase           ignore case in regex search\n"
    "\t-l, --logfile         set log file name\n"
    "\t-r, --regex           turn regex support on\n"
    "\t-v, --version         program version\n"
    "\t-p, --perl            compilation perl version\n"
    "\n"
    "\t-[n] [arg1,arg2,...]  n=1...9\n"
    "        comma-separated list of arguments to n-th script\n"
    "\n";
// Tested only as a prefix of the output, so the rest of the banner may vary.
const string kBannerStart = "\nqordep 1.02/lnx 13-11-01 \n\n";

// Each test gets its own sandbox with a quiet configuration already written; a test that needs
// other settings overwrites that file before its run.
class Startup : public ::testing::Test {
protected:
    void SetUp() override { sb.write_config(minimal_config("CHAT OFF\n")); }
    RunResult run(const vector<string>& args) {
        return sb.run(args);
    }
    // Knows only the default lock name. A test that sets LOCKFILE has to look for its own file.
    bool lock_left() const { return sb.exists(sb.work() + "qordep.bsy"); }
    string dump() const { return "log:\n" + sb.log(); }
    Sandbox sb;
};

TEST_F(Startup, NoArgumentsPrintsBannerAndUsage) {
    sb.write_config("CHAT\n");  // would be fatal if it were read
    RunResult r = run({});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out.rfind(kBannerStart, 0), 0u) << r.out;
    // The size is compared first because the subtraction is unsigned: with output shorter than the
    // usage text it would wrap, and compare would throw for a position past the end.
    EXPECT_TRUE(r.out.size() > kUsage.size() &&
                r.out.compare(r.out.size() - kUsage.size(), kUsage.size(), kUsage) == 0)
        << r.out;
    EXPECT_FALSE(sb.exists("qordep.log"));
}

// A mistyped option or a missing option argument is a failure (exit 1)
// with getopt_long's complaint and the usage text; -h, -?, -v and -p are not.
TEST_F(Startup, InfoOptionsExitBeforeTheConfigurationIsRead) {
    // A bare CHAT is a syntax error that ends a run with exit 1 and a message, so exit 0 with an
    // empty standard error shows that the file was not read.
    sb.write_config("CHAT\n");
    // The rows also fix how options combine. In "-b?" the help option is found inside a cluster,
    // and in "t -d" an option counts after a script name. In "t --bogus -?" the mistake comes
    // before the help option and decides the exit code. "--c" is ambiguous because both --chat-off
    // and --config begin with it.
    struct Case {
        vector<string> args;
        string kind;  // usage, banner, perl
        int exit_code;
        string complaint;  // on standard error, for a mistake
    } cases[] = {
        {{"-h"}, "usage", 0, ""},
        {{"-?"}, "usage", 0, ""},
        {{"-b?", "t"}, "usage", 0, ""},
        {{"--regex", "-?b"}, "usage", 0, ""},
        {{"--help"}, "usage", 0, ""},
        {{"-x", "t"}, "usage", 1, "invalid option -- 'x'"},
        {{"--bogus"}, "usage", 1, "unrecognized option '--bogus'"},
        {{"t", "--bogus", "-?"}, "usage", 1, "unrecognized option '--bogus'"},
        {{"--c"}, "usage", 1, "option '--c' is ambiguous"},
        {{"-c"}, "usage", 1, "option requires an argument -- 'c'"},
        {{"t", "-d"}, "usage", 1, "option requires an argument -- 'd'"},
        {{"--config"}, "usage", 1, "option '--config' requires an argument"},
        {{"--help=x"}, "usage", 1, "option '--help' doesn't allow an argument"},
        {{"-v"}, "banner", 0, ""},
        {{"--version"}, "banner", 0, ""},
        {{"-p"}, "perl", 0, ""},
        {{"--perl"}, "perl", 0, ""},
    };
    for (const auto& c : cases) {
        const string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        // A row without a complaint demands an empty standard error, not just the lack of a known
        // message.
        if (c.complaint.empty())
            EXPECT_EQ(r.err, "") << shown;
        else
            EXPECT_NE(r.err.find(c.complaint), string::npos) << shown << ": " << r.err;
        if (c.kind == "usage") {
            // The whole output must equal the usage text, so no banner may precede it here, unlike
            // the run without arguments.
            EXPECT_EQ(r.out, kUsage) << shown;
        } else if (c.kind == "banner") {
            EXPECT_EQ(r.out.rfind(kBannerStart, 0), 0u) << r.out;
            EXPECT_EQ(r.out.find("Usage:"), string::npos);
        } else {
            // regex_match must consume all of the output, so extra lines before or after the
            // version line fail. Only the Perl version digits and the platform name are left open.
            EXPECT_TRUE(std::regex_match(
                r.out, std::regex("\nCompilation with Perl - version 5\\.[0-9]+\\.[0-9]+ built for "
                                  "[^\n]+\n\n")))
                << r.out;
        }
        EXPECT_FALSE(sb.exists("qordep.log")) << shown;
        EXPECT_FALSE(lock_left());
    }
}

// An option without a script is not an empty command line: instead of printing the usage text, the
// run reads its configuration, opens the log and closes it again.
TEST_F(Startup, NothingToDoStillLogsAndCleansUp) {
    RunResult r = run({"-C"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "nothing to do\n");
    EXPECT_EQ(r.out, "reading configuration file `qordep.cfg'\n\n");
    string log = sb.log();
    // The pattern has to cover the entire log: the header, the Runtime line and the blank line
    // that ends a run. One more line logged at the default level breaks the test.
    EXPECT_TRUE(std::regex_match(
        log, std::regex("--------  (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-3][0-9] "
                        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9][0-9], "
                        "qordep 1\\.02/lnx 13-11-01 \n"
                        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]  Runtime: [0-9]+ Seconds - Messages  "
                        "Read : 0  Written : 0\n\n")))
        << log;
    EXPECT_FALSE(lock_left());
}

TEST_F(Startup, ScriptNamesAndTheirPaths) {
    sb.write_script("check.pl", "sub check { Log(0, 'check ran'); }\n");
    sb.write_script("check.txt", "sub check { Log(0, 'wrong sub'); }\n");
    sb.write_script("sub/deep.pl", "sub deep { Log(0, 'deep ran'); }\n");
    // Four ways to name a script: a bare name gets the home directory and .pl, a name with an
    // extension gets the directory only, a full path gets .pl only, and the last one names no
    // file.
    RunResult r = run({"-C", "check", "check.txt", sb.home() + "sub/deep", "missing"});
    EXPECT_EQ(r.exit_code, 2);  // a script not found is reported
    vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "Executing script: " + sb.home() + "check.pl"), 1) << dump();
    EXPECT_EQ(count_equal(log, "check ran"), 1) << dump();
    // check.txt keeps its name, and its sub is looked up by the whole name.
    EXPECT_EQ(count_equal(log, "Executing script: " + sb.home() + "check.txt"), 1) << dump();
    EXPECT_EQ(count_equal(log, "Executing script: " + sb.home() + "sub/deep.pl"), 1) << dump();
    EXPECT_EQ(count_equal(log, "script not found: " + sb.home() + "missing.pl"), 1) << dump();
    // The same message goes to standard error with a bell character in front, which the log line
    // does not have.
    EXPECT_NE(r.err.find("\ascript not found: " + sb.home() + "missing.pl\n"), string::npos);
    EXPECT_NE(r.out.find("script execution failed: `" + sb.home() + "check.txt'\n"), string::npos);
    // After a failed sub, later scripts are refused: each still logs that it
    // is executing and nothing more; standard output says it failed.
    EXPECT_EQ(count_equal(log, "deep ran"), 0) << dump();
    // The position is needed because the next log line must belong to the following script. That
    // shows the refused script logged nothing after its "Executing script" line.
    const int deep = index_of(log, "Executing script: " + sb.home() + "sub/deep.pl");
    ASSERT_GE(deep, 0) << dump();
    EXPECT_EQ(log[std::size_t(deep) + 1], "script not found: " + sb.home() + "missing.pl") << dump();
    EXPECT_NE(r.out.find("script execution failed: `" + sb.home() + "sub/deep.pl'\n"), string::npos)
        << r.out;
}

TEST_F(Startup, AHomeWithADotStillGetsDotPl) {
    // The dot sits in a directory name on purpose. A search for an extension over the whole path
    // would find the one in "1.0" and leave "check" without its .pl.
    string home = sb.root() + "/qordep-1.0/";
    sb.make_dir(home);
    sb.write_file(home + "qordep.cfg", minimal_config("CHAT OFF\n"));
    sb.write_file(home + "check.pl", "sub check { Log(0, 'dotted home'); }\n");
    sb.set_env("QORDEP", home);
    RunResult r = run({"check"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The two blanks in front are the gap between time stamp and text in a raw log line, so the
    // match starts exactly where the logged text does.
    EXPECT_NE(sb.read_file(home + "qordep.log").find("  dotted home\n"), string::npos);
}

TEST_F(Startup, ArgumentListsGoToTheirScripts) {
    // Each sub logs its name and its arguments joined by |, so a line such as "s2:" means that it
    // was called with none.
    for (string n : {"s1", "s2", "s3", "s4"})
        sb.write_script(n + ".pl", "sub " + n + " { Log(0, '" + n + ":' . join('|', @_)); }\n");
    // The option's digit is the script's place on the command line, so s2 and s4 get nothing.
    // Empty items are dropped: ",x,,y," reaches s3 as x and y.
    RunResult r = run({"-1", "a,b", "-3", ",x,,y,", "-C", "s1", "s2", "s3", "s4"});
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "s1:a|b"), 1) << dump();
    EXPECT_EQ(count_equal(log, "s2:"), 1) << dump();
    EXPECT_EQ(count_equal(log, "s3:x|y"), 1) << dump();
    EXPECT_EQ(count_equal(log, "s4:"), 1) << dump();
}

TEST_F(Startup, ChatDecidesTheConsoleLines) {
    // Rewritten without CHAT OFF, so that the two runs differ only by the -C option.
    sb.write_config(minimal_config());
    sb.write_script("t.pl", "sub t { }\n");
    RunResult on = run({"t"});
    EXPECT_NE(on.out.find("reading configuration file `qordep.cfg'\n"), string::npos) << on.out;
    EXPECT_NE(on.out.find("\n\nExecuting script: " + sb.home() + "t.pl\n"), string::npos) << on.out;
    RunResult off = run({"-C", "t"});
    // The configuration is read before -C takes effect.
    EXPECT_EQ(off.out, "reading configuration file `qordep.cfg'\n\n");
}

// The man page's text for -C, up to the next option.
string chat_off_entry() {
    // QORDEP_SOURCE_DIR has to be a string literal from the build, since it is joined to the path
    // at compile time. If the file can't be opened, page stays empty and the search below returns
    // an empty entry.
    std::ifstream in(QORDEP_SOURCE_DIR "/man/qordep.1");
    string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t from = page.find(".BR \\-C \", \" \\-\\-chat\\-off\n");
    if (from == string::npos) return "";
    // If no further .TP follows, find gives npos and the length becomes larger than what is left,
    // so substr takes the rest of the page.
    string entry = page.substr(from, page.find("\n.TP\n", from) - from);
    // The page may wrap a phrase over two lines; with blanks for line ends the phrase is still
    // found as one string.
    std::replace(entry.begin(), entry.end(), '\n', ' ');
    return entry;
}

// What -C leaves on standard output, whatever CHAT says: each line comes
// as qordep(1) lists it under -C.
TEST_F(Startup, WhatChatOffLeavesIsListedInTheManual) {
    const string entry = chat_off_entry();
    // An empty entry means the -C heading was not found. Stopping here keeps that apart from a
    // line that is missing in the entry.
    ASSERT_FALSE(entry.empty());
    // The first case's counts come from these lines: one Zone, one Host, one Hub and one entry
    // without a keyword give 1 zones, 0 regions, 1 hosts, 1 hubs, 1 nodes.
    sb.write_file("nl/NODELIST.001",
                  ";A\r\nZone,2,Europe,X,ZC,-,300\r\nHost,345,Net,X,NC,-,300\r\n"
                  "Hub,5,Hub_5,X,H,-,300\r\n,7,Node_7,X,N,-,300\r\n");
    // With /bin/true for both commands the Unpack case needs no real archiver on the machine.
    sb.write_file("compress.cfg", "Archiver ZIP\nExtension zip\nIdent 0,504b0304\n"
                                  "Add /bin/true %a %f\nExtract /bin/true %a %f\nEnd Archiver\n");
    sb.make_dir("in");
    sb.make_dir("work");
    const string nl = sb.home() + "nl/";
    struct Case {
        string config;   // added to the configuration
        string body;     // of the script's sub, or "" for no script
        string printed;  // standard output between the first and the last line
        // Written as in the page source: the printf format instead of the printed values, and
        // \(ga, roff's grave accent, for the opening quote.
        vector<string> listed;  // how the page gives those lines
    } cases[] = {
        {"DATA NODELIST world\nndx nl NODELIST\n#END#\n", "",
         "NODELIST.001:\n"
         "         found 1 zones, 0 regions, 1 hosts, 1 hubs, 1 nodes\n"
         "         Pvt:0 Hold:0 Down:0\n",
         {"\"%s:\"", "\"         found %d zones, %d regions, %d hosts, %d hubs, %d nodes\"",
          "\"         Pvt:%d Hold:%d Down:%d\""}},
        {"DATA VERSION9 v9\nv9x nl NODELIST\n#END#\n", "",
         "compiling:`" + nl + "NODELIST.001'\nZone 2     Region 2    \r3 nets, 6 nodes       \n"
         "writing " + nl + "ver9idx.v9x\nsize: header 68 nets 36 nodes 24\n"
         "end of argument parsing\n",
         {"\"compiling:\\(ga%s'\"", "\"Zone %-5u Region %-5u\"", "\"%d nets, %d nodes\"",
          "\"writing %s\"", "\"size: header %d nets %ld nodes %ld\"",
          "\"end of argument parsing\""}},
        {"COMPRESSFILE compress.cfg\nDATA PATH inbounds\nin\n#END#\n",
         "Unpack('inbounds', '@path work');", "scanning " + sb.home() + "in/\n",
         {"\"scanning %s\""}},
        {"DATA FILES here\n" + sb.home() + "qordep.cfg\n#END#\n", "Select('here');", "fsearch rc=1\n",
         {"\"fsearch rc=%d\""}},
        {"", "die 'no'", "script execution failed: `" + sb.home() + "t.pl'\n",
         {"\"script execution failed: \\(ga%s'\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + c.body);
        // The nodelist cases write files next to their source. Removing them lets each case start
        // from NODELIST.001 alone and print its compiling lines whatever ran before.
        for (const string& f : sb.list_dir("nl"))
            if (f != "NODELIST.001") std::remove(sb.path("nl/" + f).c_str());
        sb.write_config(minimal_config("CHAT OFF\n" + c.config));
        sb.write_script("t.pl", "sub t { " + c.body + " }\n");
        // Without a body only -C is given, so what is printed comes from reading the
        // configuration. The script file is still written but not run.
        const RunResult r = run(c.body.empty() ? vector<string>{"-C"} : vector<string>{"-C", "t"});
        // Equality catches a new line of output that the table does not know, while the loop below
        // catches a known line that the manual does not list.
        EXPECT_EQ(r.out, "reading configuration file `qordep.cfg'\n" + c.printed + "\n");
        for (const string& text : c.listed)
            EXPECT_NE(entry.find(text), string::npos) << text << " not listed under -C";
    }
}

TEST_F(Startup, DebugLevelFromTheFileAndTheOption) {
    sb.write_config(minimal_config("CHAT OFF\nDEBUG 1\n"));
    sb.write_script("t.pl", "sub t { Log(1, 'one'); Log(3, 'three'); }\n");
    // The file sets DEBUG 1, and the line of level 1 is expected in every row. So 0, -1 and abc do
    // not lower the file's level, while 3 and 5 raise it enough for the line of level 3.
    struct Case {
        vector<string> opts;
        bool three;
    } cases[] = {{{}, false}, {{"-d", "3"}, true}, {{"-d", "0"}, false},
                 {{"-d", "-1"}, false}, {{"--debug", "abc"}, false}, {{"-d", "5"}, true}};
    for (const auto& c : cases) {
        ::unlink(sb.path("qordep.log").c_str());
        vector<string> args = c.opts;
        args.push_back("t");
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        vector<string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, "one"), 1) << dump();
        EXPECT_EQ(count_equal(log, "three"), c.three ? 1 : 0) << dump();
    }
}

TEST_F(Startup, LogFilters) {
    // At the default level a line of level 4 is logged only if LOGINCLUDE matches, and one of
    // level 0 is dropped only if LOGEXCLUDE matches; where both match, the exclusion wins. Plain
    // patterns heed case. RXIGNORECASE ON acts on the LOGINCLUDE expression but not on LOGEXCLUDE:
    // ^NOISY leaves "noisy" in the log.
    struct Case {
        string config;
        string text;
        int level;
        bool logged;
    } cases[] = {
        {"LOGINCLUDE deep\n", "a deep line", 4, true},
        {"LOGINCLUDE \"deep\"\n", "a deep line", 4, true},
        {"LOGINCLUDE deep\n", "a shallow line", 4, false},
        {"LOGEXCLUDE noisy\n", "noisy but level 0", 0, false},
        {"LOGINCLUDE noisy\nLOGEXCLUDE noisy\n", "noisy", 4, false},
        {"LOGINCLUDE Deep\n", "a deep line", 4, false},
        {"USEREGEXP YES\nRXIGNORECASE ON\nLOGINCLUDE ^A DE+P\n", "a deep line", 4, true},
        {"USEREGEXP YES\nLOGINCLUDE ^A DE+P\n", "a deep line", 4, false},
        {"USEREGEXP YES\nRXIGNORECASE ON\nLOGEXCLUDE ^NOISY\n", "noisy", 0, true},
        {"USEREGEXP YES\nLOGEXCLUDE ^no.sy$\n", "noisy", 0, false},
    };
    for (const auto& c : cases) {
        sb.write_config(minimal_config("CHAT OFF\n" + c.config));
        // The text is put between single quotes in Perl source, so a new row must not contain a
        // quote or a backslash that matters.
        sb.write_script("t.pl", "sub t { Log(" + std::to_string(c.level) + ", '" + c.text + "'); }\n");
        ::unlink(sb.path("qordep.log").c_str());
        RunResult r = run({"t"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(count_equal(sb.log_lines(), c.text), c.logged ? 1 : 0) << c.config << dump();
    }
}

TEST_F(Startup, BadFilterExpressionIsFatal) {
    sb.write_config(minimal_config("USEREGEXP YES\nLOGINCLUDE a(b\n"));
    RunResult r = run({"-C"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("\a" + sb.home() + "qordep.cfg -- line #3, regular expression syntax : `a(b' (", 0),
              0u)
        << r.err;
    EXPECT_FALSE(lock_left());
}

TEST_F(Startup, HighLevelsAlsoGoToStandardErrorOnce) {
    sb.write_config(minimal_config("CHAT OFF\nDEBUG 6\n"));
    sb.write_script("t.pl", "sub t { Log(6, 'deep six'); }\n");
    RunResult r = run({"-C", "t"});
    EXPECT_EQ(r.exit_code, 0);
    // The copy on standard error carries an eight-character time stamp like the log's. The group
    // in front anchors it to the start of a line, wherever in the output it comes.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)[0-9:]{8}  deep six\n"))) << r.err;
    vector<string> log = sb.log_lines();
    // The copy on standard error must not lead to a second entry: the text stands once in the log,
    // and no line there has the PERL: prefix.
    EXPECT_EQ(count_equal(log, "deep six"), 1) << dump();
    EXPECT_EQ(count_containing(log, "PERL: "), 0) << dump();
}

TEST_F(Startup, LockFileHeldByAnotherRunStopsTheRun) {
    // A run holds the advisory lock of its lock file while it lasts; here the
    // test plays that run.
    string mine = std::to_string(::getpid()) + "\n";
    sb.write_file(sb.work() + "qordep.bsy", mine);
    // The lock belongs to this open file, and a copy of the descriptor shares it. O_CLOEXEC keeps
    // the started program from inheriting one, so the test alone is the holder.
    const int fd = ::open((sb.work() + "qordep.bsy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once instead of hanging if the lock can't be had.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r = run({"-C"});
    ::close(fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("lock file found! exit...\n"), string::npos) << r.out;
    // The refused run must leave the holder's file as it was, neither removed nor rewritten with
    // its own id.
    EXPECT_EQ(sb.read_file(sb.work() + "qordep.bsy"), mine);
}

TEST_F(Startup, LockFileNamingAnUnrelatedLiveProcessIsStale) {
    // Process ids are reused: a lock file left by a killed run may name a
    // process that lives but holds no lock.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // The child does nothing but stay alive. If sleep can't be started, _exit ends the child
    // without running the test program's exit handlers a second time.
    if (other == 0) {
        ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    sb.write_file(sb.work() + "qordep.bsy", std::to_string(other) + "\n");
    RunResult r = run({"-C"});
    // Signal 0 sends nothing and only checks that the id is still in use, without which the result
    // would say nothing about reused ids.
    EXPECT_EQ(::kill(other, 0), 0) << "the other process must live during the run";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // Checked after the child is killed and reaped, so a failure leaves no process behind. The id
    // in the file is in use as in the test above, but no lock is held, and that alone lets the run
    // go on.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("lock file found!"), string::npos) << r.out;
    EXPECT_FALSE(lock_left());
}

TEST_F(Startup, TwoRunsStartedTogetherNeverBothProceed) {
    // A run that takes the lock says "in" and then reads the gate until the
    // test closes it, so both runs of a pair are alive together.
    const string gate = sb.root() + "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The gate's path arrives as the script's first argument through -1. Setting $| sends "in" out
    // at once; left in a buffer, it would not reach the test while the script waits on the gate,
    // and both sides would wait forever.
    sb.write_script("t.pl", "sub t { open(my $g, '<', $_[0]) or die \"gate: $!\"; $| = 1;"
                            " print \"in\\n\"; my $x = <$g>; }\n");
    const string found = "lock file found! exit...";
    // Reads on until a line tells which way the run went, skipping the others such as the
    // configuration message. "ended" means that the output closed without either, which fails the
    // counts below.
    auto outcome = [&](Running& r) {
        string line;
        while (r.next_line(line))
            if (line == "in" || line == found) return line;
        return string("ended");
    };
    // Whether two starts collide is a matter of timing, so one pair could pass by luck; many pairs
    // give the race more chances to show.
    for (int pair = 0; pair < 50; ++pair) {
        // Held open here, the gate opens at once for the scripts and gives
        // them end of file only when the test closes it.
        const int held = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
        // A run that inherited this descriptor would itself keep the gate open for writing, and
        // closing it here would then bring no end of file. O_CLOEXEC prevents that.
        ASSERT_GE(held, 0);
        Running a = sb.start({"-1", gate, "t"});
        Running b = sb.start({"-1", gate, "t"});
        // Both outcomes have to be known before the gate is closed. Otherwise the first run could
        // finish and give up its lock before the second one tries, and both would rightly say
        // "in".
        const string oa = outcome(a), ob = outcome(b);
        ::close(held);
        RunResult ra = a.finish(), rb = b.finish();
        SCOPED_TRACE("pair " + std::to_string(pair) + ": " + oa + " / " + ob + "\n" + ra.out +
                     ra.err + "\n" + rb.out + rb.err);
        // Each comparison counts as 0 or 1, so the sum must be exactly one. Two winners give 2,
        // and two refused runs give 0 and fail here too.
        EXPECT_EQ((oa == "in") + (ob == "in"), 1);
        EXPECT_EQ((oa == found) + (ob == found), 1);
        EXPECT_EQ(ra.exit_code, oa == "in" ? 0 : 1);
        EXPECT_EQ(rb.exit_code, ob == "in" ? 0 : 1);
        // An EXPECT does not leave the loop, so this stops at the first bad pair instead of
        // repeating its report.
        if (HasFailure()) break;
    }
    // Neither the lock file nor a half-made one is left behind.
    EXPECT_EQ(sb.list_dir(sb.work()), vector<string>{});
}

TEST_F(Startup, StaleLockFilesAreReplaced) {
    // Nobody holds a lock on the file, so its content must not matter, be it an unused id,
    // nothing, or no number. 0 and 4294967295, which is -1 as a signed 32-bit id, stand for whole
    // groups of processes in kill(), so a check that only asked whether the id lives would take
    // them for running.
    for (string content : {"999999999\n", "", "garbage\n", "0\n", "4294967295\n"}) {
        sb.write_file(sb.work() + "qordep.bsy", content);
        RunResult r = run({"-C"});
        EXPECT_EQ(r.exit_code, 0) << "[" << content << "] " << r.out << r.err;
        EXPECT_FALSE(lock_left()) << content;
    }
}

TEST_F(Startup, LockFileHoldsOurIdWhileTheScriptRuns) {
    sb.write_config(minimal_config("CHAT OFF\nLOCKFILE my.lock\n"));
    // Perl runs inside the program, so $$ is the program's own process id. The relative name works
    // because the script runs in the directory that holds the lock file.
    sb.write_script("t.pl",
                    "sub t { open(my $f, '<', 'my.lock') or die; my $l = <$f>; "
                    "Log(0, ($l eq \"$$\\n\") ? 'lock holds our id' : \"lock holds $l\"); }\n");
    RunResult r = run({"t"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_equal(sb.log_lines(), "lock holds our id"), 1) << dump();
    EXPECT_FALSE(sb.exists(sb.work() + "my.lock"));
}

TEST_F(Startup, LogfileKeywordWinsOverTheOption) {
    sb.write_config(minimal_config("CHAT OFF\nLOGFILE other.log\n"));
    RunResult r = run({"-l", sb.root() + "/cmdline.log", "-C"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(sb.exists(sb.root() + "/cmdline.log"));
    string log = sb.read_file("other.log");
    // The header line is there once, so the whole run was logged to the file the configuration
    // names.
    EXPECT_EQ(count_containing(split_lines(log), "--------  "), 1) << log;
}

TEST_F(Startup, AlternateConfiguration) {
    sb.write_file("alt.cfg", minimal_config("CHAT OFF\nLOGFILE alt.log\n"));
    RunResult r = run({"-c", "alt.cfg", "-C"});
    EXPECT_EQ(r.exit_code, 0);
    // The fixture's qordep.cfg is still in place and does not name this log, so the file's
    // existence shows which configuration was read.
    EXPECT_TRUE(sb.exists("alt.log"));
}

// A configuration file that is not there is said on standard error (nothing
// is logged while the configuration is read); the run goes on with the
// defaults. An include that is not there is said the same way.
TEST_F(Startup, MissingConfigurationFileIsNamedOnStandardError) {
    sb.write_script("t.pl", "sub t { Log(0, 'ran') }\n");
    RunResult r = run({"-c", "qordep.cgf", "-C", "-d", "3", "t"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "config file `qordep.cgf' not found, rely on defaults\n");
    // The default DEBUG 0 is in force when "Configuration read" (level 1)
    // would come: the log holds the header, the run, and its end.
    vector<string> log = sb.log_lines();
    // Six lines: the header, the three compared below, the Runtime line and the blank line that
    // ends a run. This has to be an ASSERT because the lines are then taken by index.
    ASSERT_EQ(log.size(), 6u) << sb.log();
    EXPECT_EQ(log[0].rfind("--------  ", 0), 0u) << sb.log();
    EXPECT_EQ(vector<string>(log.begin() + 1, log.begin() + 4),
              (vector<string>{"Executing script: " + sb.home() + "t.pl", "ran", "doing cleanup..."}))
        << sb.log();
    EXPECT_EQ(log[4].rfind("Runtime: ", 0), 0u) << sb.log();
    EXPECT_FALSE(lock_left());

    sb.write_config(minimal_config("CHAT OFF\n$include extra.cfg\n"));
    r = run({"-C", "t"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "config file `extra.cfg' not found, rely on defaults\n");
    // Two, because the log is not removed between the runs: one line is from the run above and one
    // from this run.
    EXPECT_EQ(count_equal(sb.log_lines(), "ran"), 2) << sb.log();
}

TEST_F(Startup, ConfigurationErrorsExitOneWithoutALock) {
    const string cfg = sb.home() + "qordep.cfg";
    struct Case {
        string text;
        string err;
    } cases[] = {
        {"CHAT\n", "\a" + cfg + " -- line #1, syntax: `CHAT'\n"},
        {"WHAT ever\n", "\a" + cfg + " -- line #1, unknown keyword: `WHAT ever'\n"},
        {"MAINADDRESS 2:5020/1\n", "\ayou MUST specify domain for MainAddress\n"},
        {"DATA MACRO m\nX 1\n", "\a" + cfg + " -- line #2, expected `#END#', got: `X 1'\n"},
        {"DATA MACRO m\n#END#\n", "\a" + cfg + " -- line #2, empty Data Block: `#END#'\n"},
        {"INTAB none.tbl\n", "\a" + cfg + " -- line #1, can't find intab file : `none.tbl'\n"},
        // A missing base is made where it is defined; one that cannot be made
        // ends the run.
        {"MAINADDRESS 2:5020/1@fidonet\nSQUISHAREA " + sb.home() + "nodir/base SQ\n",
         sb.home() + "nodir/base.sqi: No such file or directory\n" +
             "\acreate_new_sqbase: error creating " + sb.home() + "nodir/base.sqi\n"},
        {"MAINADDRESS 2:5020/1@fidonet\nJAMAREA " + sb.home() + "nodir/base JM\n",
         sb.home() + "nodir/base.jdt: No such file or directory\n" +
             "\acreate_new_jambase: error creating " + sb.home() + "nodir/base.jdt\n"},
    };
    for (const auto& c : cases) {
        // Written without minimal_config, so the line numbers in the messages count from the first
        // line of the row's own text.
        sb.write_config(c.text);
        RunResult r = run({"-C"});
        EXPECT_EQ(r.exit_code, 1) << c.text;
        // Only the end of standard error is compared, as other text may come first. The size check
        // keeps the unsigned subtraction from wrapping.
        EXPECT_TRUE(r.err.size() >= c.err.size() &&
                    r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << c.text << " got: " << r.err;
        EXPECT_FALSE(lock_left());
        EXPECT_FALSE(sb.exists("qordep.log")) << c.text;
    }
    // The file includes itself, so reading it would never end. The program has to stop by itself
    // with exit 1, and this message goes to standard output, not to standard error as in the rows
    // above.
    sb.write_config("$include qordep.cfg\n");
    RunResult r = run({"-C"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\n\aStack overflow\n"), string::npos);
}

TEST_F(Startup, SignalsTakeTheAbortPath) {
    for (string sig : {"INT", "TERM", "HUP"}) {
        ::unlink(sb.path("qordep.log").c_str());
        // The signal is sent from inside the script to $$, the program's own process, so it
        // arrives while a script is running.
        sb.write_script("t.pl", "sub t { kill '" + sig + "', $$; Log(0, 'after signal'); }\n"
                                "sub qordep_exit { print \"exit sub ran\\n\"; }\n");
        RunResult r = run({"-C", "t"});
        EXPECT_EQ(r.exit_code, 1) << sig;
        vector<string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, "program aborted "), 1) << sig << dump();
        // The Runtime line and the missing lock file show that the closing steps are also done
        // when a signal ends the run.
        EXPECT_EQ(count_containing(log, "Runtime: "), 1) << dump();
        EXPECT_FALSE(lock_left()) << sig;
    }
}

TEST_F(Startup, TimeZoneRules) {
    sb.write_script("t.pl", "sub t { }\n");
    // XYZ has no offset and names no zone file, so it is replaced. CET and Europe/Berlin have no
    // offset either but are names in the time zone database, and are kept; Not/AZone has the form
    // of such a name but is not one.
    struct Case {
        const char* tz;  // nullptr: unset
        bool replaced;
    } cases[] = {{nullptr, false}, {"EST5EDT", false}, {"MSK-3DST", false}, {"CET", false}, {"XYZ", true},
                 {":UTC", false}, {"Europe/Berlin", false}, {"Not/AZone", true}};
    for (const auto& c : cases) {
        // An unset variable is not the same as an empty one, so the null row removes TZ instead of
        // setting it to "".
        if (c.tz) sb.set_env("TZ", c.tz); else sb.unset_env("TZ");
        ::unlink(sb.path("qordep.log").c_str());
        RunResult r = run({"-C", "t"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(count_equal(sb.log_lines(),
                              "TZ not set or of incorrect format, setting `TZ=MSK-3DST'"),
                  c.replaced ? 1 : 0)
            << (c.tz ? c.tz : "unset") << dump();
    }
}

TEST_F(Startup, TheZoneFileSetForAnUnsetTzIsNoEnvironmentValueForMacros) {
    // Without a TZ of the user's, %TZ% is the built-in macro: the offset.
    sb.write_script("t.pl", "sub t { Log(0, 'zone ' . ExpandMacro('[%TZ%]')); }\n");
    // Each line is a prefix. For the unset case it ends at the sign, since the offset depends on
    // the zone of the machine that runs the test.
    struct Case {
        const char* tz;  // nullptr: unset
        const char* line;
    } cases[] = {{nullptr, "zone [+"},
                 {":/etc/localtime", "zone [:/etc/localtime]"},
                 {"Europe/Berlin", "zone [Europe/Berlin]"}};
    for (const auto& c : cases) {
        if (c.tz) sb.set_env("TZ", c.tz); else sb.unset_env("TZ");
        ::unlink(sb.path("qordep.log").c_str());
        RunResult r = run({"-C", "t"});
        EXPECT_EQ(r.exit_code, 0);
        int found = 0;
        // Zones west of Greenwich give a minus sign, so the unset case accepts "zone [-" as well
        // as its own prefix.
        for (const string& line : sb.log_lines())
            if (line.rfind(c.line, 0) == 0 || (!c.tz && line.rfind("zone [-", 0) == 0)) ++found;
        EXPECT_EQ(found, 1) << (c.tz ? c.tz : "unset") << dump();
    }
}

TEST_F(Startup, BadHomeVariableFallsBackToTheProgramDirectory) {
    sb.set_env("QORDEP", sb.root() + "/no-such-dir");
    sb.set_env("HOME", sb.root());
    // The full path given to -l keeps the log inside the sandbox although the home directory named
    // in the environment does not exist.
    RunResult r = run({"-l", sb.root() + "/x.log", "-C"});
    EXPECT_NE(r.out.find("incorrect path in QORDE variable `" + sb.root() +
                         "/no-such-dir', \nassuming the current dir\n"),
              string::npos)
        << r.out;
}

}  // namespace
}  // namespace qordep::test
