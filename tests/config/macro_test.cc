#include "config/macros.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/address.h"
#include "base/process.h"
#include "config/config.h"
#include "session/script_globals.h"
#include "base/names.h"
#include "base/version.h"
#include "message/attr_text.h"
#include "message/macro_values.h"
#include "message/message.h"
#include "session/macro_source.h"
#include "support/area_probe.h"
#include "support/log_capture.h"
#include "support/test_config.h"

namespace qordep {
namespace {

Addr addr(const char* text) {
    Addr a;
    EXPECT_TRUE(str_to_addr(text, a)) << text;
    return a;
}

Addr test_chooser(const Config&, const Addr& dest) {
    Addr a = addr(dest.zone == 1 ? "1:100/10" : "2:5020/99");
    a.domain = dest.zone == 1 ? "alpha" : "fidonet";
    return a;
}

void macro_line(const std::string& line) {
    std::string tag = "ANY";
    def_data_macro(cfg, tag, line, "test.cfg -- line #1,");
}

class MacroTest : public testing::Test {
protected:
    void SetUp() override {
        AreaDispatcherProbe::reset(areas_);
        cfg.macros.clear();
        globals_.clear();
        in_use_ = &source_;
        cfg.settings.main_address = addr("2:5020/1");
        for (const char* v : {"QTEST_VAR", "qtest_low", "QTEST_LONG", "X"}) unsetenv(v);
    }
    void TearDown() override { SetUp(); }
    // Our address as the run finds it, and as `test_chooser` gives it.
    void use_test_chooser() { in_use_ = &chooser_source_; }
    void use_run_aka() { in_use_ = &source_; }

    std::string inplace(std::string s) {
        expand_in_place(cfg, *in_use_, s);
        return s;
    }
    std::string text(std::string s) {
        expand_text(cfg, *in_use_, s);
        return s;
    }
    void set_global(const std::string& name, const std::string& value) {
        globals_.vars().insert(globals_.vars().begin(), GlobalVar{name, value});
    }

    DurableLedger ledger_;
    AreaDispatcher areas_{{}, ledger_};
    ScriptGlobals globals_;
    RunMacroSource source_{areas_, globals_};
    RunMacroSource chooser_source_{areas_, globals_, test_chooser};
    MacroSource* in_use_ = &source_;

    // A packet or outbound area as the macros see it: its packet addresses.
    class PacketAddrsArea final : public Area {
    public:
        explicit PacketAddrsArea(const PacketAddrs& addrs) : addrs_(addrs) {}
        ReadOutcome next(const Config&, LocalTime, const std::string&) override { return {}; }
        Result<bool> update(const Config&, const MessageState&, const CurMsgState&) override {
            return true;
        }
        bool kill(const CurMsgState&) override { return false; }
        const PacketAddrs* packet_addrs() const override { return &addrs_; }

    private:
        PacketAddrs addrs_;
    };
    // The current message stays; the area of kind `kind` reads `packet`.
    void select_packet_area(int kind, const PacketAddrs& packet) {
        AreaDispatcherProbe::select(areas_, kind, std::make_unique<PacketAddrsArea>(packet));
    }

    // An active message in a *.MSG area.
    void load_message() {
        MessageState& st = areas_.state();
        AreaDispatcherProbe::cur(areas_).area_type = AREA_MSG;
        AreaDispatcherProbe::cur(areas_).msgnum = 1;
        MsgRec& m = st.msg;
        m.orig = addr("2:5020/10");
        m.dest = addr("1:100/20.3");
        m.route_to = addr("2:5020/0");
        m.from = "Joe Sender";
        m.to = "Ann Reader";
        m.subject = "hello";
        m.date = "01 Jan 24  12:00:00";
        m.intl = "1:100/20 2:5020/10  ";
        m.reply = "2:5020/10 abcd";
        m.msgid = "2:5020/10 1234";
        m.line_count = 7;
        m.attr = ATTR_PRIVATE;
        m.flags = FLAG_DIR;
        st.old_msg = m;
        st.old_msg.subject = "old subject";
        st.old_msg.from = "Old From";
        st.old_msg.to = "Old To";
        st.old_msg.orig = addr("2:5020/11");
        st.old_msg.dest = addr("2:5020/21");
        st.old_msg.intl = "2:5020/21 2:5020/11";
        st.old_msg.line_count = 3;
        st.old_msg.length_cache = 0;
        st.text = {"abc\r", "de\r"};
    }
};

TEST_F(MacroTest, BuiltinsOfTheCurrentMessageInBothEngines) {
    load_message();
    use_test_chooser();
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"Re: %%SUBJECT%%", "Re: hello"},
        {"Re: %%subject%%", "Re: hello"},
        {"%%FROM%%|%%TO%%|%%ROUTETO%%", "2:5020/10|1:100/20.3|2:5020/0"},
        {"%%FROMNAME%% -> %%TONAME%%", "Joe Sender -> Ann Reader"},
        {"[%%INTLTO%%][%%INTLFROM%%]", "[1:100/20][2:5020/10]"},
        {"%%MSGIDFROM%%/%%REPLYTO%%", "2:5020/10 1234/2:5020/10 abcd"},
        {"%%TIME%%", "01 Jan 24  12:00:00"},
        {"%%LINECOUNT%%", "7"},
        {"%%SYSTEM%%", "1:100/10"},
        {"%%FROMDOMAIN%% %%TODOMAIN%%", "fidonet alpha"},
        {"%%TZ%%", "+0"},
        {"%%OLDSUBJECT%%|%%OLDFROMNAME%%|%%OLDTONAME%%", "old subject|Old From|Old To"},
        {"%%OLDFROM%% %%OLDTO%% %%OLDLINECOUNT%%", "2:5020/11 2:5020/21 3"},
        {"[%%OLDINTLTO%%][%%OLDINTLFROM%%]", "[2:5020/21][2:5020/11]"},
        {"%%OLDFROMDOMAIN%% %%OLDTODOMAIN%% %%OLDROUTETO%% %%OLDTIME%%",
         "fidonet fidonet 2:5020/0 01 Jan 24  12:00:00"},
        {"%%OLDMSGIDFROM%% %%OLDREPLYTO%%", "2:5020/10 1234 2:5020/10 abcd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inplace(c.in), c.want) << c.in;
        EXPECT_EQ(text(c.in), c.want) << c.in;
    }
    const std::string program = std::string("qordep ") + version_text();
    EXPECT_EQ(inplace("%%PROGRAM%%"), program);
    EXPECT_EQ(text("%%Program%%"), program);
    EXPECT_EQ(inplace("%%ATTRIBUTES%%"), format_attrs(areas_.msg()));
    EXPECT_EQ(inplace("%%OLDATTRIBUTES%%"), format_attrs(areas_.msg()));
    EXPECT_EQ(text("%%OLDATTRIBUTES%%"), format_attrs(areas_.msg()));
}

TEST_F(MacroTest, DatesAndStampsHaveTheirForms) {
    std::string date = inplace("%%LOCALDATE%%");
    ASSERT_EQ(date.size(), 10u) << date;
    EXPECT_EQ(date[2], '/');
    EXPECT_EQ(date[5], '/');
    std::string time = text("%%LOCALTIME%%");
    ASSERT_EQ(time.size(), 8u) << time;
    EXPECT_EQ(time[2], ':');
    std::string stamp = inplace("%%SYSTEMTIME%%");
    EXPECT_EQ(stamp.front(), '@');
    EXPECT_EQ(stamp.substr(stamp.size() - 4), ".UTC");  // TZ=UTC
}

TEST_F(MacroTest, MessageLengthIsComputedOnceAndOldLengthAsItStands) {
    load_message();
    EXPECT_EQ(inplace("%%MSGLENGTH%%"), "7");
    EXPECT_EQ(areas_.msg().length_cache, 7);
    areas_.state().text.push_back("more\r");
    EXPECT_EQ(text("%%MSGLENGTH%%"), "7");  // the cached value
    EXPECT_EQ(inplace("%%OLDMSGLENGTH%%"), "0");
}

TEST_F(MacroTest, WithoutAMessageOnlyRunValuesAreServed) {
    EXPECT_EQ(inplace("Re: %%SUBJECT%%"), "Re: %%SUBJECT%%");
    EXPECT_EQ(text("Re: %%SUBJECT%%"), "Re: %%SUBJECT%%");
    EXPECT_EQ(inplace("%%PROGRAM%%"), std::string("qordep ") + version_text());
    EXPECT_EQ(inplace("%%SYSTEM%%"), "2:5020/1");
    EXPECT_EQ(text("%%SYSTEM%%"), "2:5020/1");
    EXPECT_EQ(inplace("%%TZ%%"), "+0");
    // MACRO entries of built-in names are not searched without a message...
    macro_line("SUBJECT never");
    EXPECT_EQ(inplace("%%SUBJECT%%"), "%%SUBJECT%%");
    // ...but a global variable of that name still is.
    set_global("SUBJECT", "from global");
    EXPECT_EQ(inplace("%%SUBJECT%%"), "from global");
    EXPECT_EQ(text("%%SUBJECT%%"), "from global");
}

// The text engine without a message: a name it does not serve is no macro,
// whatever source might know it, and that is no error worth level 0.
TEST_F(MacroTest, TextEngineWithoutAMessageLogsOnlyTheMissingMessage) {
    macro_line("UPLINK 2:5020/100");
    std::string value;
    {
        test::LogCapture log(4);
        EXPECT_FALSE(expand_macro(cfg, *in_use_, "UPLINK", value));
        EXPECT_FALSE(expand_macro(cfg, *in_use_, "qordep 1.02 at 2:5020/1", value));
        EXPECT_FALSE(expand_macro(cfg, *in_use_, "SUBJECT", value));
        EXPECT_EQ(log.lines(), std::vector<std::string>(
                                   3, "expanding macro: no active message in memory"));
    }
    EXPECT_TRUE(expand_macro(cfg, *in_use_, "PROGRAM", value));
    EXPECT_EQ(value, std::string("qordep ") + version_text());
    load_message();
    {
        test::LogCapture log(4);
        EXPECT_TRUE(expand_macro(cfg, *in_use_, "UPLINK", value));
        EXPECT_EQ(value, "2:5020/100");
        EXPECT_FALSE(expand_macro(cfg, *in_use_, "NOSUCHNAME", value));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"macro not yet implemented: `NOSUCHNAME'"});
    }
}

TEST_F(MacroTest, SysopAndNodelistComeFromMacroEntries) {
    macro_line("SYSOP John Doe");
    macro_line("NODELIST /fido/nodelist");
    // The text engine serves SYSOP without a message, the in-place engine
    // serves neither.
    EXPECT_EQ(text("%%SYSOP%%"), "John Doe");
    EXPECT_EQ(inplace("%%SYSOP%%"), "%%SYSOP%%");
    EXPECT_EQ(text("%%NODELIST%%"), "%%NODELIST%%");
    load_message();
    EXPECT_EQ(inplace("%%SYSOP%% %%nodelist%%"), "John Doe /fido/nodelist");
    EXPECT_EQ(text("%%SYSOP%% %%nodelist%%"), "John Doe /fido/nodelist");
}

TEST_F(MacroTest, PacketAddressesDependOnAreaAndEngine) {
    load_message();
    macro_line("PKTTO entry");
    // *.MSG area: empty in place; the text engine falls to the entries.
    EXPECT_EQ(inplace("[%%PKTFROM%%][%%PKTTO%%]"), "[][]");
    EXPECT_EQ(text("[%%PKTFROM%%][%%PKTTO%%]"), "[%%PKTFROM%%][entry]");

    PacketAddrs packet{addr("2:5020/50"), addr("2:5020/1"), false};
    select_packet_area(AREA_PKT, packet);
    EXPECT_EQ(inplace("%%PKTFROM%% %%PKTTO%%"), "2:5020/50 2:5020/1");
    EXPECT_EQ(text("%%PKTFROM%% %%PKTTO%%"), "%%PKTFROM%% entry");  // no packet open
    packet.known = true;  // a packet is open
    select_packet_area(AREA_PKT, packet);
    EXPECT_EQ(text("%%PKTFROM%% %%PKTTO%%"), "2:5020/50 2:5020/1");

    // An outbound area knows them from its selection on.
    select_packet_area(AREA_OUTBOUND, packet);
    EXPECT_EQ(text("%%PKTFROM%%"), "2:5020/50");
    AreaDispatcherProbe::cur(areas_).msgnum = 0;  // the text engine serves it without a message too
    EXPECT_EQ(text("%%PKTFROM%%"), "2:5020/50");
    EXPECT_EQ(inplace("%%PKTFROM%%"), "%%PKTFROM%%");
}

TEST_F(MacroTest, TextEngineCutsIntlTo99) {
    load_message();
    areas_.msg().intl = std::string(120, 'A');
    EXPECT_EQ(inplace("%%INTLTO%%"), std::string(120, 'A'));
    EXPECT_EQ(text("%%INTLTO%%"), std::string(99, 'A'));
    areas_.msg().intl = std::string(98, 'A') + " 2:5020/10";
    EXPECT_EQ(inplace("%%INTLFROM%%"), "2:5020/10");
    EXPECT_EQ(text("%%INTLFROM%%"), "");
    areas_.msg().intl = "";
    EXPECT_EQ(inplace("[%%INTLTO%%]"), "[]");
}

TEST_F(MacroTest, MacroEntries) {
    macro_line("Greeting Hello   there");
    EXPECT_EQ(inplace("%%GREETING%%!"), "Hello   there!");
    // Without a message the text engine serves only the run's values and SYSOP.
    EXPECT_EQ(text("%%greeting%%!"), "%%greeting%%!");
    macro_line("GREETING\t  Bye");  // a later line of any block wins
    EXPECT_EQ(inplace("%%Greeting%%"), "Bye");
    macro_line("");  // ignored
    // An entry named like a built-in is never used while a message is active.
    load_message();
    EXPECT_EQ(text("%%greeting%%!"), "Bye!");
    macro_line("SUBJECT shadow");
    EXPECT_EQ(inplace("%%SUBJECT%%"), "hello");
    EXPECT_EQ(text("%%SUBJECT%%"), "hello");
    cfg.macros.clear();
    EXPECT_EQ(inplace("%%GREETING%%"), "%%GREETING%%");
}

TEST_F(MacroTest, MacroLineWithoutValueOrWithTooLongANameIsFatal) {
    EXPECT_THROW(macro_line("NAMEONLY"), Fatal);
    EXPECT_THROW(macro_line("NAMEONLY   "), Fatal);
    EXPECT_THROW(macro_line("ABCDEFGHIJKLMNOPQRST value"), Fatal);  // 20 characters
    macro_line("ABCDEFGHIJKLMNOPQRS value");                       // 19 characters
    EXPECT_EQ(inplace("%%abcdefghijklmnopqrs%%"), "value");
}

TEST_F(MacroTest, GlobalVariables) {
    set_global("Colour", "red");
    set_global("colour", "blue");  // the newest comes first
    globals_.vars().insert(globals_.vars().begin(), GlobalVar{std::nullopt, std::nullopt});
    EXPECT_EQ(inplace("%%COLOUR%%"), "blue");
    EXPECT_EQ(text("%%COLOUR%%"), "blue");
    EXPECT_EQ(inplace("%colour%"), "blue");
    EXPECT_EQ(text("%colour%"), "blue");

    globals_.vars().insert(globals_.vars().begin(), GlobalVar{std::string("EMPTY"), std::nullopt});
    EXPECT_EQ(text("[%%EMPTY%%]"), "[]");

    set_global("LONG", std::string(300, 'z'));
    std::string value;
    ASSERT_TRUE(globals_.lookup("long", value));
    EXPECT_EQ(value.size(), 255u);
    EXPECT_FALSE(globals_.lookup("none", value));
    ASSERT_NE(globals_.find("LONG"), nullptr);
    EXPECT_EQ(globals_.find("LONG")->value->size(), 300u);
    globals_.clear();
    EXPECT_EQ(globals_.find("LONG"), nullptr);
}

TEST_F(MacroTest, EnvironmentNamesAndCase) {
    setenv("QTEST_VAR", "envval", 1);
    setenv("qtest_low", "lowval", 1);
    // In place the name is upper-cased; the text engine takes it as written.
    EXPECT_EQ(inplace("a %qtest_var% b"), "a envval b");
    EXPECT_EQ(inplace("%QTEST_VAR%"), "envval");
    EXPECT_EQ(inplace("%qtest_low%"), "%qtest_low%");
    EXPECT_EQ(text("%qtest_var%"), "%qtest_var%");
    EXPECT_EQ(text("%QTEST_VAR%"), "envval");
    EXPECT_EQ(text("%qtest_low%"), "lowval");
    // The environment is no source for double percent signs.
    EXPECT_EQ(inplace("%%QTEST_VAR%%"), "%%QTEST_VAR%%");
    EXPECT_EQ(text("%%QTEST_VAR%%"), "%%QTEST_VAR%%");
}

TEST_F(MacroTest, StrayPercentSignsStay) {
    for (const char* s : {"100% sure", "50% and 60%", "%%", "a %% b", "%%%", "%", "%%%%"}) {
        EXPECT_EQ(inplace(s), s);
        EXPECT_EQ(text(s), s);
    }
    EXPECT_EQ(text(""), "");
    EXPECT_EQ(inplace(""), "");
}

TEST_F(MacroTest, InPlaceLengthLimit) {
    // A text without macros stays as it is; at the full bound it is still
    // reported too long, below it nothing is logged.
    for (std::size_t len : {254u, 255u}) {
        const std::string plain_text(len, 'a');
        test::LogCapture log(4);
        EXPECT_EQ(inplace(plain_text), plain_text);
        const std::vector<std::string> none;
        const std::vector<std::string> too_long = {"expanded string for `" + plain_text +
                                                   "' too long, truncated"};
        EXPECT_EQ(log.lines(), len == 255 ? too_long : none) << len;
    }
    // 256 characters or more are not touched at all.
    std::string s256 = "%%PROGRAM%%" + std::string(245, 'b');
    ASSERT_EQ(s256.size(), 256u);
    EXPECT_EQ(inplace(s256), s256);

    // Pass 1 overflows: the result is cut and pass 2 is skipped.
    load_message();
    areas_.msg().subject = std::string(40, 's');
    setenv("QTEST_VAR", "envval", 1);
    std::string in = "%QTEST_VAR%" + std::string(220, 'x') + "%%SUBJECT%%tail";
    std::string want = "%QTEST_VAR%" + std::string(220, 'x') + std::string(24, 's');
    ASSERT_EQ(want.size(), 255u);
    EXPECT_EQ(inplace(in), want);

    // Exactly 255 characters counts as too long as well.
    areas_.msg().subject = std::string(24, 's');
    EXPECT_EQ(inplace("%QTEST_VAR%" + std::string(220, 'x') + "%%SUBJECT%%"), want);
    areas_.msg().subject = std::string(23, 's');
    EXPECT_EQ(inplace("%QTEST_VAR%" + std::string(220, 'x') + "%%SUBJECT%%"),
              "envval" + std::string(220, 'x') + std::string(23, 's'));

    // Pass 2 overflows on a rebuilt text.
    setenv("QTEST_LONG", std::string(300, 'y').c_str(), 1);
    EXPECT_EQ(inplace("%QTEST_LONG%"), std::string(255, 'y'));
    EXPECT_EQ(inplace("ab%QTEST_LONG%cd"), "ab" + std::string(253, 'y'));

    // The text engine has no limit.
    EXPECT_EQ(text("%QTEST_LONG%%QTEST_LONG%"), std::string(600, 'y'));
}

TEST_F(MacroTest, InPlaceRescansValuesOfEntriesGlobalsAndEnvironment) {
    setenv("QTEST_VAR", "envval", 1);
    macro_line("M1 <%QTEST_VAR%>");
    EXPECT_EQ(inplace("%%M1%%"), "<envval>");
    set_global("G1", "(%QTEST_VAR%)");
    EXPECT_EQ(inplace("%%G1%%"), "(envval)");
    // Pass 2 values are scanned again from the start.
    setenv("X", "%QTEST_VAR%!", 1);
    EXPECT_EQ(inplace("%X%"), "envval!");
}

TEST_F(MacroTest, InPlaceRecursionStops) {
    set_global("X", "%X%");
    EXPECT_EQ(inplace("%%X%%"), "%X%");
    EXPECT_EQ(inplace("a %X% b %X%"), "a %X% b %X%");
}

TEST_F(MacroTest, TextEngineSweepsAreBounded) {
    // Each "%" sweep brings the name back with one more "+": 11 sweeps.
    set_global("A", "%A%+");
    EXPECT_EQ(text("%A%"), "%A%" + std::string(11, '+'));
    // "%%" sweeps run after the "%" sweeps, with the same bound...
    set_global("B", "%%B%%-");
    EXPECT_EQ(text("%%B%%"), "%%B%%" + std::string(11, '-'));
    // ...and the two kinds share the counter: one "%%" sweep is left.
    EXPECT_EQ(text("%A% %%B%%"), "%A%" + std::string(11, '+') + " %%B%%-");
    // Nested MACRO entries resolve over several "%%" sweeps (the text
    // engine serves them while a message is in memory).
    load_message();
    macro_line("OUTER [%%INNER%%]");
    macro_line("INNER deep");
    EXPECT_EQ(text("%%OUTER%%"), "[deep]");
}

TEST_F(MacroTest, MessageValuesAreInsertedLiterally) {
    setenv("QTEST_VAR", "secret-env", 1);
    set_global("SECRET", "secret-global");
    load_message();
    struct Case {
        std::string subject;
        std::string in;
    };
    const Case cases[] = {
        {"%QTEST_VAR%", "%%SUBJECT%%"},
        {"%%SECRET%%", "%%SUBJECT%%"},
        {"%SECRET%", "%%SUBJECT%%"},
        {"%QTEST_VAR%", "x %%SUBJECT%% %%SUBJECT%% y"},
    };
    for (const Case& c : cases) {
        areas_.msg().subject = c.subject;
        std::string want = c.in;
        for (std::size_t p; (p = want.find("%%SUBJECT%%")) != std::string::npos;)
            want.replace(p, 11, c.subject);
        EXPECT_EQ(inplace(c.in), want) << c.subject;
        EXPECT_EQ(text(c.in), want) << c.subject;
    }
    // Through a single-percent look-up as well.
    areas_.msg().subject = "%QTEST_VAR%";
    EXPECT_EQ(text("%SUBJECT%"), "%QTEST_VAR%");
    EXPECT_EQ(inplace("%SUBJECT%"), "%QTEST_VAR%");
    areas_.msg().from = "%%SECRET%%";
    EXPECT_EQ(text("%FROMNAME%"), "%%SECRET%%");

    // Message text never completes a name begun outside it.
    areas_.msg().subject = "_VAR%";
    EXPECT_EQ(inplace("%QTEST%%SUBJECT%%"), "%QTEST_VAR%");
    areas_.msg().subject = "%";
    EXPECT_EQ(text("%%SUBJECT%%QTEST_VAR%"), "%QTEST_VAR%");
    // Delimiters outside the message value still pair up around it.
    areas_.msg().subject = "50%";
    EXPECT_EQ(inplace("%%SUBJECT%% %QTEST_VAR%"), "50% secret-env");
    EXPECT_EQ(text("%%SUBJECT%% %%SECRET%%"), "50% secret-global");
}

TEST_F(MacroTest, AkaChooserDefaultsToTheMainAddress) {
    Addr a = selected_area_aka(cfg, areas_.cur(), addr("1:100/20"));
    EXPECT_TRUE(addr_equal(a, cfg.settings.main_address));
    load_message();
    use_test_chooser();
    EXPECT_EQ(inplace("%%SYSTEM%%"), "1:100/10");
    use_run_aka();
    EXPECT_EQ(inplace("%%SYSTEM%%"), "2:5020/1");
}

}  // namespace
}  // namespace qordep
