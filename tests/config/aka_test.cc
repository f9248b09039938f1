// Choosing the AKA from a SYSTEM block.
#include "config/aka.h"

#include "config/config.h"
#include "config/config_data_fixture.h"
#include "config/address_blocks.h"
#include "config/areas.h"
#include "message/macro_values.h"
#include "message/message.h"
#include "session/macro_source.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

// One SYSTEM block of three lines serves the tests: two for domain alpha that share zone 1, one
// for beta. The main address 9:9/9 is on none of them, so getting it back proves the fallback.
class AkaTest : public ConfigDataTest {
protected:
    void SetUp() override {
        ConfigDataTest::SetUp();
        str_to_addr("9:9/9@main", cfg.settings.main_address);
        ok(def_data_system, "Sys", "1:100/10 alpha 1 2");
        ok(def_data_system, "Sys", "1:100/20.1 alpha 1");
        ok(def_data_system, "Sys", "5:10/5 beta 5");
    }
    static Addr A(const char* text) {
        Addr a;
        EXPECT_TRUE(str_to_addr(text, a)) << text;
        return a;
    }
};

// An exact address wins, otherwise the first line listing the zone is taken. Zone 2 is listed on
// the first line, so 2:7/7 gets 1:100/10. Zone 0 must not match the unused zero entries of a zone
// list.
TEST_F(AkaTest, BestLineForTheDestinationZone) {
    const struct {
        const char* dest;
        const char* aka;
        const char* domain;
    } cases[] = {
        {"1:100/20.1", "1:100/20.1", "alpha"},
        {"1:100/30", "1:100/10", "alpha"},
        {"1:100/10.5", "1:100/10", "alpha"},
        {"1:999/1", "1:100/10", "alpha"},
        {"2:7/7", "1:100/10", "alpha"},
        {"5:10/5", "5:10/5", "beta"},
        {"4:1/1", "9:9/9", "main"},
        {"0:1/1", "9:9/9", "main"},
    };
    for (const auto& c : cases) {
        Addr out;
        // True means that the block was found, even where no line fits and the main address is
        // returned.
        EXPECT_TRUE(match_aka(cfg, "SYS", A(c.dest), out)) << c.dest;
        EXPECT_EQ(addr_to_str(out), c.aka) << c.dest;
        EXPECT_EQ(out.domain, c.domain) << c.dest;
    }
}

// False reports a missing block, yet the output is still filled with the main address and its
// domain.
TEST_F(AkaTest, NoBlockGivesTheMainAddress) {
    Addr out;
    EXPECT_FALSE(match_aka(cfg, "", A("1:100/10"), out));
    EXPECT_EQ(addr_to_str(out), "9:9/9");
    EXPECT_FALSE(match_aka(cfg, "NOSUCH", A("1:100/10"), out));
    EXPECT_EQ(out.domain, "main");
}

TEST_F(AkaTest, AllTwentyZonesAreWalked) {
    ok(def_data_system, "Full", "3:3/3 full 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21");
    Addr out;
    // Zone 20 is the last one kept, so this match needs the walk to reach the end of the list.
    EXPECT_TRUE(match_aka(cfg, "full", A("20:1/1"), out));
    EXPECT_EQ(addr_to_str(out), "3:3/3");
    EXPECT_TRUE(match_aka(cfg, "full", A("21:1/1"), out));  // the 21st zone was not kept
    EXPECT_EQ(addr_to_str(out), "9:9/9");
}

// The area line names "sys" as its block, so zone 5 gives 5:10/5. An unknown area has no block and
// yields the main address.
TEST_F(AkaTest, ChooserUsesTheSelectedAreasSystemBlock) {
    mkdir(home_ + "m");
    std::string arg = "m net sys";
    define_area_of(cfg, AREA_MSG, arg, kPos);
    CurMsgState cur;
    cur.area_tag = "NET";
    EXPECT_EQ(addr_to_str(selected_area_aka(cfg, cur, A("5:1/1"))), "5:10/5");
    cur.area_tag = "OTHER";
    EXPECT_EQ(addr_to_str(selected_area_aka(cfg, cur, A("5:1/1"))), "9:9/9");
}

}  // namespace
