// Reading the outbound: addresses decoded from outbound paths in the three
// styles, flow-file tests, flavours of Brake names, and the pseudo messages
// of flow-file lines.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "base/names.h"
#include "packet/packet.h"
#include "kinds/outbound/outbound_area.h"
#include "outbound/outbound_names.h"
#include "support/test_config.h"

namespace qordep {
namespace {

using namespace std::string_literals;

// Fixture for tests that decode against the global cfg. Both SetUp and TearDown reset it, so the
// main address set here neither inherits from an earlier test nor leaks into a later one.
class OutboundRead : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_config();
        // Zone 2 is what the paths below fall back to when they name no zone of their own.
        cfg.settings.main_address = Addr{2, 5020, 1, 0, "fidonet"};
    }
    void TearDown() override { fresh_config(); }
};

// Binkley names are hexadecimal: 01590006 is net 0x0159 = 345, node 6, and the directory extension
// .3e8 is zone 1000. Inside a .pnt directory the directory name gives net and node and the file
// name the point, so 0000000B is point 11. An extension that is no hex number, as in out.bak,
// leaves the default zone, and an undecodable name gives wildcards for net and node.
TEST_F(OutboundRead, PathsDecodeToTheAddressTheWritersNamed) {
    struct Case {
        const char* path;
        int style;
        const char* want;
    } cases[] = {
        {"/o/out/01590006.out", STYLE_BINKLEY, "2:345/6"},
        {"/o/out.003/00640002.CLO", STYLE_BINKLEY, "3:100/2"},
        {"/o/out.3e8/00640002.flo", STYLE_BINKLEY, "1000:100/2"},
        {"/o/out/01590006.pnt/00000007.hlo", STYLE_BINKLEY, "2:345/6.7"},
        {"/o/out.003/0159000A.PNT/0000000B.cut", STYLE_BINKLEY, "3:345/10.11"},
        {"/o/out.bak/01590006.out", STYLE_BINKLEY, "2:345/6"},
        {"/o/out/nothex00.out", STYLE_BINKLEY, "2:*/*"},
        {"/o/out/2.345.6.7.hlo", STYLE_AMIGA4D, "2:345/6.7"},
        {"/o/out/3.100.2.0.out", STYLE_AMIGA4D, "3:100/2"},
        {"/o/out/fidonet.3.100.2.0.Crash.Mail", STYLE_BRAKE, "3:100/2"},
        {"/o/out/fidonet.2.345.6.7.Hold.List", STYLE_BRAKE, "2:345/6.7"},
        {"/o/out/junk.Hold.List", STYLE_BRAKE, "2:*/*"},
    };
    for (const Case& c : cases) {
        Addr a;
        outbound_file_address(cfg, c.path, c.style, a);
        EXPECT_EQ(addr_to_str(a), c.want) << c.path;
        // The domain stays empty even where the Brake name starts with one and the main address
        // has one.
        EXPECT_EQ(a.domain, "") << c.path;
    }
}

// Case does not matter, but the extension must match as a whole: .bflo is no flow file although it
// ends in flo.
TEST_F(OutboundRead, FlowFilesAreKnownByTheirExtension) {
    EXPECT_TRUE(is_flow_file("/o/out/01590006.flo"));
    EXPECT_TRUE(is_flow_file("/o/out/01590006.HLO"));
    EXPECT_TRUE(is_flow_file("/o/out/fidonet.2.345.6.0.Crash.List"));
    EXPECT_FALSE(is_flow_file("/o/out/01590006.out"));
    EXPECT_FALSE(is_flow_file("/o/out/fidonet.2.345.6.0.Crash.Mail"));
    EXPECT_FALSE(is_flow_file("/o/out/01590006.bflo"));
}

TEST_F(OutboundRead, BrakeNamesKeepTheirFlavourWord) {
    EXPECT_EQ(flavour_of_outbound_file("/o/fidonet.2.345.6.0.Crash.Mail", STYLE_BRAKE), FLAV_CRASH);
    EXPECT_EQ(flavour_of_outbound_file("/o/fidonet.2.345.6.0.Hold.List", STYLE_BRAKE), FLAV_HOLD);
    EXPECT_EQ(flavour_of_outbound_file("/o/fidonet.2.345.6.0.Immediate.Mail", STYLE_BRAKE),
              FLAV_IMM);
    // Normal has no flag of its own and gives 0, just as a plain .out does.
    EXPECT_EQ(flavour_of_outbound_file("/o/fidonet.2.345.6.0.Normal.Mail", STYLE_BRAKE), 0);
    EXPECT_EQ(flavour_of_outbound_file("/o/01590006.dut", STYLE_BINKLEY), FLAV_DIR);
    EXPECT_EQ(flavour_of_outbound_file("/o/01590006.out", STYLE_BINKLEY), 0);
}

// The subjects, FLAGS and line extents that next_flow_line gives for `data`.
struct Line {
    // The subject may be cut short, while line holds the full text of the entry.
    std::string subject, line;
    std::uint16_t flags;
    std::size_t start, end;
};
// Runs next_flow_line over data held in memory until it reports no more lines. The guard ends the
// loop after 100 entries, so a cursor that stops advancing fails the test instead of hanging it.
std::vector<Line> lines_of(const std::string& data, std::string* kept = nullptr) {
    PktAreaState st;
    st.data = data;
    st.length = data.size();
    st.pkt_dest = Addr{2, 345, 6, 0, ""};
    st.pkt_orig = Addr{2, 5020, 1, 0, "fidonet"};
    std::vector<Line> out;
    TextLines text;
    MsgRec rec;
    std::string line;
    for (int guard = 0; guard < 100 && next_flow_line(st, text, rec, line); ++guard) {
        // Both offsets are taken after the call, when the cursor already stands behind the line
        // end.
        out.push_back(Line{rec.subject, line, rec.flags, st.msg_start, st.cursor});
        EXPECT_EQ(rec.status, std::uint32_t(ST_DUMMYATTACH));
        EXPECT_EQ(rec.attr, ATTR_PRIVATE | ATTR_FILE | ATTR_LOCAL);
        EXPECT_EQ(addr_to_str(rec.route_to), "2:345/6");
        EXPECT_EQ(rec.to, "Sysop");
    }
    // The input must be used up to its last byte, including trailing lines that gave no message.
    EXPECT_EQ(st.cursor, st.length);
    if (kept) *kept = st.kept;
    return out;
}

TEST_F(OutboundRead, FlowFileLinesBecomePseudoMessages) {
    std::string kept;
    // The data mixes the line ends CR LF, LF CR and CR CR, each pair counting as one, and its last
    // line has none.
    auto v = lines_of("^/f/a.zip\r\n#/f/b.log\n\r/f/c\r\r~/f/sent\r\n\r\n!/f/skip\r\n/f/d", &kept);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].subject, "/f/a.zip");
    EXPECT_EQ(v[0].flags, FLAG_KFS);
    EXPECT_EQ(v[0].start, 0u);
    // Nine characters with the prefix, plus CR LF, end at offset 11.
    EXPECT_EQ(v[0].end, 11u);
    EXPECT_EQ(v[1].subject, "/f/b.log");
    EXPECT_EQ(v[1].flags, FLAG_TFS);
    EXPECT_EQ(v[2].subject, "/f/c");
    EXPECT_EQ(v[2].flags, 0);
    EXPECT_EQ(v[3].subject, "/f/d");
    // Lines a mailer marked as sent or to skip, and empty ones, stay as they are.
    EXPECT_EQ(kept, "~/f/sent\r\n\r\n!/f/skip\r\n");
}

TEST_F(OutboundRead, ALongLineIsOneMessageAndAZeroByteEndsALine) {
    const std::string path = "/" + std::string(100, 'x');
    // The s suffix keeps the embedded zero bytes in the string; the run of zeros at the end must
    // add no empty messages.
    auto v = lines_of(path + "\r\n/f/a\0/f/b\0\0\0"s);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].subject, path.substr(0, 71));
    EXPECT_EQ(v[0].line, path);
    EXPECT_EQ(v[1].subject, "/f/a");
    EXPECT_EQ(v[2].subject, "/f/b");
}

}  // namespace
}  // namespace qordep
