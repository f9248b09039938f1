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

// A lock file in `t` that took over the one entry `inherited` of a dead
// run's; its descriptor.
int lock_taking_over(const TempDir& t, const RunFile& inherited) {
    const std::string lock = t.write("qordep.bsy", "4242\n" + format_run_files({inherited}));
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    start_run_files(fd, 5, {inherited}, lock);
    return fd;
}

// The lock file lists what is made and no longer what is gone, in any
// order; a busy flag once per run, for the rest of it.
TEST(RunFiles, TheListFollowsWhatTheRunMakesAndRemoves) {
    TempDir t;
    // The run never leaves the directory it started in.
    test::ChangeDir in(t.path());
    const int fd = lock_taking_over(t, {RunFileKind::Flag, "/old/1.bsy"});
    const std::string lock = t / "qordep.bsy";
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
    // Everything dealt with: the lock file may go.
    EXPECT_FALSE(stop_run_files());
    // No lock file held: nothing is listed.
    list_run_file(RunFileKind::Temp, "/a/.w.AbC123");
    EXPECT_EQ(parse_run_files(slurp(lock)).size(), 2u);
    ::close(fd);
}

// The marked file being written is named by one line, always the last,
// overwritten by the next name; entries listed meanwhile go in front of it,
// and it moves up with them.
TEST(RunFiles, TheMarkedFileBeingWrittenIsNamedByTheLastLine) {
    TempDir t;
    test::ChangeDir in(t.path());
    const int fd = lock_taking_over(t, {RunFileKind::Marked, "/old/7.msg"});
    const std::string lock = t / "qordep.bsy";
    EXPECT_TRUE(dead_run_named_marked("/old/7.msg"));

    EXPECT_TRUE(name_marked_file("/a/10.msg"));
    EXPECT_EQ(slurp(lock), "4242\nnew /old/7.msg\nnew /a/10.msg\n");
    list_run_file(RunFileKind::Temp, "/a/.x.AbC123");
    EXPECT_EQ(slurp(lock), "4242\nnew /old/7.msg\ntmp /a/.x.AbC123\nnew /a/10.msg\n");
    EXPECT_TRUE(name_marked_file("/a/9.msg"));
    EXPECT_EQ(slurp(lock), "4242\nnew /old/7.msg\ntmp /a/.x.AbC123\nnew /a/9.msg\n");
    EXPECT_TRUE(name_marked_file("/a/b/11.msg"));
    unlist_run_file(RunFileKind::Marked, "/old/7.msg");
    unlist_run_file(RunFileKind::Temp, "/a/.x.AbC123");
    EXPECT_EQ(slurp(lock), "4242\nnew /a/b/11.msg\n");
    // Only the dead run's names count as its own.
    EXPECT_FALSE(dead_run_named_marked("/old/7.msg"));
    EXPECT_FALSE(dead_run_named_marked("/a/b/11.msg"));
    const std::vector<RunFile> parsed = parse_run_files(slurp(lock));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].kind, RunFileKind::Marked);
    EXPECT_FALSE(stop_run_files());
    EXPECT_FALSE(name_marked_file("/a/12.msg"));
    ::close(fd);
}

// At the end the lock file is to stay while it names what a later run must
// still deal with: a file of this run that could not be removed, or an
// entry of the dead run's that this run left.
TEST(RunFiles, TheLockFileStaysWhileItNamesWhatIsLeft) {
    TempDir t;
    test::ChangeDir in(t.path());
    t.mkdir(".d.AbC123");  // no removal takes a directory for a file
    t.write("3.msg", "half");
    ASSERT_EQ(0, ::chmod((t / "3.msg").c_str(), 01644));
    for (const int left : {0, 1, 2}) {
        SCOPED_TRACE(left);
        const int fd = lock_taking_over(t, {RunFileKind::Marked, "/old/7.msg"});
        if (left != 1) unlist_run_file(RunFileKind::Marked, "/old/7.msg");
        list_run_file(RunFileKind::Temp, t / (left == 2 ? ".d.AbC123" : ".gone.AbC123"));
        // A marked file of this run that a failed write left: removed now.
        ASSERT_TRUE(name_marked_file(t / "3.msg"));
        keep_marked_named(t / "3.msg");
        EXPECT_FALSE(dead_run_named_marked(t / "3.msg"));
        EXPECT_EQ(left != 0, stop_run_files());
        EXPECT_NE(0, ::access((t / "3.msg").c_str(), F_OK));
        t.write("3.msg", "half");
        ASSERT_EQ(0, ::chmod((t / "3.msg").c_str(), 01644));
        ::close(fd);
    }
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
