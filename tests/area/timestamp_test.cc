// The time-stamp list and its file.
#include "area/timestamps.h"

#include <sys/stat.h>

#include "config/config_data_fixture.h"
#include "base/fs.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

using TimestampTest = ConfigDataTest;

std::string record(const std::string& tag, std::uint32_t stamp) {
    std::string r(24, '\0');
    r.replace(0, tag.size(), tag);
    put_le32(reinterpret_cast<unsigned char*>(&r[20]), stamp);
    return r;
}

TEST_F(TimestampTest, ListIsCaseBlindWithOneEntryPerTag) {
    add_ts("net");
    add_ts("NET");
    add_ts("echo");
    ASSERT_EQ(ts_list().size(), 2u);
    EXPECT_EQ(ts_list()[0].tag, "NET");
    set_ts("Net", 1234);
    EXPECT_EQ(get_ts("net"), 1234);
    EXPECT_EQ(get_ts("echo"), 0);
    EXPECT_EQ(get_ts("none"), 0);
    set_ts("none", 5);  // only logged
    EXPECT_EQ(ts_list().size(), 2u);
}

TEST_F(TimestampTest, FileIsCreatedLoadedAndRewrittenInListOrder) {
    add_ts("A");
    add_ts("B");
    std::string path = home_ + "ts.dat";
    // A known area, a stamp with bytes 10 and 26, a gone area, a stamp past
    // 2038, and a record cut short.
    std::string data = record("B", 0x0a1a0a1a) + record("GONE", 7) + record("A", 0xF0000000u) +
                       record("B", 0x0a1a0a1a).substr(0, 10);
    ASSERT_TRUE(write_file_atomic(path, data, 0644));
    read_tsfile(path);
    ASSERT_TRUE(tsfile_is_open());
    EXPECT_EQ(get_ts("B"), 0x0a1a0a1a);
    EXPECT_EQ(get_ts("A"), static_cast<LocalTime>(0xF0000000u));
    set_ts("A", 99);
    save_tslist();
    EXPECT_FALSE(tsfile_is_open());
    auto back = read_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record("A", 99) + record("B", 0x0a1a0a1a));
}

TEST_F(TimestampTest, NewFileIsPrivate) {
    add_ts("A");
    std::string path = home_ + "new.ts";
    read_tsfile(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    save_tslist();
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 24);
}

TEST_F(TimestampTest, TagFieldWithoutNulMatchesNothing) {
    add_ts("ABCDEFGHIJKLMNOPQRS");
    std::string rec(20, 'A');
    rec.replace(0, 19, "ABCDEFGHIJKLMNOPQRS");
    rec.append("\x05\x00\x00\x00", 4);
    std::string path = home_ + "ts.dat";
    ASSERT_TRUE(write_file_atomic(path, rec, 0600));
    read_tsfile(path);
    EXPECT_EQ(get_ts("ABCDEFGHIJKLMNOPQRS"), 0);
    save_tslist();
}

TEST_F(TimestampTest, UnopenableFileSavesNothing) {
    add_ts("A");
    read_tsfile(home_ + "no/such/dir/ts");
    EXPECT_FALSE(tsfile_is_open());
    save_tslist();
    EXPECT_FALSE(path_exists(home_ + "no"));
}

TEST_F(TimestampTest, CleanUpEmptiesTheList) {
    add_ts("A");
    free_config_data(cfg);
    EXPECT_TRUE(ts_list().empty());
}

}  // namespace
