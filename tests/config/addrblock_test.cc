// Address data blocks: item syntax, records and exact error texts.
#include "config/address_blocks.h"

#include <fstream>

#include "config/config.h"
#include "config/archivers.h"
#include "config/config_data_fixture.h"
#include "base/names.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

// ADDRESSPACKER lines name archivers of the compress configuration.
class AddrBlockTest : public ConfigDataTest {
protected:
    // cfg is shared between tests, so the archivers are dropped here before the base fixture
    // cleans up the rest.
    void TearDown() override {
        cfg.archivers.clear();
        ConfigDataTest::TearDown();
    }
    // Writes one complete definition per name and reads the file back. The reader looks each
    // program up and fails if it is absent, hence /bin/sh for both commands.
    void define_archivers(std::initializer_list<const char*> names) {
        const std::string path = home_ + "compress.cfg";
        {
            // The inner block closes the stream, so the whole text is on disk before it is read.
            std::ofstream out(path, std::ios::binary);
            for (const char* name : names)
                out << "Archiver " << name << "\nExtension " << name
                    << "\nIdent 0,504b0304\nAdd /bin/sh %a %f\nExtract /bin/sh %a %f\n"
                       "End Archiver\n";
        }
        ASSERT_TRUE(read_compress_cfg(cfg.archivers, path));
    }
};

// Start of the expected messages: the bell character, then the position that the fixture passes to
// the handlers.
std::string P() { return std::string("\a") + ConfigDataTest::kPos; }

struct BadLine {
    DataHandler handler;
    const char* line;
    std::string expected;
};

// Messages are compared whole, including whether a newline ends them: the syntax and length texts
// for passwordname, lengthaddress and pktlength have none.
TEST_F(AddrBlockTest, MalformedItemsGiveExactMessages) {
    define_archivers({"ZIP"});
    // Several lines sit just past a limit: zone 65536 does not fit 16 bits, and 2048m is 2048 *
    // 1048576 = 2147483648, one more than a signed 32-bit value holds. Where an address is missing
    // altogether, the message quotes an empty text.
    const BadLine cases[] = {
        {def_data_address, "1:23/* 1:24/*", P() + " incorrect address : `1:23/* 1:24/*'\n"},
        {def_data_address, "fido", P() + " incorrect address : `fido'\n"},
        {def_data_routing, "crash hold", P() + " incorrect argument count\n"},
        {def_data_routing, "crash 1:23/*", P() + " incorrect argument count\n"},
        {def_data_routing, "!foo 1:2/3", P() + " incorrect <dest> : `!foo'\n"},
        {def_data_routing, "1:2/3 1:2/4 x", P() + " incorrect <target> : `x'\n"},
        {def_data_readdresslist, "1:2/3", P() + " incorrect address : `'\n"},
        {def_data_readdresslist, "x 1:2/3", P() + " incorrect address : `x'\n"},
        {def_data_passwordaddress, "secret 1:2/*", P() + " incorrect address : `1:2/*'\n"},
        {def_data_passwordaddress, "secret", P() + " incorrect address : `'\n"},
        {def_data_passwordname, "pw", P() + " syntax:`pw'"},
        {def_data_passwordname, "pw \"\"", P() + " syntax:`pw \"\"'"},
        {def_data_system, "1:23/* fidonet 1", P() + " incorrect address : `1:23/*'\n"},
        {def_data_system, "1:23/45 fidonet", P() + " no zones defined\n"},
        {def_data_system, "1:23/45 fidonet x", P() + " incorrect zone : `x'\n"},
        {def_data_system, "1:23/45 fidonet 1 65536", P() + " incorrect zone : `65536'\n"},
        {def_data_addressname, "x Sysop", P() + " incorrect address : `x'\n"},
        {def_data_addresspacker, "x ZIP 1", P() + " incorrect address : `x'\n"},
        {def_data_addresspacker, "1:*/* RAR 1", P() + " packer undefined : `RAR'\n"},
        {def_data_addresspacker, "1:*/* zip 12q", P() + " syntax (length): `12q'\n"},
        {def_data_addresspacker, "1:*/* zip 2048m", P() + " syntax (length): `2048m'\n"},
        {def_data_addresspacker, "1:*/* zip 1k CRASH PVT",
         P() + " incorrect attribute : `PVT'\n"},
        {def_data_lengthaddress, "big 1:*/*", P() + " incorrect length (big) for tagname T"},
        {def_data_pktlength, "3000000000 1:*/*",
         P() + " incorrect length (3000000000) for tagname T"},
        {def_data_pktlength, "2M", P() + " incorrect address `' for tagname: `T'\n"},
        {def_data_pktlength, "2M 1:2/3 4:5/6",
         P() + " incorrect address `1:2/3 4:5/6' for tagname: `T'\n"},
    };
    for (const BadLine& c : cases) {
        // The clean-up between cases also drops the archivers.
        free_config_data(cfg);
        // The cases with a bad length or attribute need ZIP defined; otherwise they would end at
        // the undefined packer message before reaching the later words.
        define_archivers({"ZIP"});
        EXPECT_EQ(fails(c.handler, "T", c.line), c.expected) << c.line;
    }
}

// Leading flavour words are collected first, the next word is the destination and the remaining
// ones are targets. Tags are found regardless of case: the block is stored as "r" and looked up as
// "R".
TEST_F(AddrBlockTest, RoutingKeepsFlavoursDestinationAndTargets) {
    ok(def_data_routing, "r", "crash !hold 1:23/* 1:24/* 2:*/*");
    const auto* b = cfg.address.routing.find("R");
    ASSERT_NE(b, nullptr);
    const RouteRule& r = b->items.at(0);
    EXPECT_EQ(r.flavours[0], FLAV_CRASH);
    // The exclamation mark adds a flag bit to the flavour, so both must be compared together.
    EXPECT_EQ(r.flavours[1], FLAV_HOLD | kRouteNegated);
    // A zero follows the last flavour and marks the end of the used entries.
    EXPECT_EQ(r.flavours[2], 0);
    EXPECT_EQ(r.dest.net, 23);
    ASSERT_EQ(r.targets.size(), 2u);
    EXPECT_EQ(r.targets[1].zone, 2);

    // Ten flavours fit. The eleventh, Crash, is still consumed as a flavour word, so the
    // destination is 1:1/1 and not the surplus word.
    ok(def_data_routing, "r", "normal dir crash imm hold normal dir crash imm hold Crash 1:1/1 2:2/2");
    // A second line for the same tag is appended to the block, which makes this rule item 1.
    const RouteRule& r2 = cfg.address.routing.find("R")->items.at(1);
    EXPECT_EQ(r2.flavours[9], FLAV_HOLD);  // the eleventh word is dropped
    EXPECT_EQ(r2.dest.zone, 1);
}

TEST_F(AddrBlockTest, PasswordsAndSystemsAreStoredAsWritten) {
    ok(def_data_passwordaddress, "pw", "verylongpassword 2:5020/1");
    const auto& pa = cfg.address.passwordaddress.find("PW")->items.at(0);
    // Passwords are cut to eight characters: "verylongpassword" becomes "verylong".
    EXPECT_EQ(pa.password, "verylong");
    EXPECT_EQ(pa.address.net, 5020);

    // Quotes keep the name together, and the two blanks inside it are not merged.
    ok(def_data_passwordname, "pn", "secret \"John  Doe\"");
    EXPECT_EQ(cfg.address.passwordname.find("pn")->items.at(0).name, "John  Doe");

    // The domain comes from the second word, not from the @x in the address. Zones fill the array
    // from the front and the next entry stays 0.
    ok(def_data_system, "Sys", "1:23/45@x fidonet 1 2 3");
    const auto& s = cfg.address.system.find("sys")->items.at(0);
    EXPECT_EQ(s.domain, "fidonet");
    EXPECT_EQ(s.zones[0], 1);
    EXPECT_EQ(s.zones[2], 3);
    EXPECT_EQ(s.zones[3], 0);
}

TEST_F(AddrBlockTest, PackerSizesAndAttributes) {
    define_archivers({"ZIP", "ARJ"});
    // The suffix k multiplies by 1024, so 512k is 524288; M multiplies by 1048576, so 2M is
    // 2097152. The attribute words are kept as one text.
    ok(def_data_addresspacker, "P", "*:*/*.* ZIP 512k CRASH !HOLD");
    // A dash is accepted as packer although no archiver has that name, and a dash as size is
    // stored as 0.
    ok(def_data_addresspacker, "P", "1:*/* - -");
    ok(def_data_addresspacker, "P", "1:*/* ARJ 2M");
    const auto& items = cfg.address.addresspacker.find("P")->items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].packer, "ZIP");
    EXPECT_EQ(items[0].max_size, 524288);
    EXPECT_EQ(items[0].attributes, "CRASH !HOLD");
    EXPECT_EQ(items[1].packer, "-");
    EXPECT_EQ(items[1].max_size, 0);
    EXPECT_EQ(items[2].max_size, 2097152);
    EXPECT_EQ(items[2].attributes, "");
}

TEST_F(AddrBlockTest, LengthsAndOneBlockAcrossLines) {
    // Both spellings of the tag lead to one block, so the map holds one entry with two items in
    // line order. A length without suffix is taken as it stands.
    ok(def_data_pktlength, "L", "2M 1:*/*");
    ok(def_data_pktlength, "l", "100 2:*/*");
    const auto* b = cfg.address.pktlength.find("L");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->items.size(), 2u);
    EXPECT_EQ(b->items[0].length, 2097152);
    EXPECT_EQ(b->items[1].length, 100);
    EXPECT_EQ(b->items[1].pattern.zone, 2);
    EXPECT_EQ(cfg.address.pktlength.size(), 1u);
    ok(def_data_lengthaddress, "LA", "1k 1:2/3");
    EXPECT_EQ(cfg.address.lengthaddress.find("LA")->items.at(0).length, 1024);
}

TEST_F(AddrBlockTest, ReaddressListRegistersAfterBothAddresses) {
    // The first address is valid and the second is not. The tag must still be free afterwards, so
    // a failed line leaves no empty block behind.
    fails(def_data_readdresslist, "rl", "1:2/3 bad");
    EXPECT_TRUE(tag_is_free(cfg, "RL"));
    // Words after the second address have no effect.
    ok(def_data_readdresslist, "rl", "1:2/3 4:5/6 ignored");
    const auto& r = cfg.address.readdresslist.find("RL")->items.at(0);
    EXPECT_EQ(r.to.zone, 4);
}

TEST_F(AddrBlockTest, AddressNamePatternsFollowUseRegexp) {
    ok(def_data_addressname, "an", "1:*/* Sysop of somewhere that is very long indeed");
    const auto& a = cfg.address.addressname.find("an")->items.at(0);
    // The name is cut to 35 characters, which drops "g indeed".
    EXPECT_EQ(a.name, "Sysop of somewhere that is very lon");
    // Without use_regexp the name is plain text and no expression is compiled.
    EXPECT_FALSE(a.rx.valid());
    cfg.settings.use_regexp = true;
    ok(def_data_addressname, "an", "1:*/* ^sys");
    EXPECT_TRUE(cfg.address.addressname.find("an")->items.at(1).rx.valid());
    // The bracket is left open, so the expression cannot be compiled. Just the start of the
    // message is compared, because the reason in the parentheses comes from the regular expression
    // code.
    std::string err = fails(def_data_addressname, "an", "1:*/* [abc");
    EXPECT_EQ(err.rfind(P() + " regular expression syntax : `[abc' (", 0), 0u) << err;
}

}  // namespace
