// The intermediate directory: which words may become flow-file lines, the
// per-run name cache, and new names that never replace a file.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "config/config.h"
#include "base/fs.h"
#include "support/temp_dir.h"
#include "kinds/outbound/intermediate.h"

namespace qordep {
namespace {

using test::TempDir;

TEST(Oip, OnlyPlainFileWordsMayBecomeListLines) {
    for (const char* ok : {"/f/a.zip", "C:\\FILES\\A.ZIP", "NODELIST", "a-b", "x~"})
        EXPECT_TRUE(is_safe_attach_word(ok)) << ok;
    for (const char* bad : {"", "^/etc/passwd", "#/f/x", "~/f/x", "!/f/x", "@/f/x", "-/f/x",
                            "a\rb", "a\nb", "\x01x", "a\tb"})
        EXPECT_FALSE(is_safe_attach_word(bad)) << bad;
}

TEST(Oip, TheCacheKeepsOneFilePerKeyWithinARun) {
    TempDir dir;
    const std::string d = dir.path() + "out.qdx";
    dir.mkdir("out.qdx");
    const Addr to{2, 345, 6, 0, ""}, aka{2, 5020, 1, 0, ""}, aka2{2, 5020, 2, 0, ""};
    IntermediateNames names;
    std::string a, b, c, e, f;
    ASSERT_TRUE(names.file_for(to, aka, 'o', 'p', d, a));
    ASSERT_TRUE(names.file_for(to, aka, 'o', 'p', d, b));
    ASSERT_TRUE(names.file_for(to, aka2, 'o', 'p', d, c));
    ASSERT_TRUE(names.file_for(to, aka, 'c', 'p', d, e));
    ASSERT_TRUE(names.file_for(to, aka, 'f', 'f', d, f));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, e);
    EXPECT_EQ(a.substr(8), ".oip");
    EXPECT_EQ(e.substr(8), ".cip");
    EXPECT_EQ(f.substr(8), ".fif");
    // A new name is free in the directory; the file appears only with its
    // first content (written whole, never over another file).
    struct stat st{};
    EXPECT_NE(::stat((d + "/" + c).c_str(), &st), 0);
    names.clear();
    std::string g;
    ASSERT_TRUE(names.file_for(to, aka, 'o', 'p', d, g));
    EXPECT_NE(g, a);
}

TEST(Oip, RequestListsEndInIr) {
    TempDir dir;
    std::string name;
    ASSERT_TRUE(new_intermediate_name(dir.path() + ".", 'f', 0, name));
    EXPECT_EQ(name.size(), 11u);
    EXPECT_EQ(name.substr(8), ".ir");
}

TEST(Oip, TheDirectoryLiesBesideTheOutbound) {
    AreaDef area;
    area.path = "/var/spool/out/";
    EXPECT_EQ(qdx_dir(area), "/var/spool/out.qdx");
}

}  // namespace
}  // namespace qordep
