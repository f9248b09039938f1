// Routing by ROUTING lines without nodelists: target patterns, the route-to
// address built from <dest>, flavour words, and when a message is marked.
#include <gtest/gtest.h>

#include <string>

#include "config/address_blocks.h"
#include "config/config.h"
#include "base/names.h"
#include "compose/routing.h"
#include "support/test_config.h"

namespace qordep {
namespace {

Addr pat(const std::string& text) {
    Addr a;
    EXPECT_TRUE(str_to_addr_mask(text, a)) << text;
    return a;
}

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_config();
        cfg.settings.main_address = Addr{2, 5020, 1, 0, "fidonet"};
    }
    void TearDown() override {
        cfg.address.routing.clear();
        fresh_config();
    }
    void add_rule(const std::string& block, std::vector<std::uint16_t> flavours,
                  const std::string& dest, std::vector<std::string> targets) {
        RouteRule r;
        for (std::size_t i = 0; i < flavours.size(); ++i) r.flavours[i] = flavours[i];
        r.dest = pat(dest);
        for (const std::string& t : targets) r.targets.push_back(pat(t));
        cfg.address.routing.add(block, std::move(r));
    }
};

TEST_F(Routing, PatternsMatchByPartWithWildcards) {
    struct Case {
        const char* dest;
        const char* pattern;
        bool want;
    } cases[] = {
        {"2:345/7", "2:345/*", true},     {"2:345/7", "2:*/*", true},
        {"2:345/7", "3:*/*", false},      {"2:345/7", "*:345/7", true},
        {"2:345/7.1", "2:345/7", false},  {"2:345/7.1", "2:345/7.*", true},
        {"2:345/7.1", "2:345/7.1", true}, {"2:345/7", "2:346/*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_pattern_matches(cfg, pat(c.dest), pat(c.pattern)).value(), c.want)
            << c.dest << " " << c.pattern;
}

TEST_F(Routing, TheRouteTakesStarredPartsFromTheDestination) {
    // An omitted point is point 0: a point's mail goes to its boss node.
    EXPECT_EQ(addr_to_str(route_target(cfg, pat("2:345/7.3"), pat("2:*/*")).value()), "2:345/7");
    EXPECT_EQ(addr_to_str(route_target(cfg, pat("2:345/7.3"), pat("2:*/*.*")).value()), "2:345/7.3");
    EXPECT_EQ(addr_to_str(route_target(cfg, pat("2:345/7"), pat("2:5020/1")).value()), "2:5020/1");
    // Without a nodelist a hub node "#" is the destination's own node.
    EXPECT_EQ(addr_to_str(route_target(cfg, pat("2:345/7"), pat("2:345/#")).value()), "2:345/7");
    // A "#" elsewhere gives no wildcard number in the route.
    EXPECT_EQ(addr_to_str(route_target(cfg, pat("2:345/7"), pat("#:#/1")).value()), "2:345/1");
}

TEST_F(Routing, TheFirstMatchingLineDecidesAndAppliesItsFlavours) {
    add_rule("R", {FLAV_CRASH, std::uint16_t(FLAV_HOLD | kRouteNegated)}, "2:345/1", {"2:345/*"});
    add_rule("R", {FLAV_DIR}, "2:5/1", {"2:*/*"});
    MsgRec m;
    m.dest = pat("2:345/7");
    m.flavour = FLAV_HOLD;
    ASSERT_TRUE(route_by_block(cfg, "R", m, {}, "", false).ok());
    EXPECT_EQ(addr_to_str(m.route_to), "2:345/1");
    EXPECT_EQ(m.flavour, FLAV_CRASH);
    // The route and flavour alone mark nothing, unless asked.
    EXPECT_EQ(m.status & ST_CHANGED, 0u);

    MsgRec n;
    n.dest = pat("2:10/3");
    ASSERT_TRUE(route_by_block(cfg, "R", n, {}, "", true).ok());
    EXPECT_EQ(addr_to_str(n.route_to), "2:5/1");
    EXPECT_EQ(n.flavour, FLAV_DIR);
    EXPECT_NE(n.status & ST_CHANGED, 0u);

    MsgRec o;
    o.dest = pat("3:10/3");
    o.route_to = pat("3:10/3");
    o.flavour = FLAV_HOLD;
    ASSERT_TRUE(route_by_block(cfg, "R", o, {}, "", true).ok());
    EXPECT_EQ(addr_to_str(o.route_to), "3:10/3");
    EXPECT_EQ(o.flavour, FLAV_HOLD);
    EXPECT_EQ(o.status & ST_CHANGED, 0u);
}

TEST_F(Routing, ALoopThroughTheRouteIsFlaggedAndMarked) {
    add_rule("R", {}, "2:345/1", {"2:*/*"});
    MsgRec m;
    m.dest = pat("2:345/7");
    // We passed it on before, and it came back from 2:345/1.
    const TextLines vias = {"\x01Via 2:5020/1 @20240101.000000.UTC x\r",
                            "\x01Via 2:345/1 @20240101.000000.UTC x\r"};
    ASSERT_TRUE(route_by_block(cfg, "R", m, vias, "", false).ok());
    EXPECT_NE(m.status & ST_ZALOOP, 0u);
    EXPECT_NE(m.status & ST_CHANGED, 0u);
}

}  // namespace
}  // namespace qordep
