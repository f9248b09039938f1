/*
 * Runs option strings such as "-t @1:23/45 John Smith" through parse_message_args and compares the
 * record they fill. In addresses, names, subjects and attributes, "@" marks text given directly;
 * without it the word names a configuration block, which a test defines first through a def_data
 * handler. Script arrays are reached through a lookup function backed by a map. Successive parses
 * in a test work on the same record, so later expectations build on earlier ones. The
 * configuration is global, and the fixture renews it before and after each test.
 */
#include "compose/message_args_parser.h"

#include <gtest/gtest.h>

#include "base/end_run.h"

#include <map>

#include "config/address_blocks.h"
#include "base/process.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "session/cleanup.h"
#include "config/data_blocks.h"
#include "base/datetime.h"
#include "base/names.h"
#include "config/text_blocks.h"
#include "packet/header_strings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace qordep::script {
namespace {

using test::LogCapture;

const std::string kCaller = "perl_Move()";
const std::string kPos = "cfg -- line #1,";

Addr addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
          const std::string& domain = "") {
    Addr a;
    a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = domain;
    return a;
}

class MsgArgsTest : public ::testing::Test {
protected:
    NoRunMacros macros;
    void SetUp() override {
        // The reset must come first, as the settings below would be lost if it followed them.
        fresh_config();
        cfg.settings.chat = false;
        str_to_addr("2:5020/1@fidonet", cfg.settings.main_address);
        // The record starts filled, with a point and domains, so that a test can tell a part that
        // an option replaced from one it left alone.
        args.orig = addr(2, 5020, 10, 0, "fidonet");
        args.from = "Old From";
        args.dest = addr(2, 5020, 20, 5, "fidonet");
        args.to = "Old To";
        args.subject = "Old subject";
        args.attr = AttrSet{ATTR_LOCAL, 0, 0};
        arrays.clear();
        // The map is read at each call, so a test may add arrays after SetUp. An unknown name
        // gives nullopt, which differs from an array with no elements.
        lookup = [this](const std::string& name) -> std::optional<std::vector<std::string>> {
            auto it = arrays.find(name);
            if (it == arrays.end()) return std::nullopt;
            return it->second;
        };
    }
    void TearDown() override {
        free_config_data(cfg);
        fresh_config();
    }
    void define(DataHandler h, const std::string& tag, const std::string& line) {
        std::string t = tag;
        h(cfg, t, line, kPos);
    }
    // A failure ends in the Fatal exception that fails() catches; other tests expect none.
    void parse(const std::vector<std::string>& strings) {
        ok_or_end_run(parse_message_args(cfg, macros, strings, kCaller, args, lookup));
    }
    // The fatal message of a parse that must fail.
    std::string fails(const std::vector<std::string>& strings) {
        ::testing::internal::CaptureStderr();
        bool failed = false;
        try {
            parse(strings);
        } catch (const Fatal&) {
            failed = true;
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        // The capture is ended before this check. The list must not be empty, since its last
        // string labels the failure.
        EXPECT_TRUE(failed) << strings.back();
        // Log lines above level 5 are copied to standard error before it.
        const auto last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
        // The search for a newline starts before the final one, so the last whole line is
        // returned: "log\nfatal\n" has 10 characters, the search runs back from index 8 to the
        // newline at 3, and "fatal\n" is left.
        return last == std::string::npos || err.size() < 2 ? err : err.substr(last + 1);
    }

    MsgArgs args;
    std::map<std::string, std::vector<std::string>> arrays;
    ArrayLookup lookup;
};

TEST_F(MsgArgsTest, DirectAddressesAndNamesMergeIntoTheRecord) {
    // An address without point and domain clears both: neither the old point 5 nor "fidonet"
    // survives.
    parse({"-T @1:23/45 John Smith"});
    EXPECT_EQ(addr_to_str(args.dest), "1:23/45");
    EXPECT_EQ(args.dest.domain, "");
    EXPECT_EQ(args.to, "John Smith");

    // The text does not begin with an address, so all of it is the name and the address stays.
    parse({"-t @Jane Doe"});
    EXPECT_EQ(addr_to_str(args.dest), "1:23/45");
    EXPECT_EQ(args.to, "Jane Doe");

    args.dest = addr(2, 5020, 20, 5, "fidonet");
    // Each star keeps that part of the old address: zone 2, net 5020 and point 5 stay and the node
    // becomes 7. The domain is not kept and ends up empty.
    parse({"-t @*:*/7.*"});
    EXPECT_EQ(addr_to_str(args.dest), "2:5020/7.5");
    EXPECT_EQ(args.dest.domain, "");
    EXPECT_EQ(args.to, "Jane Doe");

    // The name is cut from 40 to 35 characters, and the empty "-f @" that follows does not erase
    // what the first one set.
    parse({"-f @2:5020/99.1@othernet " + std::string(40, 'n'), "-t @", "-f @"});
    EXPECT_EQ(addr_to_str(args.orig), "2:5020/99.1");
    EXPECT_EQ(args.orig.domain, "othernet");
    EXPECT_EQ(args.from, std::string(35, 'n'));
}

TEST_F(MsgArgsTest, BlocksForToAndFromAreTriedInTheirOrder) {
    define(def_data_name, "ANAME", "Block Name");
    define(def_data_address, "ANADDR", "3:33/*");
    define(def_data_addressname, "ANAN", "4:44/* Named Person");
    define(def_data_system, "ASYS", "2:5020/1.9 fidonet 2");

    // The block was defined as ANAME, so block names match in either case.
    parse({"-t aname"});
    EXPECT_EQ(args.to, "Block Name");
    parse({"-t ANADDR"});
    EXPECT_EQ(addr_to_str(args.dest), "3:33/20");  // a point not written is 0
    parse({"-t anan"});
    EXPECT_EQ(args.to, "Named Person");
    EXPECT_EQ(addr_to_str(args.dest), "4:44/20");
    // For the origin an ADDRESSNAME address replaces the whole address.
    parse({"-f anan"});
    EXPECT_EQ(args.from, "Named Person");
    EXPECT_EQ(args.orig.zone, 4);
    // The star stays in the origin as kAddrAny, whereas in the destination above it was replaced
    // by the old node.
    EXPECT_EQ(args.orig.node, kAddrAny);

    args.dest = addr(2, 5020, 20);
    parse({"-f ASYS"});
    EXPECT_EQ(addr_to_str(args.orig), "2:5020/1.9");

    EXPECT_EQ(fails({"-t nosuch"}), "perl_Move() block undefinded : `nosuch'\n");
}

TEST_F(MsgArgsTest, SubjectsDirectAndFromBlocks) {
    LogCapture log(6);
    define(def_data_subject, "SUBJ", "Subject from block");
    // A subject is cut to 71 characters.
    parse({"-s @" + std::string(80, 's')});
    EXPECT_EQ(args.subject, std::string(71, 's'));
    parse({"-s subj"});
    EXPECT_EQ(args.subject, "Subject from block");
    // An empty direct subject does clear the old one, unlike the empty "-f @", which keeps the
    // name.
    parse({"-s @"});
    EXPECT_EQ(args.subject, "");
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "get_new_msgarg: subj from block: `Subject from block'"),
              lines.end());
    EXPECT_EQ(fails({"-s nosubj"}), "perl_Move() no such <Data Subject> : `nosubj'\n");
}

TEST_F(MsgArgsTest, AttributeStringsAndBlocks) {
    // The words go to three different fields: PRIVATE to attr, Dir to flags and Changed to status.
    // "!LOCAL" takes away the bit the record started with, so PRIVATE is left alone in attr.
    parse({"-a @PRIVATE !LOCAL Changed dir"});
    EXPECT_EQ(args.attr.attr, ATTR_PRIVATE);
    EXPECT_EQ(args.attr.flags, FLAG_DIR);
    EXPECT_EQ(args.attr.status, ST_CHANGED);
    parse({"-a @clear LOCAL", "-a @crash"});  // accumulate
    EXPECT_EQ(args.attr.attr, ATTR_LOCAL | ATTR_CRASH);
    EXPECT_EQ(args.attr.flags, 0);
    EXPECT_EQ(args.attr.status, 0u);

    // Two lines with one tag form a single block, and both are applied to what the record holds:
    // LOCAL and CRASH become LOCAL and HOLD, and IMM is added to the flags.
    define(def_data_attribute, "ATTRS", "HOLD !CRASH");
    define(def_data_attribute, "ATTRS", "IMM");
    parse({"-a attrs"});
    EXPECT_EQ(args.attr.attr, ATTR_LOCAL | ATTR_HOLD);
    EXPECT_EQ(args.attr.flags, FLAG_IMM);
    parse({"-a !attrs"});  // inverted: HOLD cleared, CRASH set, IMM cleared
    EXPECT_EQ(args.attr.attr, ATTR_LOCAL | ATTR_CRASH);
    EXPECT_EQ(args.attr.flags, 0);

    // One unknown word fails the parse even after a good one, and the message names it without its
    // "!".
    EXPECT_EQ(fails({"-a @PRIVATE !bogus"}), "SetAttribute error: incorrect `bogus'\n");
    EXPECT_EQ(fails({"-a !nosuch"}), "perl_Move() block undefined : `nosuch'\n");
}

TEST_F(MsgArgsTest, LineNumberSuffixesAndFirstOnlyTemplatesAndLines) {
    // The templates looked for, as the search logs them; "other" has no file,
    // so reading it would be fatal.
    test::TempDir tpl;
    tpl.write("greeting.tpl", "from greeting\n");
    cfg.settings.template_path = tpl.path();
    std::vector<std::string> asked;
    {
        LogCapture log(2);
        // "-H" repeats "-h" and "-l" repeats "-l-1"; the first of each counts, with its number,
        // here 3 and -1.
        parse({"-h3 @greeting", "-H other", "-l-1 @some text", "-l @more"});
        const std::string searching = "change_text: searching tpl: `" + tpl.path();
        // What remains of each search line is the template name between the directory and ".tpl'",
        // so the list shows every template that was looked for.
        for (const std::string& line : log.lines())
            if (line.rfind(searching, 0) == 0)
                asked.push_back(line.substr(searching.size(), line.rfind(".tpl'") - searching.size()));
    }
    EXPECT_EQ(asked, std::vector<std::string>{"greeting"});
    ASSERT_TRUE(args.tpl);
    // The newline of the template file becomes a carriage return, the line end used in message
    // text.
    EXPECT_EQ(*args.tpl, TextLines{"from greeting\r"});
    EXPECT_EQ(args.tno, 3);
    ASSERT_TRUE(args.lines);
    EXPECT_EQ(*args.lines, TextLines{"some text\r"});
    EXPECT_EQ(args.lno, -1);

    // A number on a later option sets the pending line number of -l.
    MsgArgs b;
    ok_or_end_run(parse_message_args(cfg, macros, {"-e2 @tag", "-L @x"}, kCaller, b, lookup));
    EXPECT_EQ(b.echo, "tag");
    EXPECT_EQ(b.lno, 2);
    EXPECT_EQ(*b.lines, TextLines{"x\r"});

    // Without "@" -l takes no lines but still sets the line number.
    MsgArgs c;
    ok_or_end_run(parse_message_args(cfg, macros, {"-l4 blockname"}, kCaller, c, lookup));
    EXPECT_FALSE(c.lines);
    EXPECT_EQ(c.lno, 4);

    EXPECT_EQ(fails({"-hx @t"}), "perl_Move() incorrect argument : `-hx @t'\n");
    EXPECT_EQ(fails({"-x @1"}), "perl_Move() incorrect argument : `-x @1'\n");
    // A number is refused where the option takes none: "-t3" fails, while "-e2" above is accepted.
    EXPECT_EQ(fails({"-t3 @1:2/3"}), "perl_Move() incorrect argument : `-t3 @1:2/3'\n");
}

TEST_F(MsgArgsTest, LinesFromScriptArrays) {
    // A name without a package is looked up in main, and the dot after it in the option marks an
    // array. Each element ends with one carriage return; the 300 characters are split into 254
    // without it and 46 with it, so they remain one line of the message.
    arrays["main::body"] = {"first", "", std::string(300, 'y')};
    parse({"-l @body."});
    EXPECT_EQ(*args.lines,
              (TextLines{"first\r", "\r", std::string(254, 'y'), std::string(46, 'y') + "\r"}));
    MsgArgs b;
    ok_or_end_run(parse_message_args(cfg, macros, {"-l @nosuch."}, kCaller, b, lookup));
    // When no such array exists, the text itself becomes the line, dot included.
    EXPECT_EQ(*b.lines, TextLines{"nosuch.\r"});
}

TEST_F(MsgArgsTest, TextsAreCutAndQuotesRemoved) {
    // The quotes go before the cut: cutting first would lose the closing quote and leave the
    // opening one in the origin.
    parse({"-o @\"" + std::string(70, 'o') + "\"", "-r @'tear'", "-e @" + std::string(70, 'e'),
           "-u @2:5020/30"});
    EXPECT_EQ(args.origin, std::string(63, 'o'));
    EXPECT_EQ(args.tear, "tear");
    EXPECT_EQ(args.echo, std::string(63, 'e'));
    EXPECT_EQ(args.route, "2:5020/30");
    MsgArgs b;
    ok_or_end_run(parse_message_args(cfg, macros, {"-o @", "-r @", "-e @", "-u @"}, kCaller, b, lookup));
    EXPECT_EQ(b.origin, "");
    EXPECT_EQ(b.tear, "");
    // An empty "-e @" leaves the area unset, while the other three options yield an empty text.
    EXPECT_FALSE(b.echo);
    EXPECT_EQ(b.route, "");
}

TEST_F(MsgArgsTest, DatesParseOrAreIgnoredWithALogLine) {
    LogCapture log(0);
    parse({"-d @01 Jan 24  12:00:00"});
    // This is noon UTC: 1704067200 for midnight plus 43200 seconds. The next form, with a weekday
    // and no seconds, must give the same.
    EXPECT_EQ(args.date, 1704110400);
    parse({"-d @Mon 1 Jan 24 12:00"});
    EXPECT_EQ(args.date, 1704110400);
    parse({"-d @yesterday"});
    // A date that cannot be read sets 0 instead of keeping the one parsed before.
    EXPECT_EQ(args.date, 0);
    auto lines = log.lines();
    EXPECT_EQ(lines, std::vector<std::string>{"incorrect date format `yesterday', ignored"});
    const std::time_t before = std::time(nullptr);
    // An empty date means the present time, so the result is held between two clock readings.
    parse({"-d @"});
    EXPECT_GE(args.date, before);
    EXPECT_LE(args.date, std::time(nullptr));
}

TEST_F(MsgArgsTest, PacketHeaderArrayOfNineStrings) {
    const std::vector<std::string> nine = {"2:5020/10", "2:5020/20.5", "01 Jan 24  12:00:00",
                                           "secret", "1", "2", "3", "4", "abcd"};
    std::string image;
    // The expected image comes from the same conversion the parser relies on, so this test shows
    // that the array reaches it, not that its bytes are right.
    ASSERT_TRUE(pkthdr_strings_to_image(nine, "", image));
    LogCapture log(0);
    arrays["main::eight"] = std::vector<std::string>(8, "x");
    arrays["Pkt::hdr"] = nine;
    // Neither option sets a header, but just one line is logged: the array of eight has the wrong
    // count, and the unknown name passes silently.
    parse({"-p eight.", "-p @nosuch"});
    EXPECT_FALSE(args.pkthdr);
    // The conversion names no function in its messages here.
    EXPECT_EQ(log.lines(), std::vector<std::string>{" wrong number of elements in pkt hdr array"});
    parse({"-p @Pkt::hdr."});
    EXPECT_EQ(args.pkthdr, image);
    parse({"-p eight"});  // a failed conversion keeps the header
    EXPECT_EQ(args.pkthdr, image);
}

}  // namespace
}  // namespace qordep::script
