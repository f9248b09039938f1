// Outbound names in the three styles, flavour letters and words, the name
// tests of the outbound scan, and busy flags.
#include <gtest/gtest.h>

#include <string>

#include "config/address_blocks.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_names.h"
#include "support/test_config.h"

namespace qordep {
namespace {

using test::TempDir;

// Works on the global cfg with main address 2:5020/1 in domain fidonet, and on one area whose path
// is the directory out/ of a temporary directory. Tests vary the area's options and compare the
// complete names.
class OutboundNames : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_config();
        cfg.settings.main_address = Addr{2, 5020, 1, 0, "fidonet"};
        area.path = dir.path() + "out/";
        // The area and the fixture share one options object, so a test that changes options
        // changes what the name functions see through area.
        area.options = options;
        dir.mkdir("out");
    }
    // cfg outlives the test, so system blocks added by one test are removed before the next
    // starts.
    void TearDown() override {
        cfg.address.system.clear();
        fresh_config();
    }
    TempDir dir;
    AreaDef area;
    std::shared_ptr<OutboundOptions> options = std::make_shared<OutboundOptions>();
};

// Net and node are written as four hex digits each: net 345 is 0x159, so 345/6 gives 01590006. The
// main zone 2 uses the plain directory unless no_main_zone is set. Other zones add at least three
// hex digits, four from 0x1000 on, and a point gets a .pnt directory with its number as eight
// digits.
TEST_F(OutboundNames, BinkleyNamesCarryZoneExtensionsAndPointDirectories) {
    struct Case {
        Addr dest;
        int no_main_zone;
        const char* want;  // below the temporary directory
    } cases[] = {
        {{2, 345, 6, 0, ""}, 0, "out/01590006"},
        {{3, 100, 2, 0, ""}, 0, "out.003/00640002"},
        {{2, 345, 6, 7, ""}, 0, "out/01590006.pnt/00000007"},
        {{2, 345, 6, 0, ""}, 1, "out.002/01590006"},
        {{0x1000, 1, 2, 0, ""}, 0, "out.1000/00010002"},
    };
    for (const Case& c : cases) {
        options->no_main_zone = c.no_main_zone;
        EXPECT_EQ(bink_out_name(cfg, c.dest, area).value(), dir / c.want) << c.want;
    }
    // The directories were not made by the test: asking for a name creates the zone and point
    // directories it needs.
    EXPECT_TRUE(is_directory(dir / "out.003"));
    EXPECT_TRUE(is_directory(dir / "out/01590006.pnt"));
}

TEST_F(OutboundNames, MultiDomainUsesTheAkaDomainElseMainAddressDomain) {
    // The domain becomes a directory below the area's path, and the zone extension moves from out
    // to that directory. Zone 2 still goes without one.
    options->multi_domain = 1;
    EXPECT_EQ(bink_out_name(cfg, Addr{2, 345, 6, 0, ""}, area).value(), dir / "out/fidonet/01590006");
    EXPECT_EQ(bink_out_name(cfg, Addr{3, 1, 1, 0, ""}, area).value(), dir / "out/fidonet.003/00010001");
    SystemDef line;
    line.address = Addr{21, 1, 100, 0, ""};
    line.domain = "fsxnet";
    // Zone 21 is 0x15, which gives the extension .015 in the name expected below.
    line.zones[0] = 21;
    cfg.address.system.add("SYS", std::move(line));
    // From here on the area names a system block, so the domain comes from that block and no
    // longer from the main address.
    area.system = "SYS";
    EXPECT_EQ(bink_out_name(cfg, Addr{21, 3, 4, 0, ""}, area).value(), dir / "out/fsxnet.015/00030004");
}

// Both styles write the address in decimal. The Brake style puts the domain in front, here that of
// the main address because the destination has none, and uses whole words as extensions where the
// Amiga style has the short Binkley ones.
TEST_F(OutboundNames, AmigaAndBrakeNamesAndTheirFiles) {
    const Addr dest{2, 345, 6, 0, ""};
    const std::string amiga = get_amiga4d_name(dest, area);
    EXPECT_EQ(amiga, dir / "out/2.345.6.0");
    EXPECT_EQ(outbound_packet_name(amiga, STYLE_AMIGA4D, FLAV_CRASH), amiga + ".cut");
    const std::string brake = get_brake_name(cfg, dest, area);
    EXPECT_EQ(brake, dir / "out/fidonet.2.345.6.0");
    EXPECT_EQ(outbound_packet_name(brake, STYLE_BRAKE, FLAV_HOLD), brake + ".Hold.Mail");
    // Flavour 0 counts as normal and is written out as a word in this style.
    EXPECT_EQ(outbound_flow_name(brake, STYLE_BRAKE, 0), brake + ".Normal.List");
    EXPECT_EQ(outbound_request_name(brake, STYLE_BRAKE), brake + ".Request");
    EXPECT_EQ(outbound_busy_name(brake, STYLE_BRAKE), brake + ".Busy");
    // In the Binkley style the flavour letter is the first letter of the extension: d and lo.
    EXPECT_EQ(outbound_flow_name("x", STYLE_BINKLEY, FLAV_DIR), "x.dlo");
    EXPECT_EQ(outbound_request_name("x", STYLE_BINKLEY), "x.req");
}

// Normal mail has two letters, o for packets and f for flow files, where the other flavours use
// the same letter for both. With Hold and Crash both set the letter is Hold's but the word is
// Crash's, so the two can't be derived from each other.
TEST(Flavours, LettersAndWordsFollowTheirPrecedence) {
    struct Case {
        std::uint16_t bits;
        char pkt, flo;
        const char* word;
    } cases[] = {
        {0, 'o', 'f', "Normal"},
        {FLAV_NORMAL, 'o', 'f', "Normal"},
        {FLAV_HOLD | FLAV_CRASH, 'h', 'h', "Crash"},
        {FLAV_IMM | FLAV_CRASH, 'i', 'i', "Immediate"},
        {FLAV_DIR, 'd', 'd', "Direct"},
        {FLAV_HOLD, 'h', 'h', "Hold"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pkt_flavor_char(c.bits), c.pkt) << c.bits;
        EXPECT_EQ(flo_flavor_char(c.bits), c.flo) << c.bits;
        EXPECT_STREQ(flavor_name_of_attr(c.bits), c.word) << c.bits;
    }
    // Letters are accepted in either case.
    EXPECT_STREQ(flavor_name_of_char('C'), "Crash");
    EXPECT_STREQ(flavor_name_of_char('o'), "Normal");
    // The flavour comes from the extension, in either case. Normal packets and flow files give 0,
    // and so does the worded Brake name, even with Crash in it.
    EXPECT_EQ(flavor_of_name("/o/01590006.out"), 0);
    EXPECT_EQ(flavor_of_name("/o/01590006.flo"), 0);
    EXPECT_EQ(flavor_of_name("/o/01590006.HUT"), FLAV_HOLD);
    EXPECT_EQ(flavor_of_name("/o/fidonet.2.345.6.0.Crash.Mail"), 0);
    EXPECT_EQ(get_flavor_char("01590006.cut"), 'c');
    // A name without a dot has no extension and gives 0.
    EXPECT_EQ(get_flavor_char("nodot"), 0);
}

TEST(OutboundScanNames, NameTests) {
    // A Binkley name is eight hex digits and one extension; a g among the digits or a second
    // extension fails. The other two styles accept the same names, so the strict test belongs to
    // the Binkley style.
    EXPECT_TRUE(is_bink_name("01590006.out", STYLE_BINKLEY));
    EXPECT_FALSE(is_bink_name("01590006.out.bak", STYLE_BINKLEY));
    EXPECT_FALSE(is_bink_name("0159000g.out", STYLE_BINKLEY));
    EXPECT_TRUE(is_bink_name("01590006.out.bak", STYLE_BRAKE));
    EXPECT_TRUE(is_bink_name("0159000g.out", STYLE_AMIGA4D));
    // The bare name stands for the main zone. An extension has three hex digits, or four when the
    // zone needs them: zone 3 is 003, so 03 and 0003 are both refused, while 3e8 and 1000 pass.
    for (const char* good : {"OUT", "OUT.003", "OUT.3e8", "OUT.1000"})
        EXPECT_TRUE(is_zone_dir(good)) << good;
    for (const char* bad : {"OUT.BAK", "OUT.0003", "OUT.qdx", "OUT.03"})
        EXPECT_FALSE(is_zone_dir(bad)) << bad;
}

TEST(OutboundScanNames, KnownDomainsComeFromSystemBlocksAndMainAddress) {
    fresh_config();
    cfg.settings.main_address = Addr{2, 5020, 1, 0, "fidonet"};
    SystemDef line;
    line.domain = "FsxNet";
    cfg.address.system.add("S", std::move(line));
    // Domains are compared without regard to case, both those of system blocks and that of the
    // main address.
    EXPECT_TRUE(is_known_domain(cfg, "fsxnet"));
    EXPECT_TRUE(is_known_domain(cfg, "FIDONET"));
    EXPECT_FALSE(is_known_domain(cfg, "othernet"));
    // A known domain passes alone or with a zone extension in the usual form; 15 has too few
    // digits, and a good extension doesn't help an unknown domain.
    EXPECT_TRUE(is_domain_zone_dir(cfg, "fsxnet.015"));
    EXPECT_TRUE(is_domain_zone_dir(cfg, "fidonet"));
    EXPECT_FALSE(is_domain_zone_dir(cfg, "fidonet.15"));
    EXPECT_FALSE(is_domain_zone_dir(cfg, "other.015"));
    cfg.address.system.clear();
    fresh_config();
}

// Packet, flow and request files of one node must lead to the same flag, or two writers could hold
// the node at once. The flag replaces the extension, in Brake names the flavour word as well. A
// hex name is put in lower case: 0159000A.OUT gives 0159000a.bsy.
TEST(BusyNames, EveryFileOfANodeGivesTheFlagItsWritersCreate) {
    struct Case {
        const char* file;
        const char* flag;
    } cases[] = {
        {"/o.003/00640002.cut", "/o.003/00640002.bsy"},
        {"/o/0159000A.OUT", "/o/0159000a.bsy"},
        {"/o/01590006.pnt/00000007.hlo", "/o/01590006.pnt/00000007.bsy"},
        {"/o/2.345.6.0.clo", "/o/2.345.6.0.bsy"},
        {"/o/fidonet.2.345.6.0.Crash.Mail", "/o/fidonet.2.345.6.0.Busy"},
        {"/o/fidonet.2.345.6.0.Normal.List", "/o/fidonet.2.345.6.0.Busy"},
        {"/o/fidonet.2.345.6.0.Request", "/o/fidonet.2.345.6.0.Busy"},
    };
    for (const Case& c : cases) EXPECT_EQ(busy_flag_for_file(c.file), c.flag) << c.file;
    // The two helpers split a path behind its last slash, and the slash stays with the directory.
    EXPECT_EQ(strip_dir("/a/b/c.out"), "c.out");
    EXPECT_EQ(cut_to_dir("/a/b/c.out"), "/a/b/");
}

TEST(BusyFlags, ExclusiveCreationAndOnlyOurOwnFlagsAreRemoved) {
    test::LogCapture log;
    TempDir dir;
    fresh_config();
    const std::string flag = dir / "01590006.bsy";
    // 1 means the caller may go on, 0 that the node is busy.
    ASSERT_EQ(create_bsy(cfg, flag), 1);
    EXPECT_TRUE(path_exists(flag));
    // A flag this run holds itself is busy too, and the refused call doesn't add to the count of
    // held flags.
    EXPECT_EQ(create_bsy(cfg, flag), 0);
    EXPECT_EQ(held_busy_flags(), 1);
    remove_bsy(flag);
    EXPECT_FALSE(path_exists(flag));
    // Once removed, the flag can be taken again. It stays held from here for the clean-up below.
    EXPECT_EQ(create_bsy(cfg, flag), 1);

    // Another program's flag is never removed.
    const std::string foreign = dir.write("00010002.bsy", "");
    remove_bsy(foreign);
    EXPECT_TRUE(path_exists(foreign));

    // The clean-up removes what this run still holds, even after flags were
    // switched off in between.
    cfg.settings.ignore_bsy = true;
    // With flags ignored the call still lets the caller go on, but it creates no file and holds
    // nothing.
    EXPECT_EQ(create_bsy(cfg, dir / "00030004.bsy"), 1);
    EXPECT_FALSE(path_exists(dir / "00030004.bsy"));
    remove_held_busy_flags();
    // Clean-up goes by the list of held flags, not by the setting, so the flag made earlier goes
    // while the foreign one stays.
    EXPECT_FALSE(path_exists(flag));
    EXPECT_TRUE(path_exists(foreign));
    EXPECT_EQ(held_busy_flags(), 0);
    fresh_config();
}

TEST(BusyFlags, ACreationErrorIsLoggedAndCountsAsBusy) {
    test::LogCapture log;
    fresh_config();
    // The directory doesn't exist, so the creation itself fails. The caller gets the same 0 as for
    // a busy node and must leave it alone.
    EXPECT_EQ(create_bsy(cfg, "/nonexistent-dir-for-qordep/x.bsy"), 0);
    // Stops the test here if nothing was logged, because back() needs at least one line.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("create_bsy: error creating busy flag"), std::string::npos);
}

}  // namespace
}  // namespace qordep
