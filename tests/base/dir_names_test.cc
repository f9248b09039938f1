#include "base/dir_names.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::TempDir;
using Names = std::vector<std::string>;

Names variants(const std::string& dir, const std::string& name) {
    Names out = case_variants(dir, name);
    std::sort(out.begin(), out.end());
    return out;
}

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(0, std::rename(from.c_str(), to.c_str())) << from << " -> " << to;
}

// Looks `name` up until the directory's listing is kept (a directory is kept
// from its second listing on) and checks that the look-ups after that list
// nothing.
void keep_listing(const std::string& dir, const std::string& name) {
    for (int i = 0; i < 2; ++i) case_variants(dir, name);
    const unsigned long before = case_variant_listings();
    case_variants(dir, name);
    ASSERT_EQ(before, case_variant_listings()) << "the listing of " << dir << " is not kept";
}

TEST(CaseVariants, ADirectoryLookedUpAgainIsListedOnce) {
    TempDir t;
    const std::string d = t.mkdir("bases");
    const unsigned long before = case_variant_listings();
    // What creating many bases asks: each file of each base, then the base.
    for (int i = 0; i < 200; ++i) {
        const std::string base = d + "/a" + std::to_string(i);
        for (const char* ext : {".jhr", ".jdt", ".jdx"}) EXPECT_FALSE(any_case_exists(base + ext));
        for (const char* ext : {".jdt", ".jdx", ".jhr", ".jlr"}) {
            const std::string name = creation_name(base + ext);
            ASSERT_EQ(name, base + ext);
            touch(name);
        }
    }
    EXPECT_LE(case_variant_listings() - before, 2u);
    // Files of a base written in capitals by another program are found.
    touch(d + "/A7.SQD");
    EXPECT_EQ(find_name(d + "/a7.sqd"), d + "/A7.SQD");
    EXPECT_EQ(creation_name(d + "/a7.sqd"), d + "/A7.SQD");
    EXPECT_LE(case_variant_listings() - before, 2u);
}

// Every change that another program makes between two look-ups is seen by
// the second: names made, removed, renamed within the directory and across
// directories, replaced, a directory swapped for another at the same path.
TEST(CaseVariants, AKeptListingSeesEveryChangeMadeBetweenLookUps) {
    TempDir t;
    const std::string d = t.mkdir("bases"), away = t.mkdir("away");
    keep_listing(d, "base.jhr");
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* name;  // looked up
        Names want;        // its variants on disk
    };
    const std::vector<Step> steps = {
        {"created", [&] { touch(d + "/BASE.JHR"); }, "base.jhr", {"BASE.JHR"}},
        {"a twin created", [&] { touch(d + "/Base.jhr"); }, "base.jhr", {"BASE.JHR", "Base.jhr"}},
        {"removed", [&] { ::unlink((d + "/BASE.JHR").c_str()); }, "base.jhr", {"Base.jhr"}},
        {"renamed to another case", [&] { move(d + "/Base.jhr", d + "/base.JHR"); }, "Base.Jhr",
         {"base.JHR"}},
        {"renamed away", [&] { move(d + "/base.JHR", away + "/x"); }, "base.jhr", {}},
        {"renamed in", [&] { move(away + "/x", d + "/BASE.jhr"); }, "base.jhr", {"BASE.jhr"}},
        {"renamed over another",
         [&] {
             touch(d + "/new.jdt");
             move(d + "/new.jdt", d + "/BASE.jhr");
         },
         "NEW.JDT", {}},
        {"replaced file still there", [] {}, "base.jhr", {"BASE.jhr"}},
        {"a directory made", [&] { ::mkdir((d + "/BASE.JDX").c_str(), 0777); }, "base.jdx",
         {"BASE.JDX"}},
        {"the directory swapped",
         [&] {
             move(d, t / "old");
             ::mkdir(d.c_str(), 0777);
             touch(d + "/Base.Jhr");
         },
         "base.jhr", {"Base.Jhr"}},
        {"the directory removed and made again",
         [&] {
             std::filesystem::remove_all(d);
             ::mkdir(d.c_str(), 0777);
         },
         "base.jhr", {}},
        {"created through another path to it",
         [&] {
             std::filesystem::create_directory_symlink(d, t / "link");
             touch(t / "link/BASE.JHR");
         },
         "base.jhr", {"BASE.JHR"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(variants(d, s.name), s.want);
        // Whatever the listing holds now is kept and right for the next change.
        keep_listing(d, s.name);
        EXPECT_EQ(variants(d, s.name), s.want);
    }
    EXPECT_EQ(variants(t / "link", "base.jhr"), Names{"BASE.JHR"});
}

// A child made by fork() shares its parent's notice queue; its look-ups must
// not take the notices that the parent's kept listing needs.
TEST(CaseVariants, AForkedChildLeavesItsParentsNoticesAlone) {
    TempDir t;
    const std::string d = t.mkdir("bases");
    keep_listing(d, "child.jhr");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open((d + "/CHILD.JHR").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        const bool seen = fd >= 0 && case_variants(d, "child.jhr") == Names{"CHILD.JHR"};
        ::_exit(seen ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see its file";
    EXPECT_EQ(variants(d, "child.jhr"), Names{"CHILD.JHR"});
}

// When more changes come than the kernel queues notices for, the listing is
// taken again: the changes whose notices were dropped are seen too.
TEST(CaseVariants, ChangesBeyondTheNoticeQueueAreSeen) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit <= 0 || limit > 30000)
        GTEST_SKIP() << "notice queue limit " << limit;
    TempDir t;
    const std::string d = t.mkdir("bases");
    keep_listing(d, "last.jhr");
    for (long i = 0; i <= limit; ++i) touch(d + "/f" + std::to_string(i));
    touch(d + "/LAST.JHR");
    EXPECT_EQ(variants(d, "last.jhr"), Names{"LAST.JHR"});
    ::unlink((d + "/LAST.JHR").c_str());
    EXPECT_EQ(variants(d, "last.jhr"), Names{});
}

}  // namespace
}  // namespace qordep
