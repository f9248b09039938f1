// Area definitions, echo areas and the look-ups by tag.
#include "config/areas.h"

#include "config/config.h"
#include "config/config_data_fixture.h"
#include "config/address_blocks.h"
#include "area/timestamps.h"
#include "message/message.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

// The areas of one kind, by the kind's name.
AreaList<AreaDef>& fido_areas() { return cfg.areas.list(AREA_MSG); }
AreaList<AreaDef>& squish_areas() { return cfg.areas.list(AREA_SQUISH); }
AreaList<AreaDef>& jam_areas() { return cfg.areas.list(AREA_JAM); }
AreaList<AreaDef>& bink_areas() { return cfg.areas.list(AREA_OUTBOUND); }
AreaList<AreaDef>& pkt_areas() { return cfg.areas.list(AREA_PKT); }
AreaList<AreaDef>& text_areas() { return cfg.areas.list(AREA_TEXT); }

// Drives area keywords through define(), so a test can check the global cfg, the text on standard
// error and the time-stamp entries after each configuration line. The base fixture resets cfg for
// every test, and stamps_ starts empty with each new fixture object.
class AreaTest : public ConfigDataTest {
protected:
    // Runs one area keyword; returns standard error.
    std::string define(const std::string& keyword, const std::string& arg, bool* refused = nullptr,
                       bool* failed = nullptr) {
        // A local copy goes to the definers, so the caller's text, which the checks print
        // afterwards, stays as it was given.
        std::string a = arg;
        ::testing::internal::CaptureStderr();
        // Two kinds of failure are kept apart: `f` means that a Fatal was thrown, `r` that
        // def_echo() returned false without throwing.
        bool f = false, r = false;
        try {
            // As DefKeyWord does: the new areas get their time-stamp entries.
            const std::size_t known = cfg.areas.msg_tags.size();
            // A keyword with a row number names an area kind and goes to define_area_of(). A
            // negative row sends the line to def_echo(), where BADAREA differs from ECHOAREA only
            // by the flag. A misspelt keyword in a test would therefore be run as an ECHOAREA.
            if (const int kind = area_keyword_row(cfg, keyword); kind >= 0)
                define_area_of(cfg, kind, a, kPos);
            else
                r = !def_echo(cfg, a, keyword == "BADAREA", kPos);
            // The count taken before the definition tells add_tags() where the new tags begin. A
            // Fatal skips this step, so a line that throws adds no stamp.
            stamps_.add_tags(cfg.areas.msg_tags, known);
        } catch (const Fatal&) {
            // Fatal must not leave this function, because the capture begun above has to be ended
            // on both paths; gtest allows one capture of standard error at a time.
            f = true;
        }
        if (refused) *refused = r;
        if (failed) *failed = f;
        return ::testing::internal::GetCapturedStderr();
    }
    // For lines that must throw Fatal. The check is an EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    std::string define_fails(const std::string& keyword, const std::string& arg) {
        bool failed = false;
        std::string err = define(keyword, arg, nullptr, &failed);
        EXPECT_TRUE(failed) << arg;
        return err;
    }
    // Fails the test on a Fatal as well as on a refusal, and shows the captured text in either
    // case. Text printed by a line that succeeds is not checked.
    void define_ok(const std::string& keyword, const std::string& arg) {
        bool failed = false, refused = false;
        std::string err = define(keyword, arg, &refused, &failed);
        EXPECT_FALSE(failed || refused) << arg << ": " << err;
    }
    // The bell and position that begin the fatal messages. kPos ends with a comma, so the expected
    // texts go on with a space.
    static std::string P() { return std::string("\a") + kPos; }

    TimeStamps stamps_;
};

// Tags are stored in capitals and directories with one closing slash, whether the line gave a
// relative or an absolute path.
TEST_F(AreaTest, FidoAreaPathsUnderHomeThenAsWritten) {
    mkdir(home_ + "mail");
    define_ok("FIDOAREA", "mail netmail");
    // A single dot stands for the home itself, and the stored path keeps no "./" from it.
    define_ok("FIDOAREA", ". homearea");
    define_ok("FIDOAREA", "./mail dotmail");
    // dir_ is absolute and has no closing slash, so this covers both the path taken as written and
    // the slash added to it.
    define_ok("FIDOAREA", dir_ + " full");
    ASSERT_EQ(fido_areas().size(), 4u);
    EXPECT_EQ(fido_areas()[0].tag, "NETMAIL");
    EXPECT_EQ(fido_areas()[0].path, home_ + "mail/");
    EXPECT_EQ(fido_areas()[1].path, home_);
    EXPECT_EQ(fido_areas()[2].path, home_ + "mail/");
    EXPECT_EQ(fido_areas()[3].path, dir_ + "/");
    EXPECT_EQ(stamps_.list().size(), 4u);
}

TEST_F(AreaTest, BadAreaLinesGiveExactMessages) {
    mkdir(home_ + "mail");
    // SYS has to exist first, or the rows that test the word after the system name would stop at
    // the undefined block instead.
    ok(def_data_system, "SYS", "1:2/3 fidonet 1");
    // Word order matters in a FIDOAREA line: with a word after it, `echomail' is looked up as a
    // system block. The option word is cut to eight characters before it is compared and reported,
    // so `echo_mail_x' appears as `echo_mai'. For BINKAREA and PKTAREA a repeated option is
    // refused, and b-box and t-box count as the same one. The line ends after the messages differ
    // and are part of the expected text.
    const struct {
        const char* kw;
        std::string arg;
        std::string expected;
    } cases[] = {
        {"FIDOAREA", "nosuch tag", P() + " path not found: `nosuch'\n\n"},
        {"FIDOAREA", "mail", P() + " incorrect area tag : `'"},
        {"FIDOAREA", "mail tag SYSX", P() + " data system block undefined : `SYSX'"},
        {"FIDOAREA", "mail tag echomail SYS", P() + " data system block undefined : `echomail'"},
        {"FIDOAREA", "mail tag SYS echo", P() + " unknown argument : `echo'"},
        {"FIDOAREA", "mail tag SYS echomai", P() + " unknown argument : `echomai'"},
        {"FIDOAREA", "mail tag SYS echo_mail_x", P() + " unknown argument : `echo_mai'"},
        {"BINKAREA", "mail out NoMainZone NoMainZone",
         P() + " data not found or syntax error: `NoMainZone'"},
        {"BINKAREA", "mail out SYS SYS", P() + " data not found or syntax error: `SYS'"},
        {"PKTAREA", "mail pkt b-box t-box", P() + " data not found or syntax error: `t-box'"},
        {"PKTAREA", "mail pkt echomail echomail",
         P() + " data not found or syntax error: `echomail'"},
        {"TEXTAREA", "mail/ txt", P() + " incorrect filename `'\n"},
        {"TEXTAREA", "nodir/x.txt txt", P() + " path not found: `nodir'\n\n"},
    };
    // The configuration is not reset between rows, so SYS serves them all, and a row must reach
    // its own message whatever the rows before it left behind.
    for (const auto& c : cases) EXPECT_EQ(define_fails(c.kw, c.arg), c.expected) << c.arg;
}

TEST_F(AreaTest, FidoOptionsSystemAndEchomail) {
    mkdir(home_ + "m");
    ok(def_data_system, "Sys", "1:2/3 fidonet 1");
    define_ok("FIDOAREA", "m a echomail");
    // The system name matches the block without regard to case but is stored as typed, `sys' and
    // not `Sys'. Words after ECHOMAIL are ignored.
    define_ok("FIDOAREA", "m b sys ECHOMAIL extra");
    define_ok("FIDOAREA", "m c");
    // Passes because only the first eight characters are compared, and those of `echomailing' are
    // `echomail'. The shorter `echomai' is refused in the test above.
    define_ok("FIDOAREA", "m d sys echomailing");
    EXPECT_EQ(fido_areas()[3].echomail, 1);
    EXPECT_EQ(fido_areas()[0].system, "");
    EXPECT_EQ(fido_areas()[0].echomail, 1);
    EXPECT_EQ(fido_areas()[1].system, "sys");
    EXPECT_EQ(fido_areas()[1].echomail, 1);
    EXPECT_EQ(fido_areas()[2].echomail, 0);
    EXPECT_TRUE(area_is_echo(cfg, 0, "A"));
    EXPECT_FALSE(area_is_echo(cfg, 0, "c"));
    // Kind 1 is the Squish list, which is empty here; the look-up must not find the tag of an area
    // of another kind.
    EXPECT_FALSE(area_is_echo(cfg, 1, "a"));
}

// Defining ONE again overwrites record 0 with the new path and option, leaves `two' at place 1,
// and adds neither a third record nor a third stamp.
TEST_F(AreaTest, RedefinitionKeepsThePlaceAndOneStamp) {
    mkdir(home_ + "m1");
    mkdir(home_ + "m2");
    define_ok("FIDOAREA", "m1 one");
    define_ok("FIDOAREA", "m1 two");
    define_ok("FIDOAREA", "m2 ONE echomail");
    ASSERT_EQ(fido_areas().size(), 2u);
    EXPECT_EQ(fido_areas()[0].path, home_ + "m2/");
    EXPECT_EQ(fido_areas()[0].echomail, 1);
    EXPECT_EQ(stamps_.list().size(), 2u);
}

TEST_F(AreaTest, ManyAreasAreFoundByTagInAnyCaseAndKeepTheirOrder) {
    // Nodes carry thousands of echo areas; every look-up must still find the
    // area of its tag, case-blind, and the lists keep definition order.
    mkdir(home_ + "m");
    // Divisible by three, so each of the three kinds gets 500 areas, and the FIDOAREA at place k
    // has the tag number 3k.
    const int n = 1500;
    auto tag = [](int i) { return "Fido.Echo." + std::to_string(i); };
    for (int i = 0; i < n; ++i) {
        // FIDOAREA lines carry echomail for odd numbers only, the JAMAREA lines all carry it and
        // the SQUISHAREA lines do not. The loop of look-ups below works out its expected echo flag
        // by the same rule.
        if (i % 3 == 0) define_ok("FIDOAREA", "m " + tag(i) + (i % 2 ? " echomail" : ""));
        else if (i % 3 == 1) define_ok("JAMAREA", "j" + std::to_string(i) + " " + tag(i) + " echomail");
        else define_ok("SQUISHAREA", "s" + std::to_string(i) + " " + tag(i));
    }
    // Redefinitions in another case change the record in its place.
    define_ok("FIDOAREA", "m FIDO.ECHO.3 echomail");
    // Both redefinitions repeat the option their number had before, echomail for 3 and none for 0,
    // so the rule used by the look-up loop still holds.
    define_ok("FIDOAREA", "m fido.echo.0");
    ASSERT_EQ(fido_areas().size(), std::size_t(n / 3));
    for (std::size_t k = 0; k < fido_areas().size(); ++k)
        EXPECT_EQ(fido_areas()[k].tag, upper(tag(int(k) * 3)));
    EXPECT_EQ(fido_areas()[0].echomail, 0);
    EXPECT_EQ(fido_areas()[1].echomail, 1);
    for (int i = 0; i < n; ++i) {
        // The numbers are the kinds that get_area_type() returns: 0 for *.MSG, 5 for JAM and 1 for
        // Squish.
        const int kind = i % 3 == 0 ? 0 : (i % 3 == 1 ? 5 : 1);
        for (const std::string& t : {tag(i), upper(tag(i)), lower(tag(i))}) {
            ASSERT_EQ(get_area_type(cfg, t), kind) << t;
            std::string path;
            ASSERT_TRUE(get_area_path(cfg, t, path)) << t;
            // A *.MSG area is a directory and ends in a slash, while JAM and Squish paths are base
            // names without an extension, such as home_ + "j1".
            EXPECT_EQ(path, kind == 0 ? home_ + "m/"
                                      : home_ + (kind == 5 ? "j" : "s") + std::to_string(i));
            const bool echo = kind == 5 || (kind == 0 && i % 2 == 1);
            EXPECT_EQ(area_is_echo(cfg, kind, t), echo) << t;
        }
    }
    // Near misses must not match: the number after the last one defined, a tag with a trailing
    // space, and a bare prefix that 1500 tags share.
    EXPECT_EQ(get_area_type(cfg, "Fido.Echo." + std::to_string(n)), -1);
    EXPECT_EQ(get_area_type(cfg, "Fido.Echo.1 "), -1);
    EXPECT_EQ(get_area_type(cfg, "Fido.Echo"), -1);
    EXPECT_EQ(jam_areas().find("fido.echo.1")->path, home_ + "j1");
    // This tag exists, but as a FIDOAREA; each list finds its own records only.
    EXPECT_EQ(jam_areas().find("fido.echo.0"), nullptr);
}

// push_back() keeps records with equal tags side by side, unlike a redefinition by keyword, and
// find() then returns the earliest of them.
TEST(AreaList, PushedRecordsAreIndexedTheFirstOfATagWinsAndClearForgetsThem) {
    AreaList<AreaDef> list;
    AreaDef a;
    a.tag = "OUT";
    a.path = "/first/";
    list.push_back(a);
    a.path = "/second/";
    list.push_back(a);
    a.tag = "other";
    list.push_back(a);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.find("out")->path, "/first/");
    // Comparing addresses shows that find() gives the record inside the list and not a copy of it.
    EXPECT_EQ(list.find("OTHER"), &list[2]);
    EXPECT_EQ(list.find("OUT2"), nullptr);
    list.clear();
    EXPECT_TRUE(list.empty());
    // An index entry that outlived clear() would lead to a record that is gone.
    EXPECT_EQ(list.find("OUT"), nullptr);
}

// The characters of each pair differ by 0x20 alone, the same step that separates `A' from `a': `['
// is 0x5B and `{' is 0x7B. The last pair differs only in its seventeenth character. "\x0e" is kept
// apart from "B" because the compiler would read B as another hex digit of the escape.
TEST(AreaList, TagsThatFoldAlikeWithoutBeingEqualStayApart) {
    // Folding case away in the index makes these pairs meet as well; only
    // letters are equal without regard to case.
    const std::pair<std::string, std::string> pairs[] = {
        {"A[1", "A{1"}, {"X@", "X`"}, {"P^Q", "P~Q"}, {"A.B", std::string("A\x0e") + "B"},
        {"LONG.TAG.ABCDEFG[", "LONG.TAG.ABCDEFG{"}};
    for (const auto& [first, second] : pairs) {
        AreaList<AreaDef> list;
        AreaDef a;
        a.tag = first;
        a.path = "/first/";
        list.store(std::move(a));
        AreaDef b;
        b.tag = second;
        b.path = "/second/";
        list.store(std::move(b));
        // A size of 1 would mean that store() took the second tag for a redefinition of the first
        // and overwrote it.
        ASSERT_EQ(list.size(), 2u) << second;
        EXPECT_EQ(list.find(first), &list[0]) << first;
        // Lowering the tag changes its letters and leaves the symbol alone, so `a[1' must still
        // find `A[1' and not `A{1'.
        EXPECT_EQ(list.find(lower(first)), &list[0]) << first;
        EXPECT_EQ(list.find(second), &list[1]) << second;
        EXPECT_EQ(list.find(lower(second)), &list[1]) << second;
    }
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST_F(AreaTest, SquishBasesAreCreatedOrMustBeWhole) {
    define_ok("SQUISHAREA", "newbase sq");
    // A missing base is made at its definition.
    EXPECT_TRUE(exists(home_ + "newbase.sqd"));
    EXPECT_TRUE(exists(home_ + "newbase.sqi"));
    EXPECT_EQ(squish_areas()[0].path, home_ + "newbase");

    // With just one of the two files there, the definition is fatal, and the missing .sqi is
    // reported but not created.
    touch(home_ + "half.sqd");
    EXPECT_EQ(define_fails("SQUISHAREA", "half sq2"),
              std::string("\asquish area file not found:`") + home_ + "half.sqi'\n");
    EXPECT_FALSE(exists(home_ + "half.sqi"));
    // Files written by DOS tools in capitals are the same base.
    touch(home_ + "OLD.SQD");
    touch(home_ + "OLD.SQI");
    define_ok("SQUISHAREA", "old sq3");
    // A new lower-case file would mean that the capitals were overlooked and a second base begun.
    // The check needs a file system that tells the two names apart.
    EXPECT_FALSE(exists(home_ + "old.sqd"));
    EXPECT_EQ(std::filesystem::file_size(home_ + "OLD.SQD"), 0u);
}

TEST_F(AreaTest, JamBasesAreCheckedInOrderOrCreated) {
    // Two of the three files exist, so the missing index is what gets reported.
    touch(home_ + "j.jhr");
    touch(home_ + "j.jdt");
    EXPECT_EQ(define_fails("JAMAREA", "j jam"),
              std::string("\aJAM area file not found:`") + home_ + "j.jdx'\n");
    // Here .jhr and .jdt are both missing; the message names .jhr, which shows that it is checked
    // before .jdt.
    touch(home_ + "k.jdx");
    EXPECT_EQ(define_fails("JAMAREA", "k jam"),
              std::string("\aJAM area file not found:`") + home_ + "k.jhr'\n");
    EXPECT_FALSE(exists(home_ + "k.jhr"));
    // With none of the three files present, a base is created whole, both for an absolute path and
    // for one under the home.
    define_ok("JAMAREA", dir_ + "/newjam jam");
    define_ok("JAMAREA", "other jam2");
    for (const char* ext : {".jhr", ".jdt", ".jdx"}) {
        EXPECT_TRUE(exists(dir_ + "/newjam" + ext)) << ext;
        EXPECT_TRUE(exists(home_ + "other" + ext)) << ext;
    }
}

TEST_F(AreaTest, BinkAndPacketOptions) {
    mkdir(home_ + "out");
    // Option words may be tags of data blocks, so the blocks have to be defined before the areas
    // that name them.
    ok(def_data_system, "SYS", "1:2/3 fidonet 1");
    ok(def_data_passwordaddress, "PW", "secret 1:2/4");
    ok(def_data_pktlength, "LEN", "100k 1:*/*");
    define_ok("BINKAREA", "out ob Amiga4D NoMainZone BrakeOutbound");
    EXPECT_EQ(outbound_options(bink_areas()[0]).no_main_zone, 1);
    EXPECT_EQ(outbound_options(bink_areas()[0]).style, 1);
    // `pw' and `sys' are told apart by the kind of block each tag belongs to. The password option
    // keeps the tag as typed, not the password itself.
    define_ok("BINKAREA", "out ob2 pw sys multidomain");
    EXPECT_EQ(outbound_options(bink_areas()[1]).password, "pw");
    EXPECT_EQ(bink_areas()[1].system, "sys");
    EXPECT_EQ(outbound_options(bink_areas()[1]).multi_domain, 1);
    // The options come in another order than in the BINKAREA lines; each word is recognised by
    // what it names and not by its place.
    define_ok("PKTAREA", "out pk echomail t-box LEN PW SYS");
    const AreaDef& p = pkt_areas()[0];
    EXPECT_EQ(p.echomail, 1);
    EXPECT_EQ(packet_options(p).box, 2);
    EXPECT_EQ(packet_options(p).pkt_length, "LEN");
    EXPECT_EQ(packet_options(p).password, "PW");
    EXPECT_EQ(p.system, "SYS");
    EXPECT_TRUE(area_is_echo(cfg, 3, "PK"));
    EXPECT_FALSE(area_is_echo(cfg, 2, "OB"));
    // Outbound and packet areas get no time stamps, although define() ran add_tags() after each of
    // these lines.
    EXPECT_TRUE(stamps_.list().empty());
}

// For a text area the directory must exist but the file need not: neither text file is created
// here.
TEST_F(AreaTest, TextAreasAndLookUps) {
    mkdir(home_ + "logs");
    define_ok("TEXTAREA", "logs/netmail.txt txt");
    define_ok("TEXTAREA", "plain.txt txt2");
    EXPECT_EQ(text_areas()[0].path, home_ + "logs/netmail.txt");
    EXPECT_EQ(text_areas()[1].path, home_ + "plain.txt");
    EXPECT_EQ(get_area_type(cfg, "TXT"), 4);
    // Starts with some text, so that the path look-up below has to replace it.
    std::string out = "x";
    EXPECT_FALSE(get_area_system(cfg, "txt", out));
    EXPECT_EQ(find_area_system(cfg, "txt"), nullptr);
    EXPECT_TRUE(get_area_path(cfg, "txt", out));
    EXPECT_EQ(out, home_ + "logs/netmail.txt");

    // The Squish area is defined first and still loses: a tag in two lists goes to the kind that
    // is searched first, not to the older definition.
    define_ok("SQUISHAREA", "dup dup");
    define_ok("FIDOAREA", "logs Dup");
    EXPECT_EQ(get_area_type(cfg, "dup"), 0);  // *.MSG comes first
    EXPECT_TRUE(get_area_path(cfg, "dup", out));
    EXPECT_EQ(out, home_ + "logs/");
    EXPECT_EQ(get_area_type(cfg, "none"), -1);
    EXPECT_FALSE(get_area_path(cfg, "none", out));
    EXPECT_TRUE(is_abs_path("/x"));
    EXPECT_FALSE(is_abs_path("c:x"));
}

TEST_F(AreaTest, EchoAreasDefineAreasOfTheirKind) {
    mkdir(home_ + "echo");
    define_ok("ECHOAREA", "fido.sq echo/sq -$ 2:5020/1");
    define_ok("ECHOAREA", "fido.jam echo/jm -j -f 2:5020/1 2:5020/2");
    define_ok("ECHOAREA", "fido.msg echo -x 2:5020/1");
    define_ok("ECHOAREA", "fido.msg2 echo - 2:5020/1");
    define_ok("ECHOAREA", "fido.pass -0 2:5020/1");
    // at() throws when the record is missing, where [] would read past the end of the list.
    EXPECT_EQ(squish_areas().at(0).tag, "FIDO.SQ");
    EXPECT_EQ(squish_areas().at(0).echomail, 1);
    EXPECT_EQ(jam_areas().at(0).tag, "FIDO.JAM");
    ASSERT_EQ(fido_areas().size(), 2u);
    EXPECT_EQ(fido_areas()[0].path, home_ + "echo/");
    ASSERT_EQ(cfg.areas.echo.size(), 5u);
    // Echo records keep the tag as written, while the areas made from them hold it in capitals.
    // Newest first puts the JAM echo, second of five, at place 3.
    EXPECT_EQ(cfg.areas.echo[0].tag, "fido.pass");  // newest first
    EXPECT_EQ(cfg.areas.echo[0].kind, ECHO_PASS);
    EXPECT_EQ(cfg.areas.echo[3].kind, ECHO_JAM);
    EXPECT_EQ(cfg.areas.echo[3].links.size(), 2u);
    // A pass-through echo has its echo record but no message area, so the look-up by tag finds
    // nothing.
    EXPECT_EQ(get_area_type(cfg, "FIDO.PASS"), -1);
}

// These lines lack a path or a link, or have a malformed link. def_echo() refuses them by its
// return value and throws no Fatal; only the bad address prints a text, without bell or position.
TEST_F(AreaTest, RefusedEchoLines) {
    mkdir(home_ + "echo");
    const struct {
        const char* arg;
        const char* err;
    } cases[] = {
        {"tag", ""},
        {"tag -x 1:2/3", ""},
        {"tag echo", ""},
        {"tag echo -f", ""},
        {"tag echo 1:2/3 nonsense", "incorrect addr: `nonsense'\n"},
    };
    for (const auto& c : cases) {
        bool refused = false, failed = false;
        EXPECT_EQ(define("ECHOAREA", c.arg, &refused, &failed), c.err) << c.arg;
        EXPECT_TRUE(refused) << c.arg;
        EXPECT_FALSE(failed) << c.arg;
    }
    // `tag' and the directory `echo' were valid in the last row, yet the bad link keeps the whole
    // echo out of the list.
    EXPECT_TRUE(cfg.areas.echo.empty());
}

TEST_F(AreaTest, NothingAfterBadArea) {
    mkdir(home_ + "bad");
    define_ok("BADAREA", "BAD bad 1:2/3");
    EXPECT_TRUE(cfg.settings.bad_area_defined);
    EXPECT_EQ(cfg.areas.echo.at(0).bad, 1);
    bool refused = false;
    // Once BADAREA is defined, a well-formed ECHOAREA line is refused as well, so BADAREA has to
    // be the last echo definition.
    EXPECT_EQ(define("ECHOAREA", "x bad 1:2/3", &refused), "bad area already defined\n");
    EXPECT_TRUE(refused);
}

TEST_F(AreaTest, SystemBlockMustComeBeforeTheArea) {
    mkdir(home_ + "m");
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // read_config() opens the file.
    std::ofstream(home_ + "q.cfg") << "FIDOAREA m net SYS\nDATA SYSTEM SYS\n1:2/3 f 1\n#END#\n";
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(read_config(macros_, cfg, home_, "q.cfg"), Fatal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\a" + home_ + "q.cfg -- line #1, data system block undefined : `SYS'");
}

// The reader turns the silent refusal by def_echo() into a fatal error with the line's position.
TEST_F(AreaTest, ReaderRefusesBadEchoLines) {
    std::ofstream(home_ + "q.cfg") << "ECHOAREA tag\n";
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(read_config(macros_, cfg, home_, "q.cfg"), Fatal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\a" + home_ + "q.cfg -- line #1, error defining echoarea\n");
}

}  // namespace
