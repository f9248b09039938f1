// The node index and control file of a NODELIST data line, byte by byte.
#include <gtest/gtest.h>

#include "base/crc32.h"
#include "base/fs.h"
#include "nodelist/ndl_index.h"
#include "nodelist/nodelist_fixture.h"
#include "support/temp_dir.h"

namespace qordep::test {
namespace {

// Runs ndl_build on small nodelists and compares the two files it writes, nodeidx and nodeinc,
// byte for byte with records put together by the helpers here. An index record is 8 bytes: kind (0
// zone, 1 region, 2 host), number, file number and the offset of the line, with the numbers low
// byte first. Hub and node lines are counted in the printed summary but get no record. A change to
// the record layout must be made in these helpers too.
std::string idx_rec(int kind, unsigned number, int file, std::uint32_t offset) {
    return std::string(1, char(kind)) + le16(number) + std::string(1, char(file)) + le32(offset);
}

// A control record is 17 bytes: the name's length, the name cut or filled with zeros to 12 bytes,
// and the CRC of the nodelist. The length is taken before the cut.
std::string inc_rec(const std::string& name, std::uint32_t crc) {
    std::string n = name.substr(0, 12);
    n.resize(12, '\0');
    return std::string(1, char(name.size())) + n + le32(crc);
}

// Gives the first place where the text occurs, so the start of a line is enough as long as nothing
// earlier contains it.
std::uint32_t offset_of(const std::string& text, const std::string& line) {
    return static_cast<std::uint32_t>(text.find(line));
}

TEST(NdlBuild, OneRecordPerZoneRegionAndHostLineWithTheLineOffsets) {
    TempDir d;
    const std::string text = nodelist({";S comment", "Zone,2,Europe,x,y,-,300",
                                       "Region,24,Germany,x,y,-,300", "Host,240,Net,x,y,-,300",
                                       "Hub,100,Hub,x,y,-,300", ",101,Node,x,y,-,300"});
    d.write("NODELIST.123", text);
    testing::internal::CaptureStdout();
    // File names are relative to the directory in the second argument; the third is the extension
    // of both files written.
    ASSERT_TRUE(ndl_build({"NODELIST.123"}, d.path(), "ndx"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "NODELIST.123:\n"
              "         found 1 zones, 1 regions, 1 hosts, 1 hubs, 1 nodes\n"
              "         Pvt:0 Hold:0 Down:0\n");
    EXPECT_EQ(*read_file(d / "nodeidx.ndx"),
              idx_rec(0, 2, 1, offset_of(text, "Zone,2")) +
                  idx_rec(1, 24, 1, offset_of(text, "Region,24")) +
                  idx_rec(2, 240, 1, offset_of(text, "Host,240")));
    EXPECT_EQ(*read_file(d / "nodeinc.ndx"),
              inc_rec("NODELIST.123", crc32_file(d / "NODELIST.123")));
}

TEST(NdlBuild, KeywordsAreCaseSensitiveAndNumbersCutToFiveCharacters) {
    TempDir d;
    // Besides the cases explained below, x1 is no number, Host no comma has nothing to read a
    // number from, and Host,7 has no comma behind its number; none of the three gets a record.
    const std::string text = nodelist({"HOST,240,capitals,x", "Host,12345678,long,x",
                                       "Host,x1,not a number,x", "Host no comma", "Host,7",
                                       "Region,3-4,with minus,x"});
    d.write("seg.txt", text);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ndl_build({"seg.txt"}, d.path(), "s"));
    testing::internal::GetCapturedStdout();
    // HOST has the class letter S; "12345678" is read as 12345; a number of
    // digits and '-' is read as far as it is a number.
    EXPECT_EQ(*read_file(d / "nodeidx.s"),
              idx_rec(2, 12345, 1, offset_of(text, "Host,1234")) +
                  idx_rec(1, 3, 1, offset_of(text, "Region,3-4")));
}

TEST(NdlBuild, TwoFilesGiveFileNumbersAndControlRecordsInOrder) {
    TempDir d;
    const std::string a = nodelist({"Zone,1,a,b", "Host,10,a,b"});
    const std::string b = nodelist({"Host,20,a,b"});
    d.write("A.LST", a);
    d.write("averylongname.x", b);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ndl_build({"A.LST", "averylongname.x"}, d.path(), "two"));
    testing::internal::GetCapturedStdout();
    // File numbers start at 1 in the order of the list, and offsets start again at 0 in each file:
    // Host,20 opens the second file and so has file number 2 and offset 0.
    EXPECT_EQ(*read_file(d / "nodeidx.two"),
              idx_rec(0, 1, 1, 0) + idx_rec(2, 10, 1, offset_of(a, "Host")) + idx_rec(2, 20, 2, 0));
    // A name of more than 12 characters is cut in the record, its length kept.
    const std::string inc = *read_file(d / "nodeinc.two");
    EXPECT_EQ(inc, inc_rec("A.LST", crc32_file(d / "A.LST")) +
                       inc_rec("averylongname.x", crc32_file(d / "averylongname.x")));
    // The first record fills bytes 0 to 16, so byte 17 is the length in the second one: 15 for
    // averylongname.x, of which only 12 characters are stored.
    EXPECT_EQ(inc[17], char(15));
    EXPECT_EQ(inc.substr(18, 12), "averylongnam");
}

TEST(NdlBuild, LongLinesAreReadInPiecesWithTheirOwnOffsets) {
    TempDir d;
    // A piece of 254 bytes ends the first read; the rest of the line begins
    // with ",9," and is taken as a node line of its own, a Host line after it.
    const std::string longline = "," + std::string(253, 'x');
    const std::string text = longline + ",9,rest\r\nHost,5,a,b\r\n";
    d.write("n.1", text);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ndl_build({"n.1"}, d.path(), "p"));
    const std::string out = testing::internal::GetCapturedStdout();
    // The first piece has no number behind its comma and is not counted; the one node is the piece
    // beginning with ,9, from the middle of the line.
    EXPECT_NE(out.find("found 0 zones, 0 regions, 1 hosts, 0 hubs, 1 nodes"), std::string::npos)
        << out;
    // The offset must add up over the pieces: 254 bytes, then 7 for ,9,rest and 2 for the line end
    // put the Host line at 263.
    EXPECT_EQ(*read_file(d / "nodeidx.p"), idx_rec(2, 5, 1, offset_of(text, "Host,5")));
}

TEST(NdlBuild, AMissingNodelistFailsAndKeepsTheOldIndex) {
    TempDir d;
    // The contents need not be a valid index; they only have to be found unchanged after the
    // failed build.
    d.write("nodeidx.x", "old");
    d.write("nodeinc.x", "old inc");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ndl_build({"missing.1"}, d.path(), "x"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(*read_file(d / "nodeidx.x"), "old");
    EXPECT_EQ(*read_file(d / "nodeinc.x"), "old inc");
}

}  // namespace
}  // namespace qordep::test
