// Headers of new packets: origin from our AKA (FSC-0048 points), destination
// from the route-to address, UTC date, product code and passwords.
#include <gtest/gtest.h>

#include <string>

#include "config/address_blocks.h"
#include "config/areas.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "packet/packet_header.h"
#include "support/test_config.h"

namespace qordep {
namespace {

// The header is filled from the global cfg, so each test starts from a fresh configuration and
// takes its areas and password blocks out again at the end. The log is captured to check what is
// reported.
class PktHeader : public ::testing::Test {
protected:
    void SetUp() override { fresh_config(); }
    void TearDown() override {
        cfg.address.passwordaddress.clear();
        cfg.areas.list(AREA_OUTBOUND).clear();
        cfg.areas.list(AREA_PKT).clear();
        fresh_config();
    }
    // Adds one address with its password to a named block. Calls with the same block name collect
    // in that block, so one block can hold different passwords for a node and its points.
    void password(const std::string& block, const std::string& pw, Addr a) {
        PasswordAddressDef d;
        d.password = pw;
        d.address = a;
        cfg.address.passwordaddress.add(block, std::move(d));
    }
    test::LogCapture log{4};
};

TEST_F(PktHeader, PointAkaGivesFsc48OriginAndUtcDate) {
    MsgRec rec;
    rec.route_to = Addr{2, 345, 6, 0, ""};
    // 2024-01-01 00:30 at UTC+3 is still 31 Dec 2023 in UTC.
    const std::time_t t = 1704067200 + 1800 - 3 * 3600;
    PktHdr h = fill_pkt_hdr_at(cfg, rec, Addr{2, 5020, 1, 7, ""}, "NOAREA", t);
    // For a point the net field holds 0xffff and the real net moves to the auxiliary field. A
    // reader puts the address together from both.
    EXPECT_EQ(h.orig_net, 0xffff);
    EXPECT_EQ(h.aux_net, 5020);
    EXPECT_EQ(h.orig_node, 1);
    EXPECT_EQ(h.orig_point, 7);
    EXPECT_EQ(h.orig_zone, 2);
    EXPECT_EQ(h.orig_zone_q, 2);
    EXPECT_EQ(h.dest_net, 345);
    EXPECT_EQ(h.dest_zone_q, 2);
    EXPECT_EQ(h.year, 2023);
    // Months count from 0, so December is 11.
    EXPECT_EQ(h.month, 11);
    EXPECT_EQ(h.day, 31);
    EXPECT_EQ(h.hour, 21);
    EXPECT_EQ(h.minute, 30);
    EXPECT_EQ(h.baud, 0);
    EXPECT_EQ(h.pkt_type, 2);
    EXPECT_EQ(h.cap_word, 1);
    // The capability word with its two bytes swapped: 0x0001 becomes 0x0100.
    EXPECT_EQ(h.cw_copy, 0x100);
    EXPECT_EQ(h.prod_code_lo, 0xfe);
    EXPECT_EQ(h.prod_code_hi, 0);
    EXPECT_EQ(h.rev_major, 1);
    EXPECT_EQ(h.rev_minor, 2);
    EXPECT_EQ(h.password_text(), "");

    // With point 0 the net goes back to its own field and the auxiliary net is 0.
    h = fill_pkt_hdr_at(cfg, rec, Addr{2, 5020, 1, 0, ""}, "NOAREA", t);
    EXPECT_EQ(h.orig_net, 5020);
    EXPECT_EQ(h.aux_net, 0);
}

TEST_F(PktHeader, PasswordComesFromTheOutboundAreaBlockElseThePacketAreaBlock) {
    AreaDef b;
    b.tag = "OUT";
    auto bink_options = std::make_shared<OutboundOptions>();
    bink_options->password = "BPW";
    b.options = bink_options;
    cfg.areas.list(AREA_OUTBOUND).push_back(b);
    AreaDef p;
    // Same tag as the outbound area above but another password block, so the result shows which
    // list is asked first.
    p.tag = "OUT";
    auto pkt_options = std::make_shared<PacketOptions>();
    pkt_options->password = "PPW";
    p.options = pkt_options;
    cfg.areas.list(AREA_PKT).push_back(p);
    // A second packet area with the same options but a tag that no outbound area has, which makes
    // the look-up go on to the packet areas.
    p.tag = "PKTONLY";
    cfg.areas.list(AREA_PKT).push_back(p);
    password("BPW", "binkpw", Addr{2, 345, 6, 0, ""});
    password("PPW", "pktpw", Addr{2, 345, 6, 0, ""});
    password("PPW", "pointpw", Addr{2, 345, 6, 1, ""});
    MsgRec rec;
    rec.route_to = Addr{2, 345, 6, 0, ""};
    // The tag is given in lower case and still finds OUT.
    EXPECT_EQ(fill_pkt_hdr(cfg, rec, Addr{2, 5020, 1, 0, ""}, "out").password_text(), "binkpw");
    EXPECT_EQ(fill_pkt_hdr(cfg, rec, Addr{2, 5020, 1, 0, ""}, "PKTONLY").password_text(), "pktpw");
    // The point has an entry of its own, and the match includes the point number.
    rec.route_to.point = 1;
    EXPECT_EQ(fill_pkt_hdr(cfg, rec, Addr{2, 5020, 1, 0, ""}, "PKTONLY").password_text(),
              "pointpw");
    // A point without an entry gets no password; that of its node 2:345/6 is not used instead.
    rec.route_to.point = 2;
    EXPECT_EQ(fill_pkt_hdr(cfg, rec, Addr{2, 5020, 1, 0, ""}, "PKTONLY").password_text(), "");
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("pktpw"), std::string::npos) << "a password was logged: " << line;
}

TEST_F(PktHeader, AnUndefinedPasswordBlockIsLoggedAndGivesNoPassword) {
    AreaDef p;
    p.tag = "P";
    auto options = std::make_shared<PacketOptions>();
    options->password = "NOSUCH";
    p.options = options;
    cfg.areas.list(AREA_PKT).push_back(p);
    MsgRec rec;
    rec.route_to = Addr{2, 345, 6, 0, ""};
    // A block name that leads nowhere doesn't stop the packet: the header is still filled, with an
    // empty password.
    EXPECT_EQ(fill_pkt_hdr(cfg, rec, Addr{2, 5020, 1, 0, ""}, "P").password_text(), "");
    bool logged = false;
    // Collects over the whole log, so the message may stand at any place among other lines.
    for (const std::string& line : log.lines())
        logged |= line.find("can`t find password data block `NOSUCH'") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qordep
