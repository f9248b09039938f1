// CreateFile, KillFile, WriteString, ExpandMacro, rxSearch and Renumber run
// from scripts: the files they leave byte for byte, their log lines, their
// results and their fatal errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Scripts hand their results back through the file `out` in the home, and the tests compare that
// file, the log and the files left in the work directory. The sandbox belongs to the fixture, so a
// test that runs several scripts sees what the earlier ones left.
class FileFunctions : public ::testing::Test {
protected:
    void SetUp() override { config(""); }
    // May be called again inside a test to add settings before the next script runs; the tests of
    // blocks and of RXIGNORECASE do so.
    void config(const string& extra) { sb.write_config(minimal_config("DEBUG 9\n" + extra)); }
    // Runs `body` as the sub of a script; its `out` helper records values.
    RunResult run_script(const string& body) {
        // The helper opens `out` for appending, so results of several calls, and of several runs,
        // pile up in order. One call gives one line, its values joined by '|', with an undefined
        // value shown as <undef> to tell it from an empty string.
        sb.write_script("t.pl",
                        "sub out { open(my $o, '>>', $ENV{QORDEP} . 'out') or die; binmode $o;"
                        " print $o join('|', map { defined $_ ? $_ : '<undef>' } @_), \"\\n\";"
                        " close $o; }\n"
                        "sub t {\n" + body + "\n}\n");
        return sb.run({"t"});
    }
    vector<string> out() const { return split_lines(sb.read_file("out")); }
    vector<string> log() const { return sb.log_lines(); }
    string dump() const { return "log:\n" + sb.log() + "\nout:\n" + sb.read_file("out"); }
    // The binary is started in the work directory, so a bare name such as a.flg in a script means
    // this path, while plain sandbox names lie below the home.
    string work(const string& name) const { return sb.work() + name; }
    // The fatal message as the log holds it, and the abort after it.
    void expect_fatal(const RunResult& r, const string& line) {
        // Both lines are looked up by their first occurrence, so a test that runs more than one
        // script empties the log before the failing one. Otherwise an abort logged by an earlier
        // run could be found ahead of the message.
        EXPECT_EQ(r.exit_code, 1);
        vector<string> l = log();
        const int m = index_of(l, "PERL: " + line);
        EXPECT_GE(m, 0) << line << "\n" << dump();
        EXPECT_GT(index_of(l, "program aborted "), m) << dump();
    }

    Sandbox sb;
};

TEST_F(FileFunctions, CreateFileMakesEmptyFilesAndReportsEachFailure) {
    sb.write_file(work("a.flg"), "old content");
    // The second list has one good name and one in a directory that does not exist. The result is
    // 0 because one name failed, yet c.flg, which stands before it, is still created. In the first
    // list a.flg already has content and must come out empty.
    run_script("out(CreateFile('@files a.flg b.flg')); out(CreateFile('@ c.flg nodir/x.flg'));");
    EXPECT_EQ(out(), (vector<string>{"1", "0"})) << dump();
    EXPECT_TRUE(sb.exists(work("a.flg")));
    EXPECT_EQ(sb.read_file(work("a.flg")), "");
    EXPECT_TRUE(sb.exists(work("b.flg")));
    EXPECT_TRUE(sb.exists(work("c.flg")));
    vector<string> l = log();
    // Whole lines are compared, so the spelling and the double blanks in these texts are part of
    // what is tested.
    EXPECT_EQ(count_equal(l, "CreateFile: blockname or filespecs to create after all expansions: "
                             "`@files a.flg b.flg'"), 1) << dump();
    EXPECT_EQ(count_equal(l, "createfile: got filespec directly: `a.flg b.flg'"), 1);
    EXPECT_EQ(count_equal(l, "CreatelFile: file `a.flg' created OK"), 1);
    EXPECT_EQ(count_equal(l, "CreatelFile: file `b.flg' created OK"), 1);
    EXPECT_EQ(count_equal(l, "CreateFile: error creating  file `nodir/x.flg'"), 1);
}

TEST_F(FileFunctions, FilesBlocksCreateAndKillEveryNameButTheNegatedOnes) {
    sb.make_dir("flags");
    const string dir = sb.home() + "flags";
    // The block spreads its names over two lines, each with its own directory, and marks keep.flg
    // with '!'. It is defined as FLAGSET but called as flagset and FlagSet, so the lookup must
    // ignore case.
    config("DATA FILES FLAGSET\n#" + dir + " one.flg !keep.flg\n#" + dir + " two.flg\n#END#\n");
    sb.write_file("flags/keep.flg", "kept");
    // The kill runs in the same script straight after the create, so its result of 1 needs both
    // flags to have been made. The last call then looks at the negated file, which neither
    // function may touch.
    run_script("out(CreateFile('flagset')); out(KillFile('FlagSet'));"
               "out(-e \"$ENV{QORDEP}flags/keep.flg\" ? 'kept' : 'gone');");
    EXPECT_EQ(out(), (vector<string>{"1", "1", "kept"})) << dump();
    EXPECT_EQ(sb.list_dir("flags"), vector<string>{"keep.flg"});
    vector<string> l = log();
    EXPECT_EQ(count_equal(l, "CreateFile: file `" + dir + "/one.flg' created OK"), 1) << dump();
    EXPECT_EQ(count_equal(l, "CreateFile: file `" + dir + "/two.flg' created OK"), 1);
    EXPECT_EQ(count_equal(l, "kill_file: file `" + dir + "/one.flg' deleted Ok"), 1);
    EXPECT_EQ(count_equal(l, "kill_file: file `" + dir + "/two.flg' deleted Ok"), 1);
}

TEST_F(FileFunctions, KillFileReportsMissingFilesAndLeavesCaseVariantsAlone) {
    sb.write_file(work("BUSY.FLG"), "x");
    sb.write_file(work("gone.flg"), "x");
    // Only BUSY.FLG exists, so asking for busy.flg has to fail: the kill takes names literally,
    // unlike WriteString, which accepts a case variant. The file deleted before the failure stays
    // deleted although the call returns 0.
    run_script("out(KillFile('@files gone.flg busy.flg'));");
    EXPECT_EQ(out(), vector<string>{"0"}) << dump();
    EXPECT_FALSE(sb.exists(work("gone.flg")));
    EXPECT_TRUE(sb.exists(work("BUSY.FLG")));
    vector<string> l = log();
    EXPECT_EQ(count_equal(l, "kill_file: got filespec directly: `gone.flg busy.flg'"), 1) << dump();
    EXPECT_EQ(count_equal(l, "kill_file: file `gone.flg' deleted Ok"), 1);
    EXPECT_EQ(count_equal(l, "kill_file: error deleting  file `busy.flg'"), 1);
}

TEST_F(FileFunctions, FileListErrorsAreFatal) {
    struct Case {
        string call;
        string line;
    };
    // Three kinds of error are covered: a direct list with no names after the keyword, a block
    // name that is not configured, and a wrong number of arguments. The message quotes the list
    // after trimming, so '@FILES  ' is logged without its trailing blanks, and the "\a" is a real
    // bell character in the logged line.
    const vector<Case> cases = {
        {"CreateFile('@files')", "perl_Createfile() syntax: `@files'"},
        {"CreateFile('nosuch')", "create_file: no such <Data Files> : `nosuch'"},
        {"KillFile('@FILES  ')", "perl_KillFile syntax: `@FILES'"},
        {"KillFile('nosuch')", "kill_file error:  no such <Data Files> : `nosuch'"},
        {"WriteString('@files', 'x')", "perl_WriteString() syntax: `@files'"},
        {"WriteString('nosuch', 'x')", "select, no such <Data Files> : `nosuch'"},
        {"CreateFile('a', 'b')", "perl_Createfile() argument count (need 1, exist 2)"},
        {"KillFile()", "perl_KillFile argument count (need 1, exist 0)"},
        {"WriteString('a', 'b', 'c')", "\aperl_WriteString() argument count(need 1 or 2, exist 3)"},
        {"ExpandMacro()", "perl_ExpandMacro() argument count (need 1, exist 0)"},
        {"rxSearch('a')", "perl_rxSearch() argument count (need 2, exist 1)"},
    };
    for (const Case& c : cases) {
        // The sandbox is shared by the whole table, so the log is emptied to keep the messages of
        // the previous case from satisfying this one.
        sb.write_file("qordep.log", "");
        RunResult r = run_script(c.call + "; Log(0, 'went on');");
        expect_fatal(r, c.line);
        // The statement after the failing call must not run, which shows that the error ended the
        // script and was not merely logged.
        EXPECT_EQ(count_equal(log(), "went on"), 0) << c.call;
    }
}

TEST_F(FileFunctions, WriteStringAppendsLinesByteForByte) {
    sb.set_env("GREETING", "Hello");
    sb.write_file(work("out.txt"), "start\r\n");
    run_script(
        "WriteString('@files out.txt', 'Hello');"
        "WriteString('@files out.txt', '\"%GREETING% again\\\\\"');"
        // The text is stripped of blanks first.
        "WriteString('@files out.txt', ' and more');"
        "WriteString('@files out.txt');"
        "WriteString('@files out.txt', '');");
    // The quoted text loses its quotes, and the backslash at its end suppresses the line end, so
    // "Hello again" is followed directly by "and more". The call without a text and the call with
    // an empty one each add a bare CR LF, which gives the two empty lines at the end.
    EXPECT_EQ(sb.read_file(work("out.txt")),
              "start\r\nHello\r\nHello againand more\r\n\r\n\r\n")
        << dump();
}

// The file is looked up again at each call: a case variant that another
// program made, renamed or removed since the last call is what counts.
TEST_F(FileFunctions, WriteStringFindsTheCaseVariantOfTheMomentEachTime) {
    sb.make_dir(work("w"));
    sb.make_dir(work("away"));
    // The first call creates note.txt, which becomes NOTE.TXT and takes two and three before it is
    // moved away. The fourth goes to the new Note.Txt, already holding x. With that moved away
    // too, the fifth finds no variant and creates note.txt again. The sixth is appended to the
    // file brought back as nOTE.TXT.
    RunResult r = run_script(
        "sub put { WriteString('@files w/note.txt', $_[0]); }\n"
        "put('one'); rename('w/note.txt', 'w/NOTE.TXT') or die;\n"
        "put('two'); put('three'); rename('w/NOTE.TXT', 'away/first') or die;\n"
        "open(my $f, '>', 'w/Note.Txt') or die; print $f \"x\\r\\n\"; close $f;\n"
        "put('four'); rename('w/Note.Txt', 'away/Note.Txt') or die;\n"
        "put('five'); rename('w/note.txt', 'w/five') or die;\n"
        "rename('away/Note.Txt', 'w/nOTE.TXT') or die; put('six');");
    // The comparisons below mean nothing if one of the renames in the script died, so the test
    // stops here in that case.
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(sb.list_dir(work("away")), vector<string>{"first"});
    EXPECT_EQ(sb.read_file(work("away/first")), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(sb.list_dir(work("w")), (vector<string>{"five", "nOTE.TXT"}));
    EXPECT_EQ(sb.read_file(work("w/five")), "five\r\n");
    EXPECT_EQ(sb.read_file(work("w/nOTE.TXT")), "x\r\nfour\r\nsix\r\n");
}

TEST_F(FileFunctions, WriteStringWritesTheLinesOfAScriptArray) {
    sb.set_env("WHO", "World");
    // A text ending in a dot names a script array: `lines.` writes the elements of @lines and
    // `Mod::list.` those of an array in another package, one line per element with macros
    // expanded. Where no such array exists, as with `nolines.` and `.dots.`, the text itself is
    // written, dot included. The element of 300 characters must stay on one line.
    run_script(
        "@lines = ('one', 'two %WHO%', 'x' x 300, '', 'SEEN-BY: 1/1', 'after');"
        "@Mod::list = ('m1');"
        "WriteString('@files arr.txt', 'lines.');"
        "WriteString('@files arr.txt', 'Mod::list.');"
        "WriteString('@files arr.txt', 'nolines.');"
        "WriteString('@files arr.txt', '.dots.');");
    // A SEEN-BY element is a trailing kludge: the elements after it go before it.
    EXPECT_EQ(sb.read_file(work("arr.txt")),
              "one\r\ntwo World\r\n" + string(300, 'x') + "\r\n\r\nafter\r\nSEEN-BY: 1/1\r\n"
              "m1\r\nnolines.\r\n.dots.\r\n")
        << dump();
}

TEST_F(FileFunctions, WriteStringUsesTheFirstFileOfABlockAndRefusesWhatItCannotOpen) {
    sb.make_dir("logs");
    // For WriteString a block stands for a single target, its first name; CreateFile and KillFile
    // go through the names of a block instead.
    config("DATA FILES TARGET\n#" + sb.home() + "logs first.txt second.txt\n#END#\n");
    RunResult ok = run_script("WriteString('target', 'line');");
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(sb.read_file("logs/first.txt"), "line\r\n") << dump();
    EXPECT_FALSE(sb.exists("logs/second.txt"));

    sb.write_file("qordep.log", "");
    // A missing directory is not created on the way: the open fails, which is fatal here, whereas
    // CreateFile only returns 0 for the same path.
    RunResult bad = run_script("WriteString('@files nodir/x.txt', 'line');");
    expect_fatal(bad, "perl_WriteString() can`t open file `nodir/x.txt'");
    EXPECT_FALSE(sb.exists(work("nodir")));
}

TEST_F(FileFunctions, ExpandMacroExpandsTextAndBareMacroNames) {
    sb.make_dir("netmail");
    config("FIDOAREA " + sb.home() + "netmail NETMAIL\n");
    MsgFile m;
    m.from = "John Smith";
    m.to = "Sysop";
    m.subject = "subj";
    m.date = "01 Jan 24  12:00:00";
    m.dest_zone = 2, m.dest_net = 5020, m.dest_node = 1;
    m.orig_zone = 2, m.orig_net = 5020, m.orig_node = 2;
    m.text = "body\r";
    sb.write_file("netmail/1.msg", msg_file_bytes(m));
    sb.set_env("PLACE", "Moscow");
    // The message must be read first, because FROMNAME is taken from the current message. Double
    // percent signs mark a message macro and single ones an environment variable, while a text
    // that is just a macro name needs no signs. An unknown name comes back unchanged and is
    // logged, and blanks around the text are dropped.
    run_script("Scan('NETMAIL'); ReadMsg();"
               "out(ExpandMacro('FROMNAME')); out(ExpandMacro('  Hi %%FROMNAME%%  '));"
               "out(ExpandMacro('in %PLACE%')); out(ExpandMacro('NOSUCHNAME'));");
    EXPECT_EQ(out(), (vector<string>{"John Smith", "Hi John Smith", "in Moscow", "NOSUCHNAME"}))
        << dump();
    EXPECT_EQ(count_equal(log(), "macro not yet implemented: `NOSUCHNAME'"), 1) << dump();
}

TEST_F(FileFunctions, RxSearchMatchesWithAndWithoutCase) {
    // A leading '~' makes the match ignore case, so the first call finds what the second does not.
    // In the third, blanks and quotes must come off both the subject and the pattern: with the
    // closing quote left on the subject, World$ would not match at its end. The four results are
    // values of one out() call and so share one line.
    run_script("out(rxSearch('Hello World', '~^hello'), rxSearch('Hello World', '^hello'),"
               " rxSearch(' \"Hello World\" ', '\"World$\"'), rxSearch('abc', 'x|b'));");
    EXPECT_EQ(out(), vector<string>{"1|0|1|1"}) << dump();

    config("RXIGNORECASE On\n");
    // Results are appended, so the line of the first run has to go before the second is compared.
    sb.write_file("out", "");
    run_script("out(rxSearch('Hello World', '^hello'));");
    EXPECT_EQ(out(), vector<string>{"1"}) << dump();

    sb.write_file("qordep.log", "");
    RunResult r = run_script("rxSearch('abc', 'a(b'); Log(0, 'went on');");
    EXPECT_EQ(r.exit_code, 1);
    vector<string> l = log();
    // The text after the opening parenthesis gives the reason for the syntax error and is not
    // compared.
    EXPECT_EQ(count_containing(l, "PERL: \aperl_rxSearch() regular expression syntax : `a(b' ("), 1)
        << dump();
    EXPECT_EQ(count_equal(l, "went on"), 0);
}

class RenumberAreas : public FileFunctions {
protected:
    // Replaces the setup of the base fixture without calling it; config() still supplies the
    // common settings, now with two areas whose directories exist beforehand.
    void SetUp() override {
        sb.make_dir("one");
        sb.make_dir("two");
        config("FIDOAREA " + sb.home() + "one ONE\nFIDOAREA " + sb.home() + "two TWO\n");
    }
    // The subject is repeated in the text, so comparing whole files shows which message ended up
    // under which number.
    string msg(const string& subject) {
        MsgFile m;
        m.from = "a";
        m.to = "b";
        m.subject = subject;
        m.date = "01 Jan 24  12:00:00";
        m.text = "text of " + subject + "\r";
        return msg_file_bytes(m);
    }
};

TEST_F(RenumberAreas, MessagesGetConsecutiveNumbersAndNoFileIsOverwritten) {
    sb.write_file("one/3.msg", msg("three"));
    sb.write_file("one/7.msg", msg("seven"));
    sb.write_file("one/10.msg", msg("ten"));
    // 0.msg sorts first and its new name 1.msg is taken: it keeps its name.
    sb.write_file("two/0.msg", msg("zero"));
    sb.write_file("two/1.msg", msg("one"));
    // In the first area 3, 7 and 10 become 1, 2 and 3; sorting the names as text would have put 10
    // first. In the second, 0.msg uses up number 1 although it cannot be renamed, so 1.msg becomes
    // 2.msg. Area names are accepted in another case and with blanks around them.
    RunResult r = run_script("Renumber('one'); Renumber('  TWO ');");
    EXPECT_EQ(r.exit_code, 0) << dump();
    EXPECT_EQ(sb.list_dir("one"), (vector<string>{"1.msg", "2.msg", "3.msg"}));
    EXPECT_EQ(sb.read_file("one/1.msg"), msg("three"));
    EXPECT_EQ(sb.read_file("one/2.msg"), msg("seven"));
    EXPECT_EQ(sb.read_file("one/3.msg"), msg("ten"));
    EXPECT_EQ(sb.list_dir("two"), (vector<string>{"0.msg", "2.msg"}));
    EXPECT_EQ(sb.read_file("two/0.msg"), msg("zero"));
    EXPECT_EQ(sb.read_file("two/2.msg"), msg("one"));
}

TEST_F(RenumberAreas, TheSelectedAreaIsLeftAloneAndAnUnknownAreaIsFatal) {
    sb.write_file("one/5.msg", msg("five"));
    sb.write_file("two/5.msg", msg("five"));
    // Scan makes ONE the selected area. Naming it is refused with a log line but is not fatal, and
    // the call without arguments, which goes through the areas, passes over it and still renumbers
    // TWO.
    RunResult r = run_script("Scan('ONE'); Renumber('one'); Renumber();");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(sb.list_dir("one"), vector<string>{"5.msg"}) << dump();
    EXPECT_EQ(sb.list_dir("two"), vector<string>{"1.msg"}) << dump();
    EXPECT_EQ(count_equal(log(), "perl_Renumber() Can't pack open area `one'"), 1) << dump();

    sb.write_file("qordep.log", "");
    RunResult bad = run_script("Renumber('nosuch');");
    expect_fatal(bad, "perl_Renumber() unknown area `nosuch'");
}

}  // namespace
}  // namespace qordep::test

namespace qordep::test {
namespace {

TEST(RenumberBases, SquishAndJamBasesArePackedAndFailuresLogged) {
    Sandbox sb;
    sb.make_dir("sq");
    sb.make_dir("jam");
    sb.write_config(minimal_config("DEBUG 9\nCHAT OFF\nSQUISHAREA " + sb.home() + "sq/base SQ\n"
                                   "JAMAREA " + sb.home() + "jam/base JM\n"));
    // The first two calls pack empty bases and succeed. The script then removes one file of each
    // base, so the call without arguments fails on both, and "went on" shows that it returned to
    // the script. The paths are joined without a slash because QORDEP already ends in one.
    sb.write_script("t.pl", "sub t { Renumber('sq'); Renumber('JM');"
                            " unlink(\"$ENV{QORDEP}sq/base.sqd\", \"$ENV{QORDEP}jam/base.jhr\");"
                            " Renumber(); Log(0, 'went on'); }\n");
    RunResult r = sb.run({"t"});
    // A pack that failed is a failed write of mail: the run ends with 2.
    EXPECT_EQ(r.exit_code, 2);
    vector<string> log = sb.log_lines();
    const string dump = "log:\n" + sb.log();
    EXPECT_EQ(count_equal(log, "sqd file locked OK"), 1) << dump;
    EXPECT_EQ(count_equal(log, "jam_pack: nothing to do"), 1) << dump;
    // Only the packs of bases whose files are gone fail; the run goes on.
    EXPECT_EQ(count_containing(log, "perl_Renumber() error: pack failed for squish area `SQ', errno "),
              1) << dump;
    EXPECT_EQ(count_containing(log, "perl_Renumber() error: pack failed for JAM area `JM', errno: "),
              1) << dump;
    EXPECT_EQ(count_equal(log, "went on"), 1);
}

}  // namespace
}  // namespace qordep::test
