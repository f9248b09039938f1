// The time-stamp list and its file.
#include "area/timestamps.h"

#include <sys/stat.h>

#include "config/config_data_fixture.h"
#include "base/fs.h"
#include "session/cleanup.h"
#include "session/session.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

class TimestampTest : public ConfigDataTest {
protected:
    TimeStamps stamps_;
};

// Builds one 24-byte file record: the tag from offset 0, NUL padding behind it, and the stamp in
// the last four bytes, at offset 20. replace() swaps as many bytes as it inserts, so the length
// stays 24.
std::string record(const std::string& tag, std::uint32_t stamp) {
    std::string r(24, '\0');
    r.replace(0, tag.size(), tag);
    put_le32(reinterpret_cast<unsigned char*>(&r[20]), stamp);
    return r;
}

TEST_F(TimestampTest, ListIsCaseBlindWithOneEntryPerTag) {
    stamps_.add("net");
    stamps_.add("NET");
    stamps_.add("echo");
    ASSERT_EQ(stamps_.list().size(), 2u);
    // The second add keeps the slot of the first but leaves its own spelling there, NET instead of
    // net.
    EXPECT_EQ(stamps_.list()[0].tag, "NET");
    stamps_.set("Net", 1234);
    EXPECT_EQ(stamps_.get("net"), 1234);
    EXPECT_EQ(stamps_.get("echo"), 0);
    EXPECT_EQ(stamps_.get("none"), 0);
    stamps_.set("none", 5);  // only logged
    EXPECT_EQ(stamps_.list().size(), 2u);
}

TEST_F(TimestampTest, FileIsCreatedLoadedAndRewrittenInListOrder) {
    stamps_.add("A");
    stamps_.add("B");
    std::string path = home_ + "ts.dat";
    // A known area, a stamp with bytes 10 and 26, a gone area, a stamp past
    // 2038, and a record cut short.
    std::string data = record("B", 0x0a1a0a1a) + record("GONE", 7) + record("A", 0xF0000000u) +
                       record("B", 0x0a1a0a1a).substr(0, 10);
    ASSERT_TRUE(write_file_atomic(path, data, 0644));
    stamps_.read_file(path);
    ASSERT_TRUE(stamps_.file_is_open());
    EXPECT_EQ(stamps_.get("B"), 0x0a1a0a1a);
    EXPECT_EQ(stamps_.get("A"), static_cast<LocalTime>(0xF0000000u));
    stamps_.set("A", 99);
    stamps_.save();
    EXPECT_FALSE(stamps_.file_is_open());
    auto back = read_file(path);
    ASSERT_TRUE(back);
    // List order decides, not file order: A comes first although B led the old file. GONE has no
    // list entry and the 10-byte tail is no whole record, so neither is written back.
    EXPECT_EQ(*back, record("A", 99) + record("B", 0x0a1a0a1a));
}

// A file's stamps are its own: a time read before it was loaded (without a
// file, or under another) is not saved into it.
TEST_F(TimestampTest, LoadedFileHoldsOnlyItsOwnStamps) {
    stamps_.add("A");
    stamps_.add("B");
    stamps_.set("A", 500);
    stamps_.set("B", 600);
    std::string path = home_ + "own.ts";
    ASSERT_TRUE(write_file_atomic(path, record("A", 7), 0600));
    stamps_.read_file(path);
    // Loading takes A from 500 to the file's 7 and B, which has no record there, from 600 to 0.
    EXPECT_EQ(stamps_.get("A"), 7);
    EXPECT_EQ(stamps_.get("B"), 0);
    stamps_.save();
    auto back = read_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record("A", 7) + record("B", 0));
}

TEST_F(TimestampTest, NewFileIsPrivate) {
    stamps_.add("A");
    std::string path = home_ + "new.ts";
    // Reading a missing file creates it at once, still empty; the save then adds one 24-byte
    // record.
    stamps_.read_file(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    stamps_.save();
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 24);
}

TEST_F(TimestampTest, TagFieldWithoutNulMatchesNothing) {
    stamps_.add("ABCDEFGHIJKLMNOPQRS");
    // Nineteen tag characters and a final A fill the 20-byte field without a terminator, so
    // comparing only the first 19 bytes would find stamp 5.
    std::string rec(20, 'A');
    rec.replace(0, 19, "ABCDEFGHIJKLMNOPQRS");
    // The literal holds NULs, so without the explicit length append would stop after the byte 5.
    rec.append("\x05\x00\x00\x00", 4);
    std::string path = home_ + "ts.dat";
    ASSERT_TRUE(write_file_atomic(path, rec, 0600));
    stamps_.read_file(path);
    EXPECT_EQ(stamps_.get("ABCDEFGHIJKLMNOPQRS"), 0);
    stamps_.save();
}

TEST_F(TimestampTest, UnopenableFileSavesNothing) {
    stamps_.add("A");
    // The parent directory does not exist, so nothing opens, and the later save must return
    // without creating anything.
    stamps_.read_file(home_ + "no/such/dir/ts");
    EXPECT_FALSE(stamps_.file_is_open());
    stamps_.save();
    EXPECT_FALSE(path_exists(home_ + "no"));
}

TEST_F(TimestampTest, CleanUpEmptiesTheList) {
    {
        Session session(std::make_unique<Config>(), {});
        session.timestamps().add("A");
        clean_up(session);
        // Checked while the session is still alive, so that clean_up, not the destructor, must
        // have emptied the list.
        EXPECT_TRUE(session.timestamps().list().empty());
    }
}

}  // namespace
