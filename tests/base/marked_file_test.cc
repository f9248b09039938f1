#include "base/marked_file.h"

#include <cstdint>
#include <string>
#include <vector>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/run_files.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::slurp;
using test::TempDir;

mode_t current_umask() {
    const mode_t u = ::umask(0);
    ::umask(u);
    return u;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// The listing's entry for a file, as find_files gives it.
DirEntry listed(const TempDir& t, const std::string& name) {
    for (DirEntry& e : find_files(t.path() + name))
        if (e.name == name) return e;
    ADD_FAILURE() << "not listed: " << name;
    return {};
}

std::vector<std::string> names_in(const TempDir& t) {
    std::vector<std::string> out;
    for (const DirEntry& e : find_files(t.path() + "*")) out.push_back(e.name);
    return out;
}

// A file marked as a writer leaves it while writing; the caller closes it.
int leave_marked(const TempDir& t, const std::string& name, const std::string& bytes) {
    const int fd = ::open((t / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 01644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    return fd;
}

TEST(MarkedFile, IsWrittenWholeUnderItsNameWithTheModeOfAnyNewFile) {
    TempDir t;
    MarkedFile file;
    ASSERT_EQ(MarkedFile::Result::Ok, file.write(t / "1.msg", "hello", 0666));
    const int fd = file.release_fd().release();
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ("hello", slurp(t / "1.msg"));
    // The mark is gone; the mode is what the umask leaves of the one asked.
    EXPECT_EQ(0666 & ~current_umask(), mode_of(t / "1.msg"));
}

TEST(MarkedFile, NeverWritesIntoATakenName) {
    TempDir t;
    t.write("1.msg", "theirs");
    MarkedFile file;
    EXPECT_EQ(MarkedFile::Result::Taken, file.write(t / "1.msg", "ours", 0666));
    EXPECT_EQ("theirs", slurp(t / "1.msg"));
    EXPECT_EQ(-1, file.release_fd().get());
}

// Whole, for these tests: ends in "!".
bool ends_in_bang(int fd, std::uint64_t size) {
    char last = 0;
    return size > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last == '!';
}

// A listing removes a marked file only when a dead run's lock file names it,
// it is not whole, and no other process writes into the directory (its own
// writing does not count); it looks again at a file whose mark went after it
// was listed. A whole file is one like any other; a named one loses its mark.
TEST(MarkedFile, AListingRemovesOnlyTheUnfinishedFileOfAWriterThatDied) {
    TempDir t, lock_dir;
    ::close(leave_marked(t, "1.msg", "half a mes"));
    ::close(leave_marked(t, "2.msg", ""));
    t.write("3.msg", "sound");
    const int finishing = leave_marked(t, "4.msg", "whole");
    const DirEntry listed4 = listed(t, "4.msg");
    ASSERT_EQ(0, ::fchmod(finishing, 0644));  // finished after the listing
    ::close(finishing);
    ::close(leave_marked(t, "5.msg", "not named"));
    ::close(leave_marked(t, "6.msg", "whole, not named!"));
    ::close(leave_marked(t, "7.msg", "whole, named!"));

    // The dead run's lock file named 1, 2 and 7 (one run, one at a time).
    const std::string lock = lock_dir.write("qordep.bsy", "4242\n");
    const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    std::vector<RunFile> named;
    for (const char* n : {"1.msg", "2.msg", "7.msg"}) named.push_back({RunFileKind::Marked, t / n});
    ::pwrite(lock_fd, format_run_files(named).data(), format_run_files(named).size(), 5);
    start_run_files(lock_fd, 5, named, lock);
    {
        // Another writer in the directory (a lock of another open
        // directory counts as another process's).
        MarkedDirs other, ours;
        ASSERT_TRUE(other.hold(t.path()));
        ASSERT_TRUE(ours.hold(t.path()));
        MarkedFileCheck check(t.path(), &ours, &ends_in_bang);
        EXPECT_EQ(MarkFound::Unfinished, check.remove_if_writer_died(listed(t, "1.msg"), "test"));
        EXPECT_EQ(MarkFound::None, check.remove_if_writer_died(listed(t, "3.msg"), "test"));
        EXPECT_EQ(MarkFound::None, check.remove_if_writer_died(listed(t, "7.msg"), "test"));
        EXPECT_EQ("half a mes", slurp(t / "1.msg"));
        EXPECT_EQ(01644 & ~current_umask(), mode_of(t / "7.msg"));
    }
    // Only this process writes there now.
    MarkedDirs ours;
    ASSERT_TRUE(ours.hold(t.path()));
    MarkedFileCheck check(t.path(), &ours, &ends_in_bang);
    EXPECT_EQ(MarkFound::Removed, check.remove_if_writer_died(listed(t, "1.msg"), "test"));
    EXPECT_EQ(MarkFound::Removed, check.remove_if_writer_died(listed(t, "2.msg"), "test"));
    EXPECT_EQ(MarkFound::None, check.remove_if_writer_died(listed(t, "3.msg"), "test"));
    EXPECT_EQ(MarkFound::None, check.remove_if_writer_died(listed4, "test"));
    EXPECT_EQ(MarkFound::Unfinished, check.remove_if_writer_died(listed(t, "5.msg"), "test"));
    EXPECT_EQ(MarkFound::None, check.remove_if_writer_died(listed(t, "6.msg"), "test"));
    EXPECT_EQ(MarkFound::None, check.remove_if_writer_died(listed(t, "7.msg"), "test"));
    EXPECT_EQ((std::vector<std::string>{"3.msg", "4.msg", "5.msg", "6.msg", "7.msg"}), names_in(t));
    EXPECT_EQ("whole", slurp(t / "4.msg"));
    // The sysop's marks stay; the dead writer's whole file lost its own.
    EXPECT_EQ(01644 & ~current_umask(), mode_of(t / "5.msg"));
    EXPECT_EQ(01644 & ~current_umask(), mode_of(t / "6.msg"));
    EXPECT_EQ(0644 & ~current_umask(), mode_of(t / "7.msg"));
    // What was dealt with is no longer listed.
    EXPECT_EQ(slurp(lock), "4242\n");
    stop_run_files();
    ::close(lock_fd);
}

}  // namespace
}  // namespace qordep
