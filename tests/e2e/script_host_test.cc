// The script host and the frame of the script functions, seen from outside:
// scripts run by the real binary, their stderr in the log, failures, exit,
// fatal errors of script functions and the Log function.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Each test writes its scripts into a fresh sandbox, runs the binary with the script names as
// arguments and judges by exit code, captured output and log. Exit code 0 means that all scripts
// succeeded, 2 that one failed, and 1 that the run was aborted.
class ScriptHost : public ::testing::Test {
protected:
    void SetUp() override { sb.write_config(minimal_config()); }

    RunResult run(const vector<string>& args) {
        return sb.run(args);
    }
    vector<string> lines() const { return sb.log_lines(); }
    string dump() const { return "log:\n" + sb.log(); }
    // The lock file must be gone after a run however it ended, so tests of failing and aborted
    // runs ask for it too.
    bool lock_left() const { return sb.exists(sb.work() + "qordep.bsy"); }

    Sandbox sb;
};

TEST_F(ScriptHost, WarningsGoToTheLogAndQordepExitRunsBeforeTheNextScript) {
    // The warning text ends in a newline, which keeps Perl from adding the file and line, so the
    // log line can be compared whole.
    sb.write_script("first.pl",
                    "sub first { warn \"careful now\\n\"; print \"first ran\\n\"; return 1; }\n"
                    "sub qordep_exit { print \"first exit\\n\"; }\n");
    sb.write_script("second.pl", "sub second { print \"second ran\\n\"; }\n");
    RunResult r = run({"first", "second"});
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "PERL: careful now"), 1) << dump();
    // All three texts go to standard output, so their offsets in the captured text give the order
    // in which the subs ran.
    const auto a = r.out.find("first ran"), b = r.out.find("first exit"), c = r.out.find("second ran");
    ASSERT_NE(a, string::npos) << r.out;
    ASSERT_NE(b, string::npos) << r.out;
    ASSERT_NE(c, string::npos) << r.out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(r.out.find("script execution failed"), string::npos) << r.out;
    EXPECT_FALSE(lock_left());
}

// A script is compiled, and then the sub with its name and qordep_exit are called; its main
// program is never run. Assignments at file level therefore have no effect, and a script has to
// set its variables in BEGIN or in a sub.
TEST_F(ScriptHost, OnlyCompileTimeCodeAndTheTwoSubsRun) {
    sb.write_script("t.pl",
                    "BEGIN { Log(0, 'begin ran'); }\n"
                    "Log(0, 'top level ran');\n"
                    "INIT { Log(0, 'init ran'); }\n"
                    "END { print \"end ran\\n\"; }\n"
                    "sub t { Log(0, 'sub ran'); }\n");
    RunResult r = run({"t"});
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "begin ran"), 1) << dump();
    EXPECT_EQ(count_equal(log, "sub ran"), 1) << dump();
    EXPECT_EQ(count_equal(log, "top level ran"), 0) << dump();
    EXPECT_EQ(count_equal(log, "init ran"), 0) << dump();
    EXPECT_EQ(r.out.find("end ran"), string::npos) << r.out;
}

// The script logs the number of its arguments and the arguments themselves, so an empty word that
// got through would change both parts of the line.
TEST_F(ScriptHost, ArgumentListDropsEmptyWords) {
    sb.write_script("args.pl", "sub args { Log(0, scalar(@_) . ':' . join('|', @_)); }\n");
    struct Case {
        vector<string> cmd;
        vector<string> expected;  // one log line per run of the script
    };
    // The list is split at commas and empty pieces are dropped, but blanks are kept: ' x , y'
    // gives ' x ' and ' y', which join to '2: x | y'. A list of commas alone leaves no argument.
    const vector<Case> cases = {
        {{"-1", "a,,b,", "args"}, {"2:a|b"}},
        {{"args"}, {"0:"}},
        {{"-1", ",,,", "args"}, {"0:"}},
        {{"-1", " x , y", "args"}, {"2: x | y"}},
        // The second name gets the -2 list, the first none.
        {{"-2", "p,q", "args", "args"}, {"0:", "2:p|q"}},
    };
    for (const Case& c : cases) {
        sb.write_file("qordep.log", "");
        RunResult r = run(c.cmd);
        EXPECT_EQ(r.exit_code, 0);
        vector<string> got;
        for (const string& l : lines())
            if (!l.empty() && l.find(':') != string::npos && l.find("Executing") == string::npos &&
                l.find("Runtime") == string::npos && l.find("--------") == string::npos)
                got.push_back(l);
        EXPECT_EQ(got, c.expected) << c.cmd[0] << "\n" << dump();
    }
}

TEST_F(ScriptHost, StderrIsLoggedInPiecesOfAtMost255Characters) {
    // Four cases in one script: a line of 600 characters, a CR before the newline, which is
    // dropped, a CR inside a line, which is kept, and a last piece without newline, which must
    // still be logged when the script is over.
    sb.write_script("long.pl",
                    "sub long { print STDERR 'x' x 600, \"\\n\"; print STDERR \"crlf\\r\\n\";"
                    " print STDERR \"a\\rb\\n\"; print STDERR 'tail without newline'; }\n");
    RunResult r = run({"long"});
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    const int first = index_of(log, "PERL: " + string(255, 'x'));
    ASSERT_GE(first, 0) << dump();
    // The pieces must follow each other directly: 255 + 255 + 90 = 600.
    EXPECT_EQ(log[std::size_t(first) + 1], "PERL: " + string(255, 'x'));
    EXPECT_EQ(log[std::size_t(first) + 2], "PERL: " + string(90, 'x'));
    EXPECT_EQ(count_equal(log, "PERL: crlf"), 1) << dump();
    EXPECT_EQ(count_equal(log, "PERL: a\rb"), 1) << dump();
    EXPECT_EQ(count_equal(log, "PERL: tail without newline"), 1) << dump();
    EXPECT_EQ(r.err.find("xxxx"), string::npos) << "stderr must go to the log only";
}

// The shell started by system() knows nothing of Perl's file handles and writes to descriptor 2,
// so the capture has to work on the descriptor itself.
TEST_F(ScriptHost, ErrorOutputOfChildrenIsLoggedToo) {
    sb.write_script("kid.pl", "sub kid { system('echo child-err 1>&2'); }\n");
    RunResult r = run({"kid"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_equal(lines(), "PERL: child-err"), 1) << dump();
}

// After one failure the later scripts are still named in the log and reported as failed, but they
// are not even compiled. The exit sub of the failed script is put off to the end of the run, when
// the log is closed already, so it leaves its trace in a file.
TEST_F(ScriptHost, DyingSubRefusesLaterScriptsAndItsExitSubRunsOnceAtTheEnd) {
    sb.write_script("bad.pl",
                    "sub bad { print \"before death\\n\"; die \"boom\\n\"; }\n"
                    "sub qordep_exit { open(my $f, '>>', $ENV{QORDEP} . 'exits'); print $f \"bad\\n\";"
                    " close $f; Log(0, 'exit logged'); }\n");
    sb.write_script("later.pl",
                    "BEGIN { Log(0, 'later compiled'); }\nsub later { Log(0, 'later ran'); }\n");
    RunResult r = run({"bad", "later", "later"});
    EXPECT_EQ(r.exit_code, 2);  // a failed script is reported
    vector<string> log = lines();
    const int at = index_of(log, "Perl filter eval error: boom");
    ASSERT_GE(at, 0) << dump();
    ASSERT_LT(std::size_t(at) + 1, log.size());
    // The text of die ends in a newline and the log adds its own, which makes an empty line after
    // the message.
    EXPECT_EQ(log[std::size_t(at) + 1], "") << "the error text keeps its own newline";
    // The BEGIN block and the sub of later.pl would both log a line with this word, so a count of
    // two also proves that neither of them ran.
    EXPECT_EQ(count_containing(log, "later"), 2) << dump();  // two "Executing script" lines
    EXPECT_EQ(count_equal(log, "exit logged"), 0) << "the exit sub runs after logging ended";
    // The sub appends to the file, so a second call would show as a second line.
    EXPECT_EQ(sb.read_file("exits"), "bad\n");
    const string failed_bad = "script execution failed: `" + sb.home() + "bad.pl'\n";
    const string failed_later = "script execution failed: `" + sb.home() + "later.pl'\n";
    const auto p = r.out.find("before death");
    const auto q = r.out.find(failed_bad);
    ASSERT_NE(p, string::npos) << r.out;
    ASSERT_NE(q, string::npos) << r.out;
    EXPECT_LT(p, q) << "the script's own output comes first";
    const auto s1 = r.out.find(failed_later);
    ASSERT_NE(s1, string::npos) << r.out;
    // The script was named twice and must be reported twice, hence the second search behind the
    // first hit.
    EXPECT_NE(r.out.find(failed_later, s1 + 1), string::npos) << r.out;
    EXPECT_FALSE(lock_left());
}

// Calling a sub that does not exist is a runtime error of Perl, so it is logged and reported in
// the same way as a die in the script.
TEST_F(ScriptHost, MissingSubIsAFailedScript) {
    sb.write_script("nosub.pl", "sub other { }\n");
    RunResult r = run({"nosub"});
    EXPECT_EQ(r.exit_code, 2);  // a failed script is reported
    EXPECT_EQ(count_equal(lines(), "Perl filter eval error: Undefined subroutine &main::nosub called."),
              1)
        << dump();
    EXPECT_NE(r.out.find("script execution failed: `" + sb.home() + "nosub.pl'"), string::npos);
}

TEST_F(ScriptHost, SyntaxErrorDisablesScriptsWithoutAnExitSub) {
    // The exit sub stands before the syntax error, so Perl has already seen it when compiling
    // fails. It must not be called all the same.
    sb.write_script("broken.pl",
                    "sub qordep_exit { print \"broken exit\\n\"; }\nsub broken { if ( }\n");
    sb.write_script("fine.pl", "sub fine { Log(0, 'fine ran'); }\n");
    RunResult r = run({"broken", "fine"});
    EXPECT_EQ(r.exit_code, 2);  // a failed script is reported
    vector<string> log = lines();
    // Perl may report more than one error for the same place, so at least one line is asked for
    // and not exactly one.
    EXPECT_GE(count_containing(log, "PERL: syntax error at " + sb.home() + "broken.pl"), 1)
        << dump();
    const int cant = index_of(log, "Can't parse " + sb.home() + "broken.pl, perl filtering disabled");
    ASSERT_GE(cant, 0) << dump();
    EXPECT_EQ(count_equal(log, "fine ran"), 0);
    EXPECT_EQ(r.out.find("broken exit"), string::npos) << r.out;
    EXPECT_NE(r.out.find("script execution failed: `" + sb.home() + "fine.pl'"), string::npos);
}

// Package variables live as long as their interpreter. The first script sets two of them, one
// declared and one by its full name, and the second would find them if the interpreter were used
// again.
TEST_F(ScriptHost, EachScriptGetsAFreshInterpreter) {
    sb.write_script("one.pl", "our $shared; sub one { $shared = 5; $main::other = 7; }\n");
    sb.write_script("two.pl",
                    "sub two { Log(0, defined($main::shared) || defined($main::other)"
                    " ? 'leaked' : 'fresh'); }\n");
    RunResult r = run({"one", "two"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_equal(lines(), "fresh"), 1) << dump();
}

// Perl reads the first line of a script and starts the program named there if it does not mention
// perl. That would replace the whole process with a shell and lose the run.
TEST_F(ScriptHost, FirstLineNamingAShellDoesNotReplaceTheProcess) {
    sb.write_script("sh.pl", "#!/bin/sh\nsub sh { Log(0, 'perl ran'); }\n");
    RunResult r = run({"sh"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_equal(lines(), "perl ran"), 1) << dump() << r.err;
}

TEST_F(ScriptHost, ExitZeroEndsTheScriptNormally) {
    // The output has no newline at its end, so it is still in a buffer when exit is called and has
    // to be flushed on the way out.
    sb.write_script("quit.pl",
                    "sub quit { print \"buffered\"; exit 0; Log(0, 'not reached'); }\n"
                    "sub qordep_exit { Log(0, 'quit exit'); }\n");
    sb.write_script("next.pl", "sub next { Log(0, 'next ran'); }\n");
    RunResult r = run({"quit", "next"});
    // exit ends the script but not the program: the exit sub and the next script run, and the
    // clean-up with its Runtime line comes once.
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "not reached"), 0);
    EXPECT_EQ(count_equal(log, "quit exit"), 1) << dump();
    EXPECT_EQ(count_equal(log, "next ran"), 1) << dump();
    EXPECT_NE(r.out.find("buffered"), string::npos) << "the script's output is not lost";
    EXPECT_EQ(r.out.find("script execution failed"), string::npos) << r.out;
    EXPECT_EQ(count_containing(log, "Runtime:"), 1);
}

// A status other than 0 counts like a die: the script is reported, later scripts are refused and
// the exit sub still runs. The program ends with its own code 2, not with the 3 of the script.
TEST_F(ScriptHost, ExitWithOtherStatusFailsTheScriptButNotTheRun) {
    sb.write_script("three.pl",
                    "sub three { exit 3; }\n"
                    "sub qordep_exit { open(my $f, '>>', $ENV{QORDEP} . 'exits'); print $f \"three\\n\"; }\n");
    sb.write_script("next.pl", "sub next { Log(0, 'next ran'); }\n");
    RunResult r = run({"three", "next"});
    EXPECT_EQ(r.exit_code, 2);  // a failed script is reported
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "next ran"), 0) << dump();
    EXPECT_NE(r.out.find("script execution failed: `" + sb.home() + "three.pl'"), string::npos);
    EXPECT_NE(r.out.find("script execution failed: `" + sb.home() + "next.pl'"), string::npos);
    EXPECT_EQ(count_containing(log, "Runtime:"), 1) << "the clean-up ran";
    EXPECT_EQ(sb.read_file("exits"), "three\n");
    EXPECT_FALSE(lock_left());
}

TEST_F(ScriptHost, CopiesOfStderrHeldByTheScriptOrItsChildrenDoNotHangTheRun) {
    // The script keeps a copy of its standard error, and leaves a child
    // behind that holds it until this test releases the child (through a
    // fifo) after the run: the run can only end while that copy is held.
    // Should the run wait for it after all, the child gives up on its own
    // much later and records that it ended first.
    const string release = sb.path("release"), ended = sb.path("ended");
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // The child blocks on the fifo until somebody opens it for writing, or for 600 seconds at
    // most, and then creates the file ended. That file tells whether the child was through before
    // the run was.
    sb.write_file("hold.sh", "timeout 600 sh -c 'read x < \"$1\"' sh \"$1\"\necho ended > \"$2\"\n");
    // The variable is a package variable, so the copy of stderr stays open after the sub has
    // returned. The child's standard output goes to /dev/null, which leaves standard error as the
    // stream it holds on to.
    sb.write_script("dup.pl",
                    "sub dup { open(our $SAVE, '>&STDERR') or die; print $SAVE \"via dup\\n\";"
                    " system(\"sh '" + sb.path("hold.sh") + "' '" + release + "' '" + ended +
                        "' >/dev/null &\"); }\n");
    sb.write_script("after.pl", "sub after { print STDERR \"after line\\n\"; }\n");
    RunResult r = sb.run({"dup", "after"});
    // This has to be looked up before the child is released below, as the file appears in any case
    // after that.
    const bool child_ended_first = sb.exists("ended");
    // The test must stop here if the child is gone: nobody would read from the fifo any more, and
    // the open below would block for good.
    ASSERT_FALSE(child_ended_first) << "the run waited for the child that held its stderr";
    // Release the child (opening the fifo waits for it to listen) and wait
    // for it to record its end.
    const int fd = ::open(release.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    while (!sb.exists("ended")) ::usleep(10000);
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "PERL: via dup"), 1) << dump();
    EXPECT_EQ(count_equal(log, "PERL: after line"), 1) << dump();
}

// The script finds the pipe in /proc/self/fd. It skips the pipe behind descriptor 2 and sorts the
// others by access mode, the low two bits of the octal flags: 0 is a read end, 1 a write end.
// Flags of 0100001, for instance, give 1. The pipe with both entries is the one wanted, and its
// write end is closed.
TEST_F(ScriptHost, AScriptThatBreaksTheReadersStopPipeDoesNotHangOrLoseLines) {
    // The host wakes its stderr reader through a pipe of its own: the only
    // pipe, other than standard error's, with both ends open in the process.
    // A script may close any descriptor, and a child forked without exec
    // keeps copies of all of them.
    sb.write_script("brk.pl", R"(use POSIX ();
sub stop_pipe_write_end {
    my $err = readlink('/proc/self/fd/2');
    my %ends;
    opendir(my $d, '/proc/self/fd') or die;
    for my $fd (grep { /^\d+$/ } readdir($d)) {
        my $l = readlink("/proc/self/fd/$fd");
        next unless defined $l && $l =~ /^pipe:/ && $l ne $err;
        open(my $i, '<', "/proc/self/fdinfo/$fd") or next;
        my ($flags) = join('', <$i>) =~ /flags:\s*([0-7]+)/;
        $ends{$l}[oct($flags) & 3] = $fd;
    }
    for my $p (values %ends) { return $p->[1] if defined $p->[0] && defined $p->[1]; }
    die "no stop pipe\n";
}
sub brk {
    my $w = stop_pipe_write_end();
    if ($_[0] eq 'fork') {
        # The child lives until this interpreter is destroyed.
        pipe(my $r, our $W) or die;
        my $pid = fork();
        die "fork: $!" unless defined $pid;
        if ($pid == 0) { close $W; my $x = <$r>; POSIX::_exit(0); }
        close $r;
    }
    POSIX::close($w) or die "close: $!";
    print STDERR "after close\n";
}
)");
    // The second script shows that standard error is still captured after the first one has broken
    // the pipe.
    sb.write_script("later.pl", "sub later { print STDERR \"next script\\n\"; }\n");
    // With 'close' the last write end disappears, so the read end reports the end of the pipe
    // while the script is still running. With 'fork' a child keeps a copy, so closing it in the
    // parent has no such effect. The log is removed in each round, so the counts belong to one
    // run.
    for (string how : {"close", "fork"}) {
        ::unlink(sb.path("qordep.log").c_str());
        RunResult r = run({"-1", how, "brk", "later"});
        EXPECT_EQ(r.exit_code, 0) << how << "\n" << r.out << r.err << dump();
        vector<string> log = lines();
        EXPECT_EQ(count_equal(log, "PERL: after close"), 1) << how << "\n" << dump();
        EXPECT_EQ(count_equal(log, "PERL: next script"), 1) << how << "\n" << dump();
    }
}

// These modules have a compiled part that must be loaded into the embedded interpreter; a failing
// use would already stop the script while it is compiled.
TEST_F(ScriptHost, StandardExtensionModulesLoad) {
    sb.write_script("mods.pl",
                    "use DB_File; use Fcntl; use POSIX (); use SDBM_File; use IO::File;\n"
                    "sub mods {\n"
                    "  my %h; tie(%h, 'DB_File', $ENV{QORDEP} . 'test.db', O_RDWR|O_CREAT, 0644, $DB_HASH)"
                    " or die \"tie: $!\";\n"
                    "  $h{key} = 'value'; untie %h;\n"
                    "  my %s; tie(%s, 'SDBM_File', $ENV{QORDEP} . 'sdbm', O_RDWR|O_CREAT, 0644) or die;\n"
                    "  $s{k} = 'v'; untie %s;\n"
                    "  my $f = IO::File->new($ENV{QORDEP} . 'io.txt', 'w') or die; print $f 'io'; $f->close;\n"
                    "  Log(0, 'modules ' . POSIX::floor(2.5) . ' ' . POSIX::strftime('%b', 0, 0, 0, 1, 2, 100));\n"
                    "}\n");
    RunResult r = run({"mods"});
    EXPECT_EQ(r.exit_code, 0);
    // floor(2.5) is 2. The arguments of strftime count months from 0 and years from 1900, so 1, 2,
    // 100 is 1 March 2000.
    EXPECT_EQ(count_equal(lines(), "modules 2 Mar"), 1) << dump();
    EXPECT_TRUE(sb.exists("test.db"));
    EXPECT_EQ(sb.read_file("io.txt"), "io");
}

TEST_F(ScriptHost, StrftimeInScriptsUsesEnglishNamesWhateverTheEnvironment) {
    // LC_ALL overrides the other locale variables, and LANG applies where nothing else is set, so
    // both ways of asking for German names are covered.
    sb.set_env("LC_ALL", "de_DE.UTF-8");
    sb.set_env("LANG", "de_DE.UTF-8");
    sb.write_script("tm.pl",
                    "use POSIX (); sub tm { Log(0, POSIX::strftime('%a %b', 0, 0, 0, 1, 2, 100)); }\n");
    RunResult r = run({"tm"});
    EXPECT_EQ(r.exit_code, 0);
    // 1 March 2000 was a Wednesday.
    EXPECT_EQ(count_equal(lines(), "Wed Mar"), 1) << dump();
}

TEST_F(ScriptHost, LogWritesFinishedTextAtTheGivenLevel) {
    // This replaces the configuration from SetUp. Levels up to 2 are logged, and LOGINCLUDE lets a
    // line with the given text through whatever its level.
    sb.write_config(minimal_config("DEBUG 2\nLOGINCLUDE pass-me\n"));
    // The level is converted as Perl converts text to a number: '' is 0, '1abc' is 1 and ' 3' is
    // 3, so the last one is dropped at DEBUG 2. The text is taken as it is, with percent signs
    // untouched, but it ends at a NUL.
    sb.write_script("lg.pl",
                    "use warnings;\n"
                    "sub lg { Log(0, 'level zero %s %d'); Log(2, 'level two'); Log(3, 'level three');\n"
                    " Log(4, 'level four pass-me'); Log('', 'empty level'); Log('1abc', 'prefix level');\n"
                    " Log(' 3', 'blank three'); Log(6, 'loud line pass-me'); Log(0, undef);\n"
                    " Log(0, \"nul\\0cut\"); }\n");
    RunResult r = run({"lg"});
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "level zero %s %d"), 1) << dump();
    EXPECT_EQ(count_equal(log, "level two"), 1);
    EXPECT_EQ(count_equal(log, "level three"), 0);
    EXPECT_EQ(count_equal(log, "blank three"), 0);
    EXPECT_EQ(count_equal(log, "level four pass-me"), 1);
    EXPECT_EQ(count_equal(log, "empty level"), 1);
    EXPECT_EQ(count_equal(log, "prefix level"), 1);
    // A line of level 6 is also shown on standard error. It must reach the real one, not the
    // captured one, or it would come back into the log with the PERL prefix.
    EXPECT_EQ(count_equal(log, "loud line pass-me"), 1) << "logged once, not again as PERL:";
    EXPECT_EQ(count_containing(log, "PERL:"), 0) << "undef gives no warning\n" << dump();
    EXPECT_EQ(count_equal(log, "nul"), 1);
    EXPECT_NE(r.err.find("  loud line pass-me\n"), string::npos) << r.err;
}

TEST_F(ScriptHost, LogTakesBytesAndLeavesTheCallersValueAlone) {
    // The upgrade changes how Perl stores the string, not its characters: e9 is then kept as the
    // two bytes c3 a9. The log must still get the single byte, and the script's variable must stay
    // upgraded.
    sb.write_script("u.pl",
                    "sub u { my $s = \"caf\\x{e9}\"; utf8::upgrade($s); Log(0, $s);\n"
                    " Log(0, utf8::is_utf8($s) ? 'still upgraded' : 'downgraded');\n"
                    " Log(0, \"smile \\x{263a}\"); }\n");
    RunResult r = run({"u"});
    EXPECT_EQ(r.exit_code, 0);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "caf\xe9"), 1) << dump();
    EXPECT_EQ(count_equal(log, "still upgraded"), 1);
    // Character 263a does not fit into one byte, so this text is logged in its UTF-8 form, e2 98
    // ba.
    EXPECT_EQ(count_equal(log, "smile \xe2\x98\xba"), 1);
}

// A wrong number of arguments ends the whole run with code 1, where a die would give 2. The eval
// around the call does not stop it, but the exit sub and the clean-up still take place.
TEST_F(ScriptHost, WrongArgumentCountIsFatalAndCannotBeTrapped) {
    struct Case {
        string call;
        int given;
    };
    for (const Case& c : vector<Case>{{"Log(1)", 1}, {"Log(1, 'a', 'b')", 3}, {"Log()", 0}}) {
        // Both files are emptied in every round; the exit sub appends, so the comparison with one
        // line below proves one call per run.
        sb.write_file("qordep.log", "");
        sb.write_file("exits", "");
        sb.write_script("fat.pl",
                        "sub fat { Log(0, 'before'); eval { " + c.call +
                            " }; Log(0, 'after eval'); }\n"
                            "sub qordep_exit { open(my $f, '>>', $ENV{QORDEP} . 'exits');"
                            " print $f \"fat\\n\"; }\n");
        sb.write_script("never.pl", "sub never { Log(0, 'never ran'); }\n");
        RunResult r = run({"fat", "never"});
        EXPECT_EQ(r.exit_code, 1) << c.call;
        vector<string> log = lines();
        // The bell character after the prefix is part of the logged text, and the second number is
        // the count of arguments given.
        const string msg =
            "PERL: \aperl_Log() argument count (need 2, exist " + std::to_string(c.given) + ")";
        const int m = index_of(log, msg);
        const int a = index_of(log, "program aborted ");
        ASSERT_GE(m, 0) << c.call << "\n" << dump();
        ASSERT_GE(a, 0) << dump();
        EXPECT_LT(m, a);
        EXPECT_EQ(count_equal(log, "before"), 1);
        EXPECT_EQ(count_equal(log, "after eval"), 0) << dump();
        EXPECT_EQ(count_equal(log, "never ran"), 0);
        EXPECT_EQ(count_containing(log, "Runtime:"), 1);
        EXPECT_EQ(sb.read_file("exits"), "fat\n");
        EXPECT_FALSE(lock_left());
    }
}

// Here the error comes from a BEGIN block, before the script is fully compiled. It must take the
// way of a fatal error and not that of a syntax error, so no "Can't parse" line may appear.
TEST_F(ScriptHost, FatalErrorWhileCompilingAborts) {
    sb.write_script("early.pl", "BEGIN { Log(2); }\nsub early { Log(0, 'early ran'); }\n");
    RunResult r = run({"early"});
    EXPECT_EQ(r.exit_code, 1);
    vector<string> log = lines();
    EXPECT_GE(index_of(log, "PERL: \aperl_Log() argument count (need 2, exist 1)"), 0) << dump();
    EXPECT_GE(index_of(log, "program aborted "), 0);
    EXPECT_EQ(count_containing(log, "Can't parse"), 0);
    EXPECT_FALSE(lock_left());
}

TEST_F(ScriptHost, ScriptSignalHandlersDoNotOutliveTheScript) {
    sb.write_script("ign.pl", "sub ign { $SIG{INT} = 'IGNORE'; $SIG{TERM} = sub { }; }\n");
    // The script sends the signal to its own process. If the IGNORE set by the first script were
    // still in force, the kill would do nothing and the Log call after it would run.
    sb.write_script("hit.pl", "sub hit { kill 'INT', $$; Log(0, 'still running'); }\n");
    RunResult r = run({"ign", "hit"});
    // The signal has to reach the program's own handling again, which aborts the run with code 1
    // and removes the lock.
    EXPECT_EQ(r.exit_code, 1);
    vector<string> log = lines();
    EXPECT_EQ(count_equal(log, "still running"), 0) << dump();
    EXPECT_GE(index_of(log, "program aborted "), 0) << dump();
    EXPECT_FALSE(lock_left());
}

}  // namespace
}  // namespace qordep::test
