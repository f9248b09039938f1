// Choosing nodelist files from templates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "nodelist/nodelist_files.h"
#include "support/temp_dir.h"

namespace qordep::test {
namespace {

// Checks which files find_nodelist_files picks for a list of templates, using files whose times
// are set by hand so that the result does not depend on how fast they were written. A template is
// answered either by the newest file with a numeric extension or by the first name that matches.
void set_mtime(const std::string& path, std::time_t t) {
    utimbuf u{t, t};
    ASSERT_EQ(utime(path.c_str(), &u), 0);
}

TEST(NodelistFiles, NewestModeTakesTheNewestNumericExtension) {
    TempDir d;
    const std::time_t t0 = 1700000000;
    // 120 is newer than 127, so time counts before the day number. NODELIST.TXT is newer still but
    // has no numeric extension.
    set_mtime(d.write("NODELIST.120", "a"), t0 + 100);
    set_mtime(d.write("NODELIST.127", "b"), t0);
    set_mtime(d.write("NODELIST.TXT", "c"), t0 + 1000);
    set_mtime(d.write("nodelist.z27", "d"), t0 + 1000);  // packed: never chosen
    d.mkdir("NODELIST.999");                            // a directory is no file
    struct Case {
        std::string templates;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"NODELIST", {"NODELIST.120"}},
        {"nodelist", {"NODELIST.120"}},  // case-blind
        {"NODELIST.???", {"NODELIST.120"}},
        {"NODELIST.*", {"NODELIST.120"}},
        {"NODELIST.TXT", {"NODELIST.TXT"}},
        {"NODELIST.1*", {"NODELIST.120"}},  // first mode: first by name
        {"NODELIST NODELIST.TXT", {"NODELIST.120", "NODELIST.TXT"}},
        {"NODELIST MISSING.LST", {}},  // one template without files fails the line
        {"POINTS", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_nodelist_files(d.path(), c.templates), c.want) << c.templates;
    // Equal times: the larger day number wins.
    set_mtime(d / "NODELIST.120", t0);
    EXPECT_EQ(find_nodelist_files(d.path(), "NODELIST"), std::vector<std::string>{"NODELIST.127"});
}

TEST(NodelistFiles, FirstModeIsTheFirstByNameAndAtMostTenFilesAreKept) {
    TempDir d;
    d.write("ROUTE.LST", "");
    d.write("REGION.LST", "");
    d.write("r2.lst", "");
    // Names are compared without case: 2 sorts before E and O, so r2.lst comes first, although in
    // byte order the capital R would.
    EXPECT_EQ(find_nodelist_files(d.path(), "R*.LST"), std::vector<std::string>{"r2.lst"});
    EXPECT_EQ(find_nodelist_files(d.path(), "REGION.LST"),
              std::vector<std::string>{"REGION.LST"});
    std::string twelve;
    // Repeated templates are not merged, so twelve of them would give twelve files without the
    // limit.
    for (int i = 0; i < 12; ++i) twelve += " REGION.LST";
    EXPECT_EQ(find_nodelist_files(d.path(), twelve).size(), 10u);
}

}  // namespace
}  // namespace qordep::test
