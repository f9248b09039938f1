/*
 * Covers the path helpers: telling full paths from relative ones, checking and normalising a
 * directory, making one, looking under a home directory first, and splitting a path. Directory
 * strings end in a slash, or are empty for the working directory, so a file name can be appended
 * directly. The tests with relative names first change into a temporary directory. fix_path
 * returns its failure as a result, and ok_or_end_run turns that into the end of the run.
 */
#include "base/path.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/end_run.h"
#include "base/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::ChangeDir;
using test::TempDir;
namespace fs = std::filesystem;

TEST(IsFullPath, OnlyALeadingSlash) {
    EXPECT_TRUE(is_full_path("/"));
    EXPECT_TRUE(is_full_path("/var/spool"));
    EXPECT_FALSE(is_full_path("C:\\x"));  // drive letters do not exist here
    EXPECT_FALSE(is_full_path("C:x"));
    EXPECT_FALSE(is_full_path("\\x"));
    EXPECT_FALSE(is_full_path("rel/x"));
    EXPECT_FALSE(is_full_path(""));
}

// check_dir rewrites its argument: a leading "./" goes and exactly one slash ends the name. The
// working directory becomes "" and not "/", since a file name added to "/" would land in the root.
TEST(CheckDir, NormalisesExistingDirectories) {
    TempDir t;
    t.mkdir("sub/deeper");
    ChangeDir cd(t.path());
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},          {".", ""},         {"./", ""},          {"./sub/", "sub/"},
        {"sub", "sub/"},   {"sub/", "sub/"},  {"./sub", "sub/"},   {"sub/deeper", "sub/deeper/"},
        {"/", "/"},        {"sub//", "sub/"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        EXPECT_TRUE(check_dir(p)) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
    std::string abs = t.path() + "sub";
    EXPECT_TRUE(check_dir(abs));
    EXPECT_EQ(abs, t.path() + "sub/");
}

TEST(CheckDir, RejectsMissingPathsAndFiles) {
    TempDir t;
    t.write("file", "x");
    ChangeDir cd(t.path());
    // Existing is not enough: "file" is refused with and without the slash.
    for (const char* in : {"missing", "missing/", "file", "file/", "./file"}) {
        std::string p = in;
        EXPECT_FALSE(check_dir(p)) << in;
    }
}

TEST(CheckDir, DoesNotChangeTheWorkingDirectory) {
    TempDir t;
    t.mkdir("sub");
    ChangeDir cd(t.path());
    // Guards against checking a directory by changing into it, which would shift every relative
    // path used later in the process.
    auto before = fs::current_path();
    std::string p = t.path() + "sub";
    ASSERT_TRUE(check_dir(p));
    EXPECT_EQ(fs::current_path(), before);
}

TEST(FixPath, CreatesAMissingDirectory) {
    TempDir t;
    ASSERT_TRUE(fix_path(t / "new").ok());
    EXPECT_TRUE(fs::is_directory(t / "new"));
    // An existing directory stays, with its contents.
    t.write("new/keep", "k");
    ASSERT_TRUE(fix_path(t / "new").ok());
    EXPECT_TRUE(fs::exists(t / "new/keep"));
}

TEST(FixPath, ReplacesAPlainFileOfExactlyThatName) {
    TempDir t;
    t.write("box", "data");
    // The file's own read-only mode must not stop the replacement; removing a name needs write
    // permission on the directory, not on the file.
    chmod((t / "box").c_str(), 0444);
    ASSERT_TRUE(fix_path(t / "box").ok());
    EXPECT_TRUE(fs::is_directory(t / "box"));
}

// Only the exact name is replaced, so "box" keeps its data while "Box" is made beside it. A
// case-blind lookup would destroy the file, or take "OUT" for "Out" and make nothing.
TEST(FixPath, LeavesCaseVariantsAlone) {
    TempDir t;
    t.write("box", "data");
    t.mkdir("OUT");
    ASSERT_TRUE(fix_path(t / "Box").ok());
    ASSERT_TRUE(fix_path(t / "Out").ok());
    EXPECT_TRUE(fs::is_regular_file(t / "box"));
    EXPECT_EQ(test::slurp(t / "box"), "data");
    EXPECT_TRUE(fs::is_directory(t / "Box"));
    EXPECT_TRUE(fs::is_directory(t / "OUT"));
    EXPECT_TRUE(fs::is_directory(t / "Out"));
}

TEST(FixPath, FailureIsFatalWithItsMessage) {
    TempDir t;
    // Only the last part of a path is created, so a missing parent makes the call fail with "No
    // such file or directory".
    std::string dir = t / "missing/parent/dir";
    test::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_THROW(ok_or_end_run(fix_path(dir)), Fatal);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir + ": No such file or directory\n"), std::string::npos) << err;
    // Standard error gets the bell and the system's reason; the log gets the plain message once,
    // without either.
    EXPECT_NE(err.find("\afix_path: error making dir: `" + dir + "'\n"), std::string::npos) << err;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"fix_path: error making dir: `" + dir + "'"});
}

// The name under home is used only if a regular file is there; otherwise the name comes back as
// given, whether or not it exists. An empty home changes nothing.
TEST(HomeFirst, RelativeNamesTriedUnderHomeFirst) {
    TempDir t;
    t.write("cfg", "x");
    t.mkdir("dir");
    EXPECT_EQ(home_first(t.path(), "cfg"), t.path() + "cfg");
    EXPECT_EQ(home_first(t.path(), "other"), "other");
    EXPECT_EQ(home_first(t.path(), "dir"), "dir");  // only a regular file counts
    EXPECT_EQ(home_first("", "cfg"), "cfg");
    // A full path never gets the home in front of it.
    EXPECT_EQ(home_first(t.path(), t.path() + "cfg"), t.path() + "cfg");
}

// The slash stays with the directory part, so joining the two parts gives the path back: "/a/b/"
// and "c.pkt". Without a slash the directory part is empty, and after a closing slash the file
// part is.
TEST(PathParts, SplitAtTheLastSlash) {
    EXPECT_EQ(file_part("/a/b/c.pkt"), "c.pkt");
    EXPECT_EQ(dir_part("/a/b/c.pkt"), "/a/b/");
    EXPECT_EQ(file_part("c.pkt"), "c.pkt");
    EXPECT_EQ(dir_part("c.pkt"), "");
    EXPECT_EQ(file_part("/a/"), "");
    EXPECT_EQ(dir_part("/a/"), "/a/");
    EXPECT_EQ(dir_part("/x"), "/");
}

}  // namespace
}  // namespace qordep
