// Configuration changes, global variables and recoding from scripts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// The test framework builds a new fixture object for each test, so no configuration, script, log
// or area directory carries over from one test to the next. The sandbox member must exist before
// SetUp() writes into it, which construction guarantees.
class ConfigFunctions : public ::testing::Test {
protected:
    // DEBUG 4 is the starting log level that the DefKeyWord test relies on. A test needing areas
    // or other keywords calls write_config() again with its own text and repeats the lines it
    // still wants.
    void SetUp() override { sb.write_config(minimal_config("CHAT OFF\nDEBUG 4\n")); }
    // The body must define "sub t", because the file is t.pl and the script is run by the name t.
    // Options in extra go before that name: {"-d", "3"} gives the arguments -d 3 t.
    RunResult run_script(const string& body, const vector<string>& extra = {}) {
        sb.write_script("t.pl", body);
        vector<string> args = extra;
        args.push_back("t");
        return sb.run(args);
    }
    vector<string> log() const { return sb.log_lines(); }
    string dump() const { return "log:\n" + sb.log(); }
    Sandbox sb;
};

TEST_F(ConfigFunctions, GlobalVariablesIgnoreCaseAndOutliveTheScript) {
    sb.write_script("one.pl",
                    "sub one { SetGlobalVar('Path', 'a'); SetGlobalVar('PATH', 'b');\n"
                    "  Log(0, 'one: ' . GetGlobalVar('path'));\n"
                    "  SetGlobalVar('Gone', 'x'); UnSetGlobalVar('GONE');\n"
                    "  Log(0, 'gone: ' . (defined GetGlobalVar('gone') ? 'defined' : 'undef'));\n"
                    "  SetGlobalVar('Empty', ''); }\n");
    sb.write_script("two.pl", "sub two { }\n");
    sb.write_script("three.pl",
                    "sub three { Log(0, 'three: ' . GetGlobalVar('PATH'));\n"
                    "  Log(0, 'empty: [' . GetGlobalVar('empty') . ']'); }\n");
    // All three scripts run in one process, with an idle one between the setter and the reader.
    // The last script therefore sees b only if the variables belong to the run and not to a
    // script's interpreter state.
    RunResult r = sb.run({"one", "two", "three"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    vector<string> l = log();
    EXPECT_EQ(count_equal(l, "one: b"), 1) << dump();
    EXPECT_EQ(count_equal(l, "gone: undef"), 1) << dump();
    EXPECT_EQ(count_equal(l, "three: b"), 1) << dump();
    EXPECT_EQ(count_equal(l, "empty: []"), 1) << dump();
}

TEST_F(ConfigFunctions, DefKeyWordActsLikeAConfigurationLine) {
    // Level 5 is above the configured DEBUG 4, so 'before' is dropped. The call raises the level
    // to 5 at once, and 'after' passes. The lower-case keyword and the blanks around both
    // arguments check that they are normalised as in a configuration line.
    RunResult r = run_script(
        "sub t { Log(5, 'before'); DefKeyWord(' debug ', ' 5 '); Log(5, 'after'); }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_equal(log(), "before"), 0) << dump();
    EXPECT_EQ(count_equal(log(), "after"), 1) << dump();
}

TEST_F(ConfigFunctions, DefKeyWordErrorsAreFatal) {
    struct Case {
        string call;
        string message;
    } cases[] = {
        {"DefKeyWord('DATA', 'ADDRESS x')", "PERL: perl_DefKeyWord() unknown keyword: `DATA'"},
        {"DefKeyWord('TIMEZONE', '3')", "PERL: perl_DefKeyWord() unknown keyword: `TIMEZONE'"},
        {"DefKeyWord('nokeyword', '3')", "PERL: perl_DefKeyWord() unknown keyword: `nokeyword'"},
        {"DefKeyWord('LOGFILE', '  ')", "PERL: perl_DefKeyWord() syntax: `LOGFILE'"},
        {"DefKeyWord('CHAT', 'maybe')", "PERL: \aperl_DefKeyWord() syntax: `maybe'"},
        {"DefKeyWord('CHAT')", "PERL: perl_DefKeyWord() argument count (need 2, exist 1)"},
        {"UnSetGlobalVar()", "PERL: UnSetGlobalVar() argument count (need 1, exist 0"},
        {"RecodeIn(1)", "PERL: perl_RecodeIn argument count"},
        {"ReReadConfig(1, 2)", "PERL: perl_ReReadConfig() argument count"},
    };
    // The log is deleted before each run, otherwise lines left by an earlier case could satisfy or
    // spoil the checks of this one.
    for (const auto& c : cases) {
        ::unlink(sb.path("qordep.log").c_str());
        // The Log call after the tested one is a probe: its line may not appear, which shows that
        // the error ended the script instead of returning to it.
        RunResult r = run_script("sub t { " + c.call + "; Log(0, 'went on'); }\n");
        EXPECT_EQ(r.exit_code, 1) << c.call;
        vector<string> l = log();
        int msg = index_of(l, c.message);
        EXPECT_GE(msg, 0) << c.call << dump();
        // Order matters here: the reason has to be in the log before the abort line. With the
        // message at index 3, the abort line must be at 4 or later.
        EXPECT_GT(index_of(l, "program aborted "), msg) << dump();
        EXPECT_EQ(count_equal(l, "went on"), 0);
        // The busy file has to be gone even after a fatal error.
        EXPECT_FALSE(sb.exists(sb.work() + "qordep.bsy"));
    }
}

TEST_F(ConfigFunctions, DefDataBlockDefinesAndRedefinesBlocks) {
    // The second call reuses the tag Mine and passes undef and an empty string among its lines,
    // neither of which may make it fail. The lower-case 'macro' shows that the block type ignores
    // case.
    RunResult r = run_script(
        "sub t { DefDataBlock('ADDRESS', 'Mine', ['1:2/3']);\n"
        "  DefDataBlock('ADDRESS', 'Mine', ['1:2/4', undef, '']);\n"
        "  DefDataBlock('macro', 'x', ['SYSOP Joe']);\n"
        "  Log(0, 'defined'); }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    vector<string> l = log();
    // Exactly one reset notice is expected: for the second Mine, not for the first definition or
    // for the macro x.
    EXPECT_EQ(count_equal(l, "perl_DefDataBlock() tag Mine has already been defined, reset"), 1)
        << dump();
    EXPECT_EQ(count_equal(l, "defined"), 1) << dump();
}

TEST_F(ConfigFunctions, DefDataBlockErrorsAreFatal) {
    struct Case {
        string call;
        string message;
    } cases[] = {
        {"DefDataBlock('NOSUCH', 'x', ['a'])", "PERL: perl_DefDataBlock() unknown data type: `NOSUCH'"},
        {"DefDataBlock('ALIAS', 'x', ['a'])", "PERL: perl_DefDataBlock() unknown data type: `ALIAS'"},
        {"DefDataBlock('ADDRESS', 'x', 'notalist')", "PERL: perl_DefDataBlock() syntax: `x'"},
        {"DefDataBlock('ADDRESS', 'x')", "PERL: perl_DefDataBlock() argument count (need 3, exist 2)"},
    };
    for (const auto& c : cases) {
        ::unlink(sb.path("qordep.log").c_str());
        RunResult r = run_script("sub t { " + c.call + "; Log(0, 'went on'); }\n");
        EXPECT_EQ(r.exit_code, 1) << c.call;
        EXPECT_GE(index_of(log(), c.message), 0) << c.call << dump();
        EXPECT_EQ(count_equal(log(), "went on"), 0);
    }
    ::unlink(sb.path("qordep.log").c_str());
    // This case is outside the table because the list itself is well formed and one of its lines
    // is bad. Just the beginning of the message is checked, including the bell character \a, so
    // the wording after it is free to change.
    RunResult r = run_script("sub t { DefDataBlock('ADDRESS', 'x', ['not an address']); }\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_GE(count_containing(log(), "PERL: \aperl_DefDataBlock() "), 1) << dump();
}

TEST_F(ConfigFunctions, ReReadConfigEndsLoggingAndDropsTheGlobals) {
    // The results after the re-read go through print because logging has ended by then and Log()
    // could no longer report them. The script itself must keep running to its end.
    RunResult r = run_script(
        "sub t { SetGlobalVar('v', 'kept?'); Log(0, 'before reread');\n"
        "  ReReadConfig();\n"
        "  print 'lock:', (-e 'qordep.bsy' ? 'yes' : 'no'), \"\\n\";\n"
        "  print 'var:', (defined GetGlobalVar('v') ? 'yes' : 'no'), \"\\n\";\n"
        "  Log(0, 'after reread'); }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("lock:no\n"), string::npos) << r.out;
    EXPECT_NE(r.out.find("var:no\n"), string::npos) << r.out;
    vector<string> l = log();
    EXPECT_EQ(count_equal(l, "before reread"), 1);
    EXPECT_EQ(count_equal(l, "after reread"), 0) << dump();
    // A count of one means the log was closed by the re-read and the end of the run did not add a
    // second run-time line.
    EXPECT_EQ(count_containing(l, "Runtime: "), 1) << dump();
    EXPECT_FALSE(sb.exists(sb.work() + "qordep.bsy"));
}

TEST_F(ConfigFunctions, AnotherLogFileGetsTheRunTimeLineOfTheOneInUse) {
    // The log in use is closed with the run's figures so far; the new one
    // gets the rest and the run-time line of the clean-up.
    sb.make_dir("net");
    sb.write_config(minimal_config("CHAT OFF\nDEBUG 4\nFIDOAREA net NETMAIL\n"));
    // One message is written before the switch and one after it, so the two logs must show
    // different totals.
    RunResult r = run_script(
        "sub t { CreateMail('NETMAIL', '@2:5020/7 Joe', '-s @One');\n"
        "  DefKeyWord('LOGFILE', 'second.log'); Log(0, 'in second');\n"
        "  CreateMail('NETMAIL', '@2:5020/7 Joe', '-s @Two'); }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const string first = sb.log(), second = sb.read_file("second.log");
    EXPECT_NE(first.find("Runtime: "), string::npos) << first;
    // At the switch just One has been written, hence 1 here. The counter is not reset, so the
    // second log ends with 2, the total of the whole run, and not with 1.
    EXPECT_NE(first.find(" Seconds - Messages  Read : 0  Written : 1\n\n"), string::npos) << first;
    EXPECT_EQ(first.find("in second"), string::npos) << first;
    EXPECT_NE(second.find("in second"), string::npos) << second;
    EXPECT_NE(second.find(" Seconds - Messages  Read : 0  Written : 2\n\n"), string::npos) << second;
}

TEST_F(ConfigFunctions, ReReadConfigDropsTheCommandLineOverrides) {
    // -C silences the first configuration only: the one read anew has CHAT
    // at its default, and the scripts after the re-read are announced.
    sb.write_config(minimal_config("DEBUG 4\n"));
    sb.write_script("one.pl", "sub one { ReReadConfig(); }\n");
    sb.write_script("two.pl", "sub two { }\n");
    RunResult r = sb.run({"-C", "one", "two"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("one.pl"), string::npos) << r.out;
    // This finds the first announcement in the output. It must be an assertion that stops the
    // test, since the next check uses the position as a starting offset.
    std::size_t two = r.out.find("Executing script: ");
    ASSERT_NE(two, string::npos) << r.out;
    // The announced line must end in two.pl, whatever path precedes it. The name has 6 characters,
    // so with the line break at offset 40 it has to start at 34.
    EXPECT_EQ(r.out.find("two.pl\n", two), r.out.find('\n', two) - 6) << r.out;
}

// One 24-byte record of a time-stamp file: the tag NUL-padded to 20 bytes,
// then the stamp little-endian.
string ts_record(const string& tag, std::uint32_t stamp) {
    string r(24, '\0');
    // The replacement has the tag's own length, so the record stays 24 bytes. Tags must fit in 20
    // bytes, or the stamp would overwrite their end.
    r.replace(0, tag.size(), tag);
    // Shifting byte by byte makes the result independent of the host's byte order: 0x11223344 is
    // stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) r[20 + i] = char((stamp >> (8 * i)) & 0xff);
    return r;
}

TEST_F(ConfigFunctions, TimeStampFileListsTheMessageAreasInDefinitionOrder) {
    // *.MSG, Squish and JAM areas, from the configuration, an echo area and
    // DefKeyWord, in one list; a tag defined again keeps its first place, and
    // a stored record of an area no longer defined is dropped.
    for (const char* d : {"net", "other", "sq", "jm", "out"}) sb.make_dir(d);
    // OUT is defined here but gets no record, as a BINKAREA is not a message area. The last line
    // repeats NETMAIL in another case and with another base, which must not add a second entry.
    sb.write_config(minimal_config(
        "CHAT OFF\nFIDOAREA net NETMAIL\nSQUISHAREA sq/base SQ\nBINKAREA out OUT\n"
        "FIDOAREA other OTHER\nJAMAREA jm/base JM\nECHOAREA echo.one net 2:5020/2\n"
        "SQUISHAREA sq/again Netmail\n"));
    // JM is stored second but must come out fourth with its stamp intact, so stamps are matched by
    // tag and not by position.
    sb.write_file(sb.work() + "areas.ts", ts_record("GONE", 5) + ts_record("JM", 0x11223344));
    RunResult r = run_script(
        "sub t { DefKeyWord('JAMAREA', 'jm/later Later');\n"
        "  DefKeyWord('FIDOAREA', 'other other');\n"
        "  Scan('OTHER', 'areas.ts'); }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(sb.read_file(sb.work() + "areas.ts"),
              ts_record("NETMAIL", 0) + ts_record("SQ", 0) + ts_record("OTHER", 0) +
                  ts_record("JM", 0x11223344) + ts_record("ECHO.ONE", 0) +
                  ts_record("LATER", 0));
}

TEST_F(ConfigFunctions, ReReadConfigStartsTheTimeStampListFromTheNewAreas) {
    for (const char* d : {"net", "other"}) sb.make_dir(d);
    sb.write_config(minimal_config("CHAT OFF\nFIDOAREA net NETMAIL\nFIDOAREA other OTHER\n"));
    // B uses the directory that NETMAIL had. Its expected stamp is 0 and not 7, because a stamp
    // belongs to the tag, not to the path. The swapped order shows that the old list is discarded.
    sb.write_file("b.cfg", minimal_config("CHAT OFF\nFIDOAREA other OTHER\nFIDOAREA net B\n"));
    sb.write_file(sb.work() + "areas.ts", ts_record("NETMAIL", 7) + ts_record("OTHER", 9));
    RunResult r = run_script("sub t { ReReadConfig('b.cfg'); Scan('B', 'areas.ts'); }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(sb.read_file(sb.work() + "areas.ts"), ts_record("OTHER", 9) + ts_record("B", 0));
}

TEST_F(ConfigFunctions, RecodingWithoutAMessageDoesNothing) {
    // Having no message is harmless, unlike a wrong argument count: both calls return, each leaves
    // one log line, and the exit code stays 0.
    RunResult r = run_script("sub t { RecodeIn(); RecodeOut(); }\n", {"-d", "3"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_equal(log(), "perl_RecodeIn no active message in memory"), 1) << dump();
    EXPECT_EQ(count_equal(log(), "perl_RecodeOut no active message in memory"), 1) << dump();
}

TEST_F(ConfigFunctions, RecodeInMapsNamesSubjectAndBodyButNotKludges) {
    // 0x80..0x82 become 0xC1..0xC3; 'k' (in the kludges too) becomes 'K'.
    sb.write_file("in.tbl", "0x80 0xC1\n0x81 0xC2\n# comment line\n0x82 0xC3\n107 75\n");
    sb.write_config(minimal_config("CHAT OFF\nINTAB in.tbl\nFIDOAREA net NET\n"));
    sb.make_dir("net");
    MsgFile m;
    m.from = "Ivan \x80";
    m.to = "Petr \x81";
    // A hex escape takes in every hex digit that follows it. The k ends it here, but a letter from
    // a to f would become part of the number.
    m.subject = "privet \x82k";
    m.date = "16 Dec 26  10:00:00";
    m.dest_net = 5020;
    m.dest_node = 1;
    m.orig_net = 5020;
    m.orig_node = 2;
    m.text = "\x01MSGID: 2:5020/2 kk\rbody \x80\x81 k\rSEEN-BY: 5020/1 k\r";
    sb.write_file("net/1.msg", msg_file_bytes(m));
    // ReadMsg() has to come before RecodeIn(), which works on the message in memory.
    RunResult r = run_script(
        "sub t { Scan('NET'); ReadMsg(); RecodeIn();\n"
        "  print join('|', GetFrom(), GetTo(), GetSubject()), \"\\n\";\n"
        "  print join('|', GetRawMsg()), \"\\n\"; }\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("2:5020/2 Ivan \xC1|2:5020/1 Petr \xC2|privet \xC3K\n"), string::npos)
        << r.out;
    // The SEEN-BY line keeps its small k although it has no \x01 in front, so control lines are
    // recognised by their text too.
    EXPECT_NE(r.out.find("\x01MSGID: 2:5020/2 kk|body \xC1\xC2 K|SEEN-BY: 5020/1 k"), string::npos)
        << r.out;
}

}  // namespace
}  // namespace qordep::test
