// Selection strings: prefixes in any order, direct data against block names,
// the rule for a missing current message, and the fatal errors.
#include <string>
#include <vector>

#include "e2e/select_fixture.h"

namespace qordep::test {
namespace {

using std::string;

class SelectStrings : public SelectTest {
protected:
    void SetUp() override {
        // configure() puts this text after its own DEBUG 1 line. The macro WHO yields a block name
        // and SEL a whole rule with its "@", so the tests can show that macros are expanded before
        // the prefixes are read.
        configure("DEBUG 3\n"
                  "DATA NAME joe\nJoe Sender\n#END#\n"
                  "DATA PATH somepath\n/tmp\n#END#\n"
                  "DATA PKTLENGTH pl\n10 1:*/*\n#END#\n"
                  "DATA MACRO m\nWHO joe\nSEL @NAME Joe Sender\n#END#\n");
        put_message(msg);
    }
    StoredMsg msg;  // from Joe Sender, 1:23/45
};

TEST_F(SelectStrings, PrefixesInAnyOrderAndMacros) {
    // In the three strings that mix "~" and "!", "~" lets joe match Joe Sender and "!" turns that
    // 1 into 0. The block joe fits the sender but not Sysop, so SelectTo gives 0, while Select
    // accepts either side.
    expect_cases({
        {"SelectFrom", "joe", 1},
        {"SelectFrom", "  JOE\t", 1},
        {"SelectFrom", "!joe", 0},
        {"SelectFrom", "@NAME Joe Sender", 1},
        {"SelectFrom", "~!@NAME joe", 0},
        {"SelectFrom", "@~!NAME joe", 0},
        {"SelectFrom", "! ~ @ NAME joe", 0},
        {"SelectFrom", "~@NAME joe", 1},
        {"SelectFrom", "~ @NAME 'joe'", 1},
        {"SelectFrom", "%%WHO%%", 1},           // the block name from a macro
        {"SelectFrom", "%%SEL%%", 1},           // the whole rule from a macro
        {"SelectFrom", "~@NAME %%FROMNAME%%", 1},
        {"SelectTo", "joe", 0},
        {"Select", "joe", 1},
        {"SelectFrom", "somepath", 0},  // a type without a matcher
        {"SelectFrom", "!somepath", 1},
        {"SelectFrom", "@DATE *.*.*", 1},
    });
}

TEST_F(SelectStrings, WithoutACurrentMessageOnlyDatesAndFilesAreTested) {
    // The message file still lies in the area, but the false at the end keeps ReadMsg() out of the
    // script. The 0 of "@NAME Joe Sender" thus comes from the missing current message, not from a
    // name that differs.
    expect_cases({
        {"SelectFrom", "joe", 0},
        {"SelectFrom", "!joe", 0},     // no inversion
        {"SelectFrom", "!nosuch", 0},  // an unknown block is not reported yet
        {"Select", "@NAME Joe Sender", 0},
        {"SelectFrom", "@DATE *.*.*", 1},
        {"SelectFrom", "!@DAYOFWEEK Sun Mon Tue Wed Thu Fri Sat", 0},
    }, false);
    EXPECT_EQ(count_equal(sb.log_lines(), "select: no active message in memory"), 5) << sb.log();
}

TEST_F(SelectStrings, MalformedStringsAreFatalWithTheCallersName) {
    struct Case {
        const char* fn;
        string sel;
        string message;
    };
    // A prefix given twice is a syntax error; prefixes or a type with nothing after them are a
    // missing argument. A type without a matcher is fatal as direct data, though the block
    // somepath merely gives 0. The block pl is configured and is still reported as undefined.
    const std::vector<Case> cases = {
        {"SelectFrom", "!!joe", "perl_SelectFrom() syntax: `!!joe'"},
        {"SelectTo", "~!~joe", "perl_SelectTo() syntax: `~!~joe'"},
        {"Select", "@ ! @NAME x", "perl_Select() syntax: `@ ! @NAME x'"},
        {"SelectFrom", "!~", "perl_SelectFrom() argument missing: `!~'"},
        {"SelectFrom", "", "perl_SelectFrom() argument missing: `'"},
        {"SelectTo", "@NAME", "perl_SelectTo() argument missing: `@NAME'"},
        {"SelectTo", "@NOSUCHTYPE x", "perl_SelectTo() incorrect data type `NOSUCHTYPE' in string: `@NOSUCHTYPE x'"},
        {"SelectTo", "@PATH /tmp", "perl_SelectTo() no direct data select possible with this token:`PATH'"},
        {"SelectTo", "@ROUTING 1:*/*", "perl_SelectTo() no direct data select possible with this token:`ROUTING'"},
        {"Select", "nosuch", "perl_Select() block undefined : `nosuch'"},
        {"Select", "!nosuch", "perl_Select() block undefined : `nosuch'"},
        {"SelectFrom", "pl", "perl_SelectFrom() block undefined : `pl'"},
    };
    // A message is read first, because without one an unknown block such as "!nosuch" gives 0
    // instead of the error.
    for (const Case& c : cases) expect_fatal(c.fn, c.sel, c.message);
}

// expect_fatal() passes exactly one selection string, so calls with none, two or three arguments
// need scripts of their own.
TEST_F(SelectStrings, ArgumentCountsAreFatal) {
    struct Case {
        const char* call;
        const char* message;
    };
    const Case cases[] = {
        {"SelectFrom()", "PERL: perl_SelectFrom() argument count (need 1, exist 0)"},
        {"SelectTo('a', 'b')", "PERL: perl_SelectTo() argument count (need 1, exist 2)"},
        {"Select('a', 'b', 'c')", "PERL: perl_Select() argument count (need 1, exist 3)"},
    };
    for (const Case& c : cases) {
        sb.write_script("t.pl", string("sub t { ") + c.call + "; Log(1, 'went on'); }\n1;\n");
        // Emptied for each call, so that the counts below cannot include lines from the call
        // before.
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"t"});
        EXPECT_EQ(r.exit_code, 1) << c.call;
        EXPECT_EQ(count_equal(sb.log_lines(), c.message), 1) << c.call << "\n" << sb.log();
        EXPECT_EQ(count_equal(sb.log_lines(), "went on"), 0) << c.call;
    }
}

}  // namespace
}  // namespace qordep::test
