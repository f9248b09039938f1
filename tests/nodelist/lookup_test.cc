// Node look-ups through both index kinds.
#include <gtest/gtest.h>

#include "base/end_run.h"

#include "config/config_data_fixture.h"
#include "base/address.h"
#include "config/config.h"
#include "base/fs.h"
#include "nodelist/lookup.h"
#include "nodelist/ndl_format.h"
#include "config/nodelist_blocks.h"
#include "nodelist/nodelist_fixture.h"
#include "support/test_config.h"

namespace qordep_test {
namespace {

using namespace qordep;

// Builds real nodelist indexes in a scratch directory and asks for nodes through them, once by
// NODELIST blocks and once by a version-9 block. SetUp writes the nodelists, then has the
// configuration handlers define four blocks, which leaves the index files that the later tests
// read, damage or delete. is_listed and is_v9_listed question one block, while ndl_find and
// is_in_hub_segment go through the whole configured set. value_or_end_run unwraps results that can
// fail and throws Fatal when an index cannot be opened.
Addr A(const std::string& text) {
    Addr a;
    EXPECT_TRUE(str_to_addr(text, a)) << text;
    return a;
}

class LookupTest : public ConfigDataTest {
protected:
    void SetUp() override {
        ConfigDataTest::SetUp();
        cfg.settings.main_address = A("2:5020/1");
        nl_ = dir_ + "/nl/";
        mkdir(nl_);
        // The unnamed stream is closed at the end of the statement, so the nodelist is complete on
        // disk before a block is defined on it.
        std::ofstream(nl_ + "NODELIST.123", std::ios::binary) << test::zone2_nodelist();
        std::ofstream(nl_ + "SEG.LST", std::ios::binary)
            << test::nodelist({"Host,500,Seg,x,y", ",1,N,x,y"});
        // Defining the blocks prints to standard output; the capture keeps that out of the test
        // log.
        testing::internal::CaptureStdout();
        // The first word of each definition is the extension of its index files. All four blocks
        // share one directory, so the extensions must differ or one index would overwrite another.
        ok(def_data_nodelist, "world", "ndx " + nl_ + " NODELIST");
        ok(def_data_nodelist, "seg", "seg " + nl_ + " SEG.LST");
        // The same segment as in the block before, but with zone 3 given in the entry, since
        // SEG.LST has no Zone line of its own.
        ok(def_data_nodelist, "seg3", "sg3 3 " + nl_ + " SEG.LST");
        ok(def_data_version9, "v9", "v9x " + nl_ + " NODELIST");
        testing::internal::GetCapturedStdout();
    }
    // The result is dereferenced unchecked, so the name must be one that SetUp has defined.
    NodelistBlock& ndl(const char* name) {
        return *find_nodelist_block(cfg.nodelists.nodelist, name);
    }
    NodelistBlock& v9() { return cfg.nodelists.version9.front(); }
    static std::uint16_t main_zone() { return cfg.settings.main_address.zone; }
    static bool in_hub(const char* a, const char* hub) {
        // The set is put together anew on each call, so a block switched off in the middle of a
        // test is seen at once.
        return value_or_end_run(is_in_hub_segment(configured_nodelists(cfg), A(a), A(hub)));
    }
    std::string nl_;
};

TEST_F(LookupTest, NodelistBlockGivesUplinkRegionAndTheLine) {
    // An empty line means that the caller's string must stay untouched; uplink and region matter
    // only for listed nodes.
    struct Case {
        const char* block;
        const char* addr;
        bool listed;
        unsigned uplink, region;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"world", "2:240/101", true, 100, 24, ",101,Node_101,Berlin,Al_Bert,-,300"},
        {"world", "2:240/1", true, 0, 24, ",1,Node_1,Berlin,Joe_Doe,-,300"},
        {"world", "2:240/100", true, 100, 24, "Hub,100,Hub_100,Berlin,Hub_Op,-,300"},
        {"world", "2:240/103", true, 100, 24, "Pvt,103,Pvt_103,Berlin,P_Op,-,300"},
        {"world", "2:240/102", false, 0, 0, ""},  // Down
        {"world", "2:240/0", true, 0, 24, ""},    // the net's own line: no text read
        {"world", "2:240/0.5", true, 0, 24, ""},  // points play no part
        {"world", "2:241/5", true, 0, 24, ",5,Node_5,Potsdam,X,-,300"},
        {"world", "2:24/0", true, 0, 24, ""},
        {"world", "2:2/1", true, 0, 2, ",1,Zone_Node,Town,Z_Op,-,300"},
        // Net 30 lies directly under Zone 3: its region is the zone.
        {"world", "3:30/7", true, 0, 3, ",7,Node_7,There,N7,-,300"},
        {"world", "2:30/7", false, 0, 0, ""},  // net 30 exists only in zone 3
        {"world", "3:240/1", false, 0, 0, ""},
        {"world", "2:240/5", false, 0, 0, ""},
        {"world", "1:240/1", false, 0, 0, ""},
        // An index without a Zone record: the entry's zone, else the main address's.
        {"seg", "2:500/1", true, 0, 0, ",1,N,x,y"},
        {"seg", "3:500/1", false, 0, 0, ""},
        {"seg3", "3:500/1", true, 0, 0, ",1,N,x,y"},
        {"seg3", "2:500/1", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // The presets are values no row expects, so a result of 0 or an empty-looking line shows
        // what was really written. For 2:240/0 the uplink must turn from 1 into 0 while the string
        // stays stale.
        std::string line = "stale";
        std::uint16_t uplink = 1, region = 1;
        const bool listed =
            value_or_end_run(is_listed(ndl(c.block), main_zone(), A(c.addr), uplink, region, &line));
        EXPECT_EQ(listed, c.listed) << c.block << " " << c.addr;
        if (listed) {
            EXPECT_EQ(uplink, c.uplink) << c.addr;
            EXPECT_EQ(region, c.region) << c.addr;
            if (*c.line) EXPECT_EQ(line, c.line) << c.addr;
            else EXPECT_EQ(line, "stale") << c.addr;
        }
    }
}

TEST_F(LookupTest, Version9BlockListsDownNodesAndGivesZoneRegionHub) {
    std::uint16_t zone = 0, region = 0, hub = 0;
    // Node 102 is Down, which hides it from a NODELIST block, but the version-9 index holds it
    // together with zone 2, region 24 and hub 100.
    EXPECT_TRUE(is_v9_listed(v9(), A("2:240/102"), &zone, &region, &hub));
    EXPECT_EQ(zone, 2);
    EXPECT_EQ(region, 24);
    EXPECT_EQ(hub, 100);
    EXPECT_FALSE(is_v9_listed(v9(), A("2:240/5"), &zone, &region, &hub));
    EXPECT_TRUE(is_v9_region_net(cfg.nodelists.version9, A("2:24/0")));
    EXPECT_FALSE(is_v9_region_net(cfg.nodelists.version9, A("2:240/1")));
    // In 2:2/1 the net number equals the zone number, which makes it the zone's own net; in 2:24/0
    // the net is the number of a region.
    EXPECT_TRUE(is_v9_zone_net(cfg.nodelists.version9, A("2:2/1")));
    EXPECT_FALSE(is_v9_zone_net(cfg.nodelists.version9, A("2:24/0")));
    std::uint16_t uplink = 0;
    const NodelistSet all = configured_nodelists(cfg);
    EXPECT_TRUE(value_or_end_run(ndl_find(all, A("2:240/102"), uplink, region)));  // from the v9 block
    EXPECT_EQ(uplink, 100);
    EXPECT_TRUE(value_or_end_run(ndl_find(all, A("2:500/1"), uplink, region)));  // only in a NODELIST block
    // The uplink was 100 from the look-up before, so 0 proves that it is written again for a node
    // without a hub.
    EXPECT_EQ(uplink, 0);
    EXPECT_FALSE(value_or_end_run(ndl_find(all, A("2:999/1"), uplink, region)));
}

TEST_F(LookupTest, HubSegmentsAndInactiveBlocks) {
    EXPECT_TRUE(in_hub("2:240/101", "2:240/100"));
    EXPECT_TRUE(in_hub("2:240/102", "2:240/100"));  // v9 lists Down nodes
    EXPECT_FALSE(in_hub("2:240/1", "2:240/100"));
    EXPECT_FALSE(in_hub("2:241/5", "2:240/100"));
    // Only the NODELIST blocks are left now: the Down node 102 drops out of the hub's segment, and
    // 101 stays in it.
    v9().active = false;
    EXPECT_FALSE(in_hub("2:240/102", "2:240/100"));
    EXPECT_TRUE(in_hub("2:240/101", "2:240/100"));
    // With this block off as well, no active block knows net 240, so even 101 is no longer under
    // its hub.
    ndl("world").active = false;
    std::uint16_t uplink = 0, region = 0;
    EXPECT_FALSE(
        value_or_end_run(is_listed(ndl("world"), main_zone(), A("2:240/101"), uplink, region)));
    EXPECT_FALSE(in_hub("2:240/101", "2:240/100"));
    // Different nets need no file: even with the files gone it is plain 0.
    std::remove((nl_ + "nodeidx.ndx").c_str());
    EXPECT_FALSE(in_hub("2:241/5", "2:240/100"));
}

TEST_F(LookupTest, DamagedIndexFilesGiveNotListed) {
    // Intact copies of both files, from which each damaged version is made and which are put back
    // in between.
    const std::string idx = *read_file(nl_ + "nodeidx.ndx");
    const std::string inc = *read_file(nl_ + "nodeinc.ndx");
    auto listed = [&](const std::string& addr) {
        std::uint16_t uplink = 0, region = 0;
        return value_or_end_run(is_listed(ndl("world"), main_zone(), A(addr), uplink, region));
    };
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(nl_ + name, std::ios::binary | std::ios::trunc) << bytes;
    };
    // Proves that the look-up works before any damage, so the refusals below come from the damage.
    ASSERT_TRUE(listed("2:241/5"));
    // A short last record.
    put("nodeidx.ndx", idx.substr(0, idx.size() - 3));
    EXPECT_FALSE(listed("3:30/7"));
    // File numbers 0 and 9, and an offset beyond the nodelist, for every record.
    for (int variant = 0; variant < 3; ++variant) {
        std::string bad = idx;
        // A record holds its kind in byte 0, the number in bytes 1 and 2, the file number in byte
        // 3 and the line offset in bytes 4 to 7, low byte first. The variants overwrite the last
        // two fields.
        for (std::size_t p = 0; p + kNdlIdxRecSize <= bad.size(); p += kNdlIdxRecSize) {
            if (variant == 0) bad[p + 3] = 0;
            if (variant == 1) bad[p + 3] = 9;
            if (variant == 2) bad.replace(p + 4, 4, test::le32(0xFFFFFF00u));
        }
        put("nodeidx.ndx", bad);
        EXPECT_FALSE(listed("2:240/101")) << variant;
    }
    // The index is restored first, so that the short control file is the only damage being tested.
    put("nodeidx.ndx", idx);
    put("nodeinc.ndx", inc.substr(0, 5));
    EXPECT_FALSE(listed("2:240/101"));
    put("nodeinc.ndx", inc);
    // Every byte of the index set to a few values: never a crash.
    for (std::size_t i = 0; i < idx.size(); ++i) {
        for (unsigned char v : {0x00, 0x01, 0x02, 0xFF}) {
            std::string bad = idx;
            bad[i] = static_cast<char>(v);
            put("nodeidx.ndx", bad);
            // The answer is not checked, because some changed bytes still give a readable record.
            // The look-up only has to return; a Fatal thrown here would fail the test.
            listed("2:240/101");
            listed("3:30/7");
        }
    }
    // A damaged version-9 index is not listed.
    std::string v9img = *read_file(nl_ + "ver9idx.v9x");
    put("ver9idx.v9x", v9img.substr(0, 70));
    // Null pointers are allowed for zone, region and hub when only the yes or no is wanted.
    EXPECT_FALSE(is_v9_listed(v9(), A("2:240/101"), nullptr, nullptr, nullptr));
}

TEST_F(LookupTest, AVanishedIndexEndsTheRun) {
    // A missing file is treated differently from a damaged one: the node is not reported as
    // unlisted, but the run ends with a message. nodeidx.ndx is left in place, so it is the
    // control file that is missed.
    std::remove((nl_ + "nodeinc.ndx").c_str());
    std::uint16_t uplink = 0, region = 0;
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        value_or_end_run(is_listed(ndl("world"), main_zone(), A("2:240/101"), uplink, region)),
        Fatal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trying to open index file `" + nl_ + "nodeinc.ndx'... failed.\n");
}

}  // namespace
}  // namespace qordep_test
