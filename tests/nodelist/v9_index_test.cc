// The compiled version-9 index: exact bytes, the search, and damaged files.
#include <gtest/gtest.h>

#include "base/crc32.h"
#include "base/end_run.h"
#include "base/fs.h"
#include "nodelist/v9_format.h"
#include "nodelist/v9_index.h"
#include "nodelist/nodelist_fixture.h"
#include "support/temp_dir.h"

namespace qordep::test {
namespace {

// Builds the twelve bytes of one net record in file order: four 16-bit words, then the 32-bit
// offset. The offset counts from the start of the image, not from the first node record, so
// callers add the header and the net table to it.
std::string net_rec(unsigned net, unsigned zone, unsigned region, unsigned count,
                    std::uint32_t offset) {
    return le16(net) + le16(zone) + le16(region) + le16(count) + le32(offset);
}
// Builds a four-byte node record: the node number, one hub byte and a zero byte. The hub byte is a
// small number within the net, not the hub's node number: a hub and the nodes below it share the
// same value, and 0 means no hub.
std::string node_rec(unsigned node, int hub) { return le16(node) + char(hub) + '\0'; }

// Each test writes its nodelists into a temporary directory of its own, compiles them with build()
// and reads the result back through image(). The files given to build() are names relative to that
// directory.
class V9Index : public ::testing::Test {
protected:
    // The suffix "v9" gives the names ver9idx.v9 and ver9inc.v9 that the tests open. Without the
    // last two arguments no default zone or region is set, so the lists must bring their own Zone
    // line.
    bool build(const std::vector<std::string>& files, std::uint16_t zone = kNoDefault,
               std::uint16_t region = kNoDefault) {
        // Standard output is captured just around the compile, and each call replaces the text of
        // the one before it in out.
        testing::internal::CaptureStdout();
        const bool ok = value_or_end_run(v9_build(files, d.path(), "v9", zone, region, true));
        out = testing::internal::GetCapturedStdout();
        return ok;
    }
    // Dereferences the read result unchecked, so a test calls it after a build that it has
    // asserted to succeed.
    std::string image() const { return *read_file(d / "ver9idx.v9"); }
    TempDir d;
    std::string out;
};

TEST_F(V9Index, CompilesNetsNodesAndHubsToTheExactLayout) {
    d.write("NODELIST.001", nodelist({";comment", "Zone,9,Z,x,y", "Region,94,R,x,y",
                                      "Host,940,H,x,y", ",1,N,x,y", "Hub,100,Hub,x,y",
                                      ",101,N,x,y"}));
    ASSERT_TRUE(build({"NODELIST.001"}));
    const std::string img = image();
    // 68 header bytes, 4 net records of 12 and 8 node records of 4: 68 + 48 + 32 = 148.
    ASSERT_EQ(img.size(), 148u);
    // Version, a reserved word, the magic, the net count, the node count, the hub count and
    // another reserved word. The comparison then skips bytes 20 to 23, the build time, which
    // differs from run to run.
    EXPECT_EQ(img.substr(0, 20), le16(1) + le16(0) + le32(0xB9060796u) + le32(4) + le32(8) +
                                     le16(1) + le16(0));
    EXPECT_EQ(img.substr(24, 44), std::string(44, '\0'));
    // Offset of the first node record: the header, then 4 net records of 12 bytes.
    const std::uint32_t base = 68 + 48;
    // The Zone and Region lines get net records too, each with one node 0. Net 940 counts nodes 0,
    // 1, 100 and 101; the hub record behind them is not counted, so the next run starts at 8 + 4 *
    // 4 + 4 = 28. Net 65535 closes the table and repeats the zone and region of the last net.
    EXPECT_EQ(img.substr(68, 48),
              net_rec(9, 9, 9, 1, base) + net_rec(94, 9, 94, 1, base + 4) +
                  net_rec(940, 9, 94, 4, base + 8) + net_rec(65535, 9, 94, 1, base + 28));
    // The second record for node 100 is the hub list of net 940. It stands right behind the four
    // counted nodes, and hub byte 1 refers to its first entry.
    EXPECT_EQ(img.substr(base), node_rec(0, 0) + node_rec(0, 0) + node_rec(0, 0) +
                                    node_rec(1, 0) + node_rec(100, 1) + node_rec(101, 1) +
                                    node_rec(100, 1) + node_rec(0, 0));
    // The companion file holds, for the one source, a length byte (12 for NODELIST.001), the name
    // without its directory and the CRC of the file.
    EXPECT_EQ(*read_file(d / "ver9inc.v9"),
              std::string(1, char(12)) + "NODELIST.001" + le32(crc32_file(d / "NODELIST.001")));
    EXPECT_NE(out.find("compiling:`" + d.path() + "NODELIST.001'\n"), std::string::npos) << out;
    // The totals include the closing net 65535 and the uncounted hub record, as the header's do.
    EXPECT_NE(out.find("4 nets, 8 nodes       \n"), std::string::npos) << out;
    EXPECT_NE(out.find("size: header 68 nets 48 nodes 32\n"), std::string::npos) << out;

    // The three out fields are compared just for a successful look-up, so rows that expect a
    // failure leave them 0.
    struct Case {
        unsigned zone, net, node;
        int rc;
        unsigned out_zone, region, hub;
    };
    // Result 0 is a hit, -2 a known net without that node, -1 no such net in that zone. Zone 0 in
    // the key matches any zone. Node 1 comes before the Hub line and so has no hub, while hub 100
    // is reported as its own hub. A region answers like a net, through its node 0.
    const std::vector<Case> cases = {
        {9, 940, 101, 0, 9, 94, 100}, {9, 940, 100, 0, 9, 94, 100}, {9, 940, 1, 0, 9, 94, 0},
        {0, 940, 101, 0, 9, 94, 100}, {9, 940, 5, -2, 0, 0, 0},     {9, 941, 1, -1, 0, 0, 0},
        {8, 940, 1, -1, 0, 0, 0},     {9, 94, 0, 0, 9, 94, 0},      {9, 0, 1, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh result for each case, so a value left by an earlier hit can't satisfy a later
        // one.
        V9Found f;
        const int rc = v9_lookup(&img, c.zone, c.net, c.node, &f);
        EXPECT_EQ(rc, c.rc) << c.zone << ":" << c.net << "/" << c.node;
        if (rc >= 0) {
            EXPECT_EQ(f.zone, c.out_zone);
            EXPECT_EQ(f.region, c.region);
            EXPECT_EQ(f.hub, c.hub) << c.net << "/" << c.node;
        }
    }
}

TEST_F(V9Index, DownNodesAreListed) {
    d.write("n.1", nodelist({"Zone,2,a,b", "Host,5,a,b", "Down,7,a,b", "Hold,8,a,b",
                             "Pvt,9,a,b"}));
    ASSERT_TRUE(build({"n.1"}));
    const std::string img = image();
    // The result pointer may be null when just the return code matters.
    for (unsigned node : {7u, 8u, 9u}) EXPECT_EQ(v9_lookup(&img, 2, 5, node, nullptr), 0) << node;
}

TEST_F(V9Index, ANodelistWithoutZoneLineNeedsTheDefaults) {
    d.write("seg.1", nodelist({";only a segment", "Host,240,a,b", ",3,a,b"}));
    // Without a Zone line and without defaults the compile fails, and it must leave no index
    // behind.
    EXPECT_FALSE(build({"seg.1"}));
    EXPECT_FALSE(path_exists(d / "ver9idx.v9"));
    // The same file compiles once zone 2 and region 24 are given, and both values end up in the
    // net record.
    ASSERT_TRUE(build({"seg.1"}, 2, 24));
    const std::string img = image();
    V9Found f;
    EXPECT_EQ(v9_lookup(&img, 2, 240, 3, &f), 0);
    EXPECT_EQ(f.region, 24);
    // A file of comments only is taken as a file without a Zone line.
    d.write("empty.1", ";nothing\r\n");
    EXPECT_FALSE(build({"empty.1"}));
    EXPECT_TRUE(build({"empty.1"}, 2, 24));
}

TEST_F(V9Index, ANetListedInTwoZonesIsFoundInEitherWithZoneZero) {
    d.write("a.1", nodelist({"Zone,1,a,b", "Host,100,a,b", ",1,a,b"}));
    d.write("b.1", nodelist({"Zone,2,a,b", "Host,100,a,b", ",2,a,b"}));
    ASSERT_TRUE(build({"a.1", "b.1"}));
    const std::string img = image();
    V9Found f;
    // Result 1 instead of 0 tells the caller that the key had no zone and the net exists in more
    // than one. The node still decides which record is reported: node 1 is listed in zone 1, node
    // 2 in zone 2.
    EXPECT_EQ(v9_lookup(&img, 0, 100, 1, &f), 1);
    EXPECT_EQ(f.zone, 1);
    EXPECT_EQ(v9_lookup(&img, 0, 100, 2, &f), 1);
    EXPECT_EQ(f.zone, 2);
    EXPECT_EQ(v9_lookup(&img, 2, 100, 2, &f), 0);
    // With the zone given there is no fallback to the other zone: net 100 of zone 2 exists but
    // doesn't list node 1.
    EXPECT_EQ(v9_lookup(&img, 2, 100, 1, &f), -2);
}

TEST_F(V9Index, ANetListedTwiceInOneZoneIsSearchedInBothRecords) {
    // A nodelist and a segment of it both list net 100 of zone 1.
    d.write("a.1", nodelist({"Zone,1,a,b", "Host,100,a,b", ",1,a,b"}));
    d.write("b.1", nodelist({"Zone,1,a,b", "Host,100,a,b", ",2,a,b"}));
    ASSERT_TRUE(build({"a.1", "b.1"}));
    const std::string img = image();
    EXPECT_EQ(v9_lookup(&img, 1, 100, 1, nullptr), 0);
    EXPECT_EQ(v9_lookup(&img, 1, 100, 2, nullptr), 0);
    // -2 comes after both records of the net were tried; stopping at the first would already have
    // missed one of the two nodes above.
    EXPECT_EQ(v9_lookup(&img, 1, 100, 3, nullptr), -2);
}

TEST_F(V9Index, TheLoaderRefusesDamagedFiles) {
    d.write("n.1", nodelist({"Zone,9,a,b", "Host,940,a,b", "Hub,100,a,b", ",101,a,b"}));
    ASSERT_TRUE(build({"n.1"}));
    const std::string good = image();
    // The undamaged file must load, or the refusals below would prove nothing.
    ASSERT_TRUE(v9_load_index(d / "ver9idx.v9"));
    // Writes the bytes over the same file each time and tells whether the loader accepts them.
    auto loads = [&](const std::string& bytes) {
        d.write("bad", bytes);
        return v9_load_index(d / "bad").has_value();
    };
    std::string s = good;
    EXPECT_FALSE(loads(s.substr(0, s.size() - 1)));  // size differs from the header
    EXPECT_FALSE(loads(s + "x"));
    EXPECT_FALSE(loads(s.substr(0, 67)));
    s = good;
    s[4] ^= 1;  // magic
    EXPECT_FALSE(loads(s));
    s = good;
    s[0] = 2;  // version
    EXPECT_FALSE(loads(s));
    // Counts that wrap in 32 bits: 12 * 0x15555556 is 8 modulo 2^32.
    s = good.substr(0, 68);
    // With 8 bytes after the header the file is 76 bytes long, which is just what a size computed
    // in 32 bits would give. The loader has to compute in 64 bits to see the mismatch.
    s.replace(8, 4, le32(0x15555556u));
    s.replace(12, 4, le32(0));
    EXPECT_FALSE(loads(s + std::string(8, '\0')));
    // A net record that points outside the node records, or between them.
    s = good;
    // Byte 8 of a net record is its offset; this changes the first record, right behind the
    // header.
    s.replace(68 + 8, 4, le32(0xFFFFFFF0u));
    EXPECT_FALSE(loads(s));
    s = good;
    // The file has 3 net records (9, 940 and the closing 65535), so node records start at 68 + 36
    // = 104. Offset 105 lies inside the file but not on a four-byte step.
    s.replace(68 + 8, 4, le32(68 + 12 * 3 + 1));
    EXPECT_FALSE(loads(s));
    s = good;
    s.replace(68 + 6, 2, le16(60000));  // count beyond the file
    EXPECT_FALSE(loads(s));
    EXPECT_FALSE(v9_load_index(d / "missing"));
    // A null image answers like an index without the net.
    EXPECT_EQ(v9_lookup(nullptr, 9, 940, 101, nullptr), -1);
}

// Whether the image really holds a record for the key with what the look-up
// gave: a net record of that net (and zone) whose counted node records, all
// inside the image, include the node; a hub, when one was given, is the node
// number of a whole node record of that net's run in the image. A plain
// scan, no search.
bool holds(const std::string& img, std::uint16_t zone, std::uint16_t net, std::uint16_t node,
           const V9Found& f) {
    if (img.size() < kV9HeaderSize) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(img.data());
    const V9Header h = decode_v9_header(p);
    // Does no bounds check itself; the loop below tests that the whole record fits before it calls
    // this.
    auto node_at = [&](std::uint64_t at) { return decode_v9_node(p + at).node; };
    // The net count may be damaged, so the loop also stops where the next record would pass the
    // end of the image. The 64-bit index keeps the product from wrapping.
    for (std::uint64_t i = 0;
         i < h.net_count && kV9HeaderSize + kV9NetRecSize * (i + 1) <= img.size(); ++i) {
        const V9NetRec r = decode_v9_net(p + kV9HeaderSize + kV9NetRecSize * i);
        if (r.net != net || (zone != 0 && r.zone != zone)) continue;
        // With a zone 0 key several nets may match, so the record must also be the one the answer
        // describes.
        if (r.zone != f.zone || r.region != f.region) continue;
        bool listed = false, hub_ok = f.hub == 0;
        // Runs on to the end of the image, not just to the count, because the hub records stand
        // behind the counted nodes. The 64-bit position keeps an offset near 2^32 from wrapping.
        for (std::uint64_t at = r.offset; at + kV9NodeRecSize <= img.size(); at += kV9NodeRecSize) {
            if ((at - r.offset) / kV9NodeRecSize < r.count && node_at(at) == node) listed = true;
            if (node_at(at) == f.hub) hub_ok = true;
        }
        if (listed && hub_ok) return true;
    }
    return false;
}

TEST_F(V9Index, NoSingleByteDamageCrashesTheSearch) {
    d.write("n.1", nodelist({"Zone,9,a,b", "Region,94,a,b", "Host,940,a,b", "Hub,100,a,b",
                             ",101,a,b", ",102,a,b", "Host,941,a,b", ",1,a,b"}));
    ASSERT_TRUE(build({"n.1"}));
    const std::string good = image();
    struct Key {
        std::uint16_t zone, net, node;
    };
    // A node below a hub, a key without zone, the closing net 65535, and a node that net 940
    // doesn't list.
    const Key keys[] = {{9, 940, 101}, {0, 941, 1}, {9, 65535, 0}, {9, 940, 7}};
    struct Answer {
        int rc;
        V9Found f;
    };
    auto ask = [](const std::string* img, const Key& k) {
        Answer a;
        a.rc = v9_lookup(img, k.zone, k.net, k.node, &a.f);
        return a;
    };
    std::vector<Answer> undamaged;
    for (const Key& k : keys) undamaged.push_back(ask(&good, k));
    // Fixes one hit and one miss on the good image, so the comparisons below start from known
    // answers.
    ASSERT_EQ(undamaged[0].rc, 0);
    ASSERT_EQ(undamaged[3].rc, -2);
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Bytes the search never reads: the reserved words, the hub count and
        // the build time of the header.
        const bool unread = (i >= 2 && i < 4) || (i >= 16 && i < kV9HeaderSize);
        // No bit, all bits, the top bit and the lowest bit. Where the value equals the byte
        // already there the image is unchanged, and the same checks still hold.
        for (unsigned char v : {0x00, 0xFF, 0x80, 0x01}) {
            std::string s = good;
            s[i] = static_cast<char>(v);
            d.write("bad", s);
            const std::optional<std::string> img = v9_load_index(d / "bad");
            // Searching the raw bytes must be as safe as searching a loaded
            // image, and either finds nothing or a record the image holds.
            const std::string* raw = &s;
            // When the loader refuses the file, the raw bytes take the place of the loaded image
            // and are searched twice, which keeps one loop for both outcomes.
            for (const std::string* p : {img ? &*img : raw, raw}) {
                for (std::size_t k = 0; k < std::size(keys); ++k) {
                    const Answer a = ask(p, keys[k]);
                    SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v) << ", "
                                                    << keys[k].zone << ":" << keys[k].net << "/"
                                                    << keys[k].node << " gave " << a.rc);
                    // A byte the search doesn't read must leave the whole answer as it was, not
                    // just the return code.
                    if (unread) {
                        EXPECT_EQ(a.rc, undamaged[k].rc);
                        EXPECT_EQ(a.f.zone, undamaged[k].f.zone);
                        EXPECT_EQ(a.f.region, undamaged[k].f.region);
                        EXPECT_EQ(a.f.hub, undamaged[k].f.hub);
                    } else if (a.rc == 0 || a.rc == 1) {
                        // Damage may change a key into another valid one, so the answer is not
                        // compared with the old one but proved against the damaged image itself.
                        EXPECT_TRUE(holds(*p, keys[k].zone, keys[k].net, keys[k].node, a.f));
                    } else {
                        EXPECT_TRUE(a.rc == -1 || a.rc == -2);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qordep::test
