#include "base/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::slurp;
using test::TempDir;

// What a dead run's lock file names: whole entries with absolute paths; a
// line cut off by a kill, and anything else, is no entry.
TEST(RunFiles, ALockFileNamesOnlyWholeEntries) {
    const std::vector<RunFile> got =
        parse_run_files("4242\ntmp /a/.x.msg.AbC123\nbsy /o/00010002.bsy\njunk\n"
                        "tmp relative/.y.AbC123\nbsy \ntmp /a/.cut.Ab");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, RunFileKind::Temp);
    EXPECT_EQ(got[0].path, "/a/.x.msg.AbC123");
    EXPECT_EQ(got[1].kind, RunFileKind::Flag);
    EXPECT_EQ(got[1].path, "/o/00010002.bsy");
    EXPECT_EQ(format_run_files(got), "tmp /a/.x.msg.AbC123\nbsy /o/00010002.bsy\n");
    EXPECT_TRUE(parse_run_files("4242").empty());
}

// The lock file lists what is made and no longer what is gone, in any
// order; a busy flag once per run, for the rest of it.
TEST(RunFiles, TheListFollowsWhatTheRunMakesAndRemoves) {
    TempDir t;
    const std::string lock = t.write("qordep.bsy", "4242\n");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The run never leaves the directory it started in.
    test::ChangeDir in(t.path());
    start_run_files(fd, 5, {{RunFileKind::Flag, "/old/1.bsy"}}, lock);
    ::pwrite(fd, "bsy /old/1.bsy\n", 15, 5);
    EXPECT_EQ(inherited_run_files().size(), 1u);

    list_run_file(RunFileKind::Temp, "/a/.x.AbC123");
    list_run_file(RunFileKind::Flag, "/o/2.bsy");
    list_run_file(RunFileKind::Temp, "/a/.y.AbC123");
    list_run_file(RunFileKind::Flag, "/o/2.bsy");
    EXPECT_EQ(slurp(lock), "4242\nbsy /old/1.bsy\ntmp /a/.x.AbC123\nbsy /o/2.bsy\ntmp /a/.y.AbC123\n");
    unlist_run_file(RunFileKind::Temp, "/a/.x.AbC123");
    unlist_run_file(RunFileKind::Flag, "/old/1.bsy");
    EXPECT_EQ(slurp(lock), "4242\nbsy /o/2.bsy\ntmp /a/.y.AbC123\n");
    unlist_run_file(RunFileKind::Temp, "/a/.y.AbC123");
    EXPECT_EQ(slurp(lock), "4242\nbsy /o/2.bsy\n");
    // A relative name is listed as the full path it stands for.
    list_run_file(RunFileKind::Temp, ".z.AbC123");
    EXPECT_EQ(parse_run_files(slurp(lock)).back().path, t / ".z.AbC123");
    stop_run_files();
    // No lock file held: nothing is listed.
    list_run_file(RunFileKind::Temp, "/a/.w.AbC123");
    EXPECT_EQ(parse_run_files(slurp(lock)).size(), 2u);
    ::close(fd);
}

TEST(RunFiles, OnlyFilesUnderATemporaryNameAreRemoved) {
    TempDir t;
    t.mkdir(".dir.AbC123");
    t.write("1.msg", "x");
    ASSERT_EQ(::symlink((t / "1.msg").c_str(), (t / ".link.AbC123").c_str()), 0);
    const struct {
        const char* name;
        bool make;  // a plain file of that name is made first
        int result;
    } cases[] = {
        {".1.msg.AbC123", true, 1},   {"1.msg", true, 0},         {".1.msg.AbC", true, 0},
        {".1.msg.AbC12-", true, 0},   {".dir.AbC123", false, 0},  {".link.AbC123", false, 0},
        {".gone.AbC123", false, 0},
    };
    for (const auto& c : cases) {
        if (c.make) t.write(c.name, "x");
        struct stat before, after;
        const bool was = ::lstat((t / c.name).c_str(), &before) == 0;
        EXPECT_EQ(remove_dead_temp_file(t / c.name), c.result) << c.name;
        EXPECT_EQ(::lstat((t / c.name).c_str(), &after) == 0, was && c.result == 0) << c.name;
    }
}

}  // namespace
}  // namespace qordep
