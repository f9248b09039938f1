// Selecting messages by addresses, passwords, ages and lengths: ADDRESS,
// READDRESSLIST, SYSTEM, ROUTING, ADDRESSNAME, PASSWORDADDRESS, PASSWORDNAME,
// MESSAGEAGE, PROCESSAGE, MESSAGELENGTH, NODELIST and VERSION9.
#include <ctime>
#include <string>
#include <vector>

#include "e2e/select_fixture.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

const char* const kBlocks =
    "DATA ADDRESS ours\n2:5020/1\n#END#\n"
    "DATA ADDRESS zone1\n3:*/*\n1:*/*\n#END#\n"
    "DATA ADDRESS point7\n1:23/45.7\n#END#\n"
    "DATA READDRESSLIST rl\n1:23/* 2:5020/1\n#END#\n"
    "DATA SYSTEM sys\n2:5020/1 fidonet 2\n#END#\n"
    "DATA SYSTEM sysnode\n2:5020/1.5 fidonet 2\n#END#\n"
    "DATA ROUTING rtself\n2:5020/1 1:*/*\n#END#\n"
    "DATA ROUTING rtzone2\ncrash 1:2/3 2:*/*\n#END#\n"
    "DATA ADDRESSNAME an\n1:23/45 Joe Sender\n#END#\n"
    "DATA ADDRESSNAME anpart\n1:23/* Joe\n#END#\n"
    "DATA ADDRESSNAME anmacro\n1:*/* %%WHO%%\n#END#\n"
    "DATA MACRO m\nWHO Joe Sender\n#END#\n"
    "DATA PASSWORDADDRESS pa\nSECRET 1:23/44\nHELLO 1:23/45\n#END#\n"
    "DATA PASSWORDNAME pn\nhello \"sysop\"\n#END#\n"
    "DATA PASSWORDNAME pnwrong\nnothere Sysop\n#END#\n"
    "DATA MESSAGEAGE ma1\n01\n#END#\n"
    "DATA MESSAGEAGE ma3\n3 1:*/*\n#END#\n"
    "DATA PROCESSAGE pr1\n01\n#END#\n"
    "DATA MESSAGELENGTH mlsmall\n10 1:*/*\n#END#\n"
    "DATA MESSAGELENGTH mlbig\n1m\n#END#\n"
    "DATA PATH somepath\n/tmp\n#END#\n";

string via_stamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "@%04d%02d%02d.%02d%02d%02d.UTC", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

class SelectAddress : public SelectTest {
protected:
    void SetUp() override {
        configure(kBlocks);
        const std::time_t now = std::time(nullptr);
        msg.date = fts_date(now - 2 * 86400 - 600);
        // Our own Via line, last, written three days ago.
        msg.body = "Hello there\r\x01Via 2:5020/1@fidonet " + via_stamp(now - 3 * 86400) +
                   " qordep 1.02/lnx 13-11-01\r";
        put_message(msg);
    }
    // Length of the text as read: everything between header and final zero.
    std::size_t text_length() const { return msg_bytes(msg).size() - 190 - 1; }
    StoredMsg msg;  // 1:23/45 Joe Sender -> 2:5020/1 Sysop, subject "hello"
};

TEST_F(SelectAddress, AddressRules) {
    expect_cases({
        {"SelectTo", "ours", 1},
        {"SelectFrom", "ours", 0},
        {"SelectTo", "!ours", 0},
        {"SelectTo", "OURS", 1},  // block names are case-blind
        {"SelectFrom", "zone1", 1},  // the second item holds
        {"SelectFrom", "@ADDRESS 1:23/45", 1},
        {"SelectFrom", "@address 1:23/45.7", 0},  // the omitted point is 0
        {"SelectFrom", "point7", 0},
        {"SelectFrom", "~point7", 1},  // "~": the point is ignored
        {"SelectFrom", "~@ADDRESS 1:23/45.7", 1},
        {"SelectFrom", "@ADDRESS *:*/*.*", 1},
        {"SelectFrom", "@ADDRESS 2:*/*", 0},
        {"Select", "@ADDRESS 2:5020/1", 1},  // only the destination holds
        {"Select", "@ADDRESS 3:1/1", 0},
        {"SelectFrom", "@ADDRESS 1:23/45@othernet", 1},  // the domain is never compared
        {"SelectFrom", "rl", 1},
        {"SelectTo", "rl", 0},  // the to-pattern of the pair is not used
        {"SelectTo", "sys", 1},
        {"SelectFrom", "sys", 0},
        {"SelectTo", "sysnode", 0},
        {"SelectTo", "~sysnode", 1},
        {"SelectFrom", "rtself", 1 - 1},  // always the destination, never the route itself
        {"SelectTo", "rtzone2", 1},
        {"SelectFrom", "rtzone2", 1},  // ROUTING ignores the side
        {"SelectTo", "somepath", 0},   // a type without a matcher
        {"SelectTo", "!somepath", 1},
    });
}

TEST_F(SelectAddress, NamesAndPasswords) {
    expect_cases({
        {"SelectFrom", "an", 1},
        {"SelectTo", "an", 0},
        {"SelectFrom", "anpart", 0},
        {"SelectFrom", "~anpart", 1},
        {"SelectFrom", "anmacro", 1},  // the name pattern is expanded at match time
        {"SelectFrom", "@ADDRESSNAME 1:23/45 Joe Sender", 1},
        {"SelectFrom", "@ADDRESSNAME 1:23/45 joe sender", 0},
        {"SelectFrom", "~@ADDRESSNAME 1:23/45 joe", 1},
        {"SelectFrom", "@ADDRESSNAME 1:23/46 Joe Sender", 0},
        {"SelectFrom", "~@ADDRESSNAME 1:23/45.9 Joe", 1},
        {"SelectFrom", "pa", 1},  // HELLO equals the subject hello, case ignored
        {"SelectTo", "pa", 0},
        {"SelectFrom", "@PASSWORDADDRESS hello 1:23/45", 1},
        {"SelectFrom", "@PASSWORDADDRESS \"Hello\" 1:*/*", 1},
        {"SelectFrom", "@PASSWORDADDRESS other 1:23/45", 0},
        {"SelectFrom", "~@PASSWORDADDRESS other 1:23/45", 1},
        {"SelectTo", "pn", 1},
        {"SelectFrom", "pn", 0},
        {"SelectTo", "pnwrong", 0},
        {"SelectTo", "~pnwrong", 1},
        {"SelectTo", "@PASSWORDNAME HELLO SYSOP", 1},
        {"SelectTo", "~@PASSWORDNAME x Sys", 0},  // the name is always compared whole
    });
}

TEST_F(SelectAddress, AgesAndLengths) {
    const string len = std::to_string(text_length());
    const string len_less = std::to_string(text_length() - 1);
    expect_cases({
        {"SelectFrom", "ma1", 1},
        {"SelectFrom", "ma3", 0},
        {"SelectFrom", "@MESSAGEAGE 1", 1},
        {"SelectFrom", "@MESSAGEAGE 1 2:*/*", 0},
        {"SelectFrom", "@MESSAGEAGE 1 1:*/*", 1},
        {"SelectFrom", "@MESSAGEAGE 2:20", 0},  // ten minutes to spare on a slow run
        {"SelectFrom", "@MESSAGEAGE 2:", 1},
        {"SelectFrom", "@MESSAGEAGE :60", 1},
        // An age longer than the time since 1970 makes nothing older.
        {"SelectFrom", "@MESSAGEAGE 24000", 0},
        {"SelectFrom", "!@MESSAGEAGE 24000", 1},
        {"SelectFrom", "pr1", 1},
        {"SelectFrom", "@PROCESSAGE 2", 1},
        {"SelectFrom", "@PROCESSAGE 4", 0},
        {"SelectFrom", "@MESSAGELENGTH " + len_less, 1},
        {"SelectFrom", "@MESSAGELENGTH " + len, 0},
        {"SelectFrom", "~@MESSAGELENGTH " + len, 1},
        {"SelectFrom", "~@MESSAGELENGTH " + len + " 2:*/*", 0},
        {"SelectFrom", "mlsmall", 1},
        {"SelectTo", "mlsmall", 0},
        {"SelectFrom", "mlbig", 0},
    });
}

TEST_F(SelectAddress, ProcessAgeNeedsOurViaLineLast) {
    msg.body = "No via here\r";
    put_message(msg);
    expect_cases({
        {"SelectFrom", "@PROCESSAGE -1", 0},
        {"SelectFrom", "!@PROCESSAGE -1", 1},
        {"SelectFrom", "pr1", 0},
        {"SelectFrom", "@MESSAGEAGE -1", 1},
    });
}

TEST_F(SelectAddress, MalformedDirectDataIsFatal) {
    struct Case {
        const char* fn;
        string sel;
        string message;
    };
    const vector<Case> cases = {
        {"SelectFrom", "@ADDRESS 1:23", "incorrect address in `SelectAddr': `1:23'"},
        {"SelectFrom", "@ADDRESSNAME 1:*/* Joe",
         "select_addrname error: incorrect address in Data AddressName : `1:*/*' (Joe)"},
        {"SelectFrom", "@ADDRESSNAME 1:23/45",
         "select_addrname error: incorrect name in Data AddressName : `1:23/45'"},
        {"SelectFrom", "@PASSWORDADDRESS pw",
         "select_passaddr error: incorrect address in `SelectPasswordAddr': `'"},
        {"SelectFrom", "@MESSAGEAGE 1x",
         "select_msgage error: (direct data), incorrect age : `1x'"},
        {"SelectFrom", "@MESSAGEAGE 1234567890",
         "select_msgage error: (direct data), incorrect age : `1234567890'"},
        // Too many days for the 32-bit seconds of an age.
        {"SelectFrom", "@MESSAGEAGE 99999",
         "select_msgage error: (direct data), incorrect age : `99999'"},
        {"SelectFrom", "@MESSAGEAGE 1 1:x/1",
         "select_msgage error: (direct data) incorrect address : `1:x/1'"},
        {"SelectFrom", "@PROCESSAGE x",
         "select_prage error: (direct data), incorrect age : `x'"},
        {"SelectFrom", "@PROCESSAGE 1 1:x/1",
         "select_prage error: (direct data) incorrect address : `1:x/1'"},
        {"SelectTo", "@MESSAGELENGTH 2k", "select_msglen error: incorrect length: 2k"},
        {"SelectTo", "@MESSAGELENGTH 20 1:2", "select_msglen error: incorrect address: `1:2'"},
    };
    for (const Case& c : cases) expect_fatal(c.fn, c.sel, c.message);
}

TEST_F(SelectAddress, NodelistPatternsOutsideTheZoneNeedNoLookUp) {
    // The zone test comes first: a "#" pattern of another zone is plain 0.
    expect_cases({{"SelectFrom", "@ADDRESS 3:#/*", 0}, {"SelectFrom", "!@ADDRESS 2:23/45.#", 1}});
}

TEST_F(SelectAddress, NodelistPatternsWithoutNodelistsHoldForNoAddress) {
    // No NODELIST or VERSION9 block lists anything.
    expect_cases({{"SelectFrom", "@ADDRESS 1:23/45.#", 0},
                  {"SelectFrom", "@ADDRESS 1:#/*", 0},
                  {"SelectFrom", "@ADDRESS *:23/#", 0},
                  {"SelectFrom", "!@ADDRESS *:23/#", 1}});
}

}  // namespace
}  // namespace qordep::test
