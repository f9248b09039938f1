// Selecting by attributes, dates, weekdays, files and file ages.
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "e2e/select_fixture.h"

namespace qordep::test {
namespace {

using std::string;

// Indexed by tm_wday, where 0 is Sunday, so the order must stay as it is. The names also go
// straight into the DAYOFWEEK block and the selection strings, so they must be words the program
// accepts.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

class SelectAttr : public SelectTest {
protected:
    void SetUp() override {
        sb.make_dir("flags");
        sb.make_dir("in");
        dir = sb.path("in/");
        flags = sb.path("flags/");
        sb.write_file(flags + "stop.flg", "");
        // Two files fit the mask "*.pkt", but just this one is made old. "@FILEAGE 2" on the mask
        // therefore gets its 1 from Old.PKT, found despite its upper-case extension, while new.pkt
        // alone gives 0.
        sb.write_file(dir + "Old.PKT", "x");
        sb.write_file(dir + "new.pkt", "x");
        // Ages are set after the files are written, because writing would bring the modification
        // time back to now. Three days lie between the limits of 2 and 4 days used in the FILEAGE
        // table.
        set_age(dir + "Old.PKT", 3 * 86400);
        set_age(flags + "stop.flg", 3 * 86400);
        // Lines of an ATTRIBUTE or FILES block are alternatives, while the words within a line
        // must hold together: crashlocal passes on "local !sent" although CRASH fails. USEREGEXP
        // YES stands ahead of flrx and flrxnot, whose names are regular expressions; the blocks
        // above it use plain names or masks.
        configure("FLAGDIR " + flags + "\n"
                  "DATA ATTRIBUTE crashhold\nCRASH\nHOLD\n#END#\n"
                  "DATA ATTRIBUTE crashlocal\nCRASH\nlocal !sent\n#END#\n"
                  "DATA DATE anyday\n*.*.*\n#END#\n"
                  "DATA DATE never\n1.1.90\n#END#\n"
                  "DATA DAYOFWEEK today\n" + string(kDays[now_tm().tm_wday]) + "\n#END#\n"
                  "DATA FILES fl\n#" + dir + " nothere.flg\n#" + flags + " STOP.FLG go.flg\n"
                  "#" + flags + " stop.flg !go.flg\n#END#\n"
                  "DATA FILEAGE fa\n02 #" + dir + " *.pkt\n#END#\n"
                  "DATA FILEAGE fanew\n02:1 #" + dir + " new.*\n#END#\n"
                  "USEREGEXP YES\n"
                  "DATA FILES flrx\n#" + flags + " ^st.p\\.flg$\n#END#\n"
                  "DATA FILES flrxnot\n#" + flags + " !^st.p\\.flg$\n#END#\n");
        msg.attr = 0x0101;  // PRIVATE LOCAL
        // The literal is split because a hex escape takes in all hex digits that follow, so the F
        // of FLAGS would become part of it. DIR is not among the bits of attr, so "@ATTRIBUTE DIR"
        // depends on this line.
        msg.kludges = "\x01" "FLAGS DIR\r";
        put_message(msg);
    }
    // UTC, to agree with the sandbox, since the weekday and date are compared with those the
    // binary works out for itself.
    static std::tm now_tm() {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        return tm;
    }
    static void set_age(const string& path, long seconds) {
        const std::time_t t = std::time(nullptr) - seconds;
        struct utimbuf u {t, t};
        ::utime(path.c_str(), &u);
    }
    string dir, flags;
    StoredMsg msg;
};

TEST_F(SelectAttr, Attributes) {
    expect_cases({
        {"Select", "@ATTRIBUTE LOCAL !SENT", 1},
        {"Select", "@ATTRIBUTE local private", 1},
        {"Select", "@ATTRIBUTE LOCAL SENT", 0},
        {"Select", "@ATTRIBUTE CRASH", 0},
        {"Select", "@ATTRIBUTE DIR", 1},   // a FLAGS word
        {"Select", "@ATTRIBUTE !IMM", 1},
        {"Select", "@ATTRIBUTE Intl", 1},  // a status word: the INTL kludge
        {"Select", "@ATTRIBUTE Echomail", 0},
        {"Select", "crashhold", 0},
        {"Select", "crashlocal", 1},
    });
}

// expect_fatal() does not fit here: it looks for the message behind "PERL: ", and this one is
// logged without that prefix.
TEST_F(SelectAttr, UnknownAttributeIsFatalInTheLogOnly) {
    sb.write_script("t.pl", "sub t { Scan('NETMAIL'); ReadMsg(); Select('@ATTRIBUTE PVT'); "
                            "Log(1, 'went on'); }\n1;\n");
    sb.write_file("qordep.log", "");
    RunResult r = sb.run({"t"});
    EXPECT_EQ(r.exit_code, 1);
    const auto log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "check_all_attr error: incorrect attribute : `PVT'"), 1) << sb.log();
    EXPECT_EQ(count_equal(log, "program aborted "), 1) << sb.log();
    EXPECT_EQ(count_equal(log, "went on"), 0);
}

TEST_F(SelectAttr, DatesAndWeekdaysAlsoWithoutAMessage) {
    const std::tm tm = now_tm();
    char today[48];
    // Day and month go without leading zeros and the year with two digits, so 5 March 2024 becomes
    // "5.3.24".
    std::snprintf(today, sizeof today, "%d.%d.%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    // The remainder wraps the week: on Saturday, 6 + 1 gives 0, Sunday.
    const string wday = kDays[tm.tm_wday], other = kDays[(tm.tm_wday + 1) % 7];
    // Both passes must give the same results. A date and its weekdays must hold together, but one
    // fitting weekday of the list is enough.
    for (bool read : {true, false}) {
        expect_cases({
            {"Select", "@DATE *.*.*", 1},
            {"Select", string("@DATE ") + today, 1},
            {"Select", string("@DATE ") + today + " " + other, 0},
            {"Select", string("@DATE *.*.* ") + other + " " + wday, 1},
            {"Select", "@DATE 1.1.90", 0},
            {"Select", "@DAYOFWEEK " + wday, 1},
            {"Select", "@DAYOFWEEK " + other, 0},
            {"Select", "!@DAYOFWEEK " + other, 1},
            {"Select", "anyday", 1},
            {"Select", "never", 0},
            {"Select", "today", 1},
        }, read);
    }
}

TEST_F(SelectAttr, FilesAndFileAges) {
    for (bool read : {true, false}) {
        expect_cases({
            {"Select", "@FILES " + flags + "stop.flg", 1},
            {"Select", "@FILES " + flags + "STOP.FLG", 1},  // found without regard to case
            {"Select", "@FILES !" + flags + "stop.flg", 0},
            {"Select", "@FILES #" + flags + " stop.flg !go.flg", 1},
            {"Select", "@FILES #" + flags + " stop.flg go.flg", 0},
            {"Select", "@FILES # stop.flg", 1},  // the flag directory
            {"Select", "@FILES #" + dir + "nodir stop.flg", 0},
            {"Select", "@FILEAGE 2 " + dir + "*.pkt", 1},
            {"Select", "@FILEAGE 4 " + dir + "*.pkt", 0},
            {"Select", "@FILEAGE 2 " + dir + "new.pkt", 0},
            {"Select", "@FILEAGE 2 # stop.flg", 1},
            {"Select", "@FILEAGE 2 #stop.flg", 0},  // an ordinary name here
            {"Select", "@FILEAGE 24000 " + dir + "*.pkt", 0},
            {"Select", "fa", 1},
            {"Select", "fanew", 0},
        }, read);
    }
    // run_cases() empties the log before it runs the script, so this looks at the second pass, the
    // one without a message.
    EXPECT_EQ(count_equal(sb.log_lines(), "program aborted "), 0);
}

TEST_F(SelectAttr, FilesBlocksPrintEachEntryTested) {
    // The printed rc already includes the "!": the last 1 belongs to "!go.flg", a file that does
    // not exist.
    expect_cases({{"SelectFrom", "fl", 1}});
    // First set: the missing file ends it; second: go.flg missing; third holds.
    EXPECT_NE(last.out.find("fsearch rc=0\nfsearch rc=1\nfsearch rc=0\nfsearch rc=1\nfsearch rc=1\n"),
              string::npos)
        << last.out;
    // This must follow the check of last.out, because another run overwrites last.
    expect_cases({{"SelectFrom", "flrx", 1}, {"SelectFrom", "flrxnot", 0}});
}

TEST_F(SelectAttr, MalformedDirectDataIsFatal) {
    struct Case {
        string sel, message;
    };
    const std::vector<Case> cases = {
        {"@DATE 13.11.2001", "select_date error: incorrect date: `13.11.2001'"},
        {"@DATE *.*.* Someday", "select_date error: incorrect day of week: `Someday'"},
        {"@DAYOFWEEK Mon Funday", "select_dow error: incorrect day of week: `Mon Funday'"},
        {"@FILES #" + flags, "select_files error: no filename defined"},
        {"@FILEAGE x y", "select_fage error: (direct data), incorrect age : `x'"},
        {"@FILEAGE 1234567890 y", "select_fage error: (direct data), incorrect age : `1234567890'"},
    };
    // The false leaves out ReadMsg(): these types are tested without a message, so their malformed
    // data must be fatal there too.
    for (const Case& c : cases) expect_fatal("Select", c.sel, c.message, false);
}

}  // namespace
}  // namespace qordep::test
