/*
 * Checks which run files a WriteDirs built from a configuration says it holds, and the resolved
 * path it hands back. The test lays out a scratch tree with symlinks, registers four areas of
 * different kinds in the shared configuration and moves into the tree before building WriteDirs. A
 * table of paths then goes through holds(), followed by one path that reaches an area through a
 * link.
 */
#include "program/write_dirs.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "message/message.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace qordep {
namespace {

using test::TempDir;

// Fields other than path and tag keep their AreaDef defaults.
AreaDef area(const std::string& path, const std::string& tag) {
    AreaDef a;
    a.path = path;
    a.tag = tag;
    return a;
}

// What a dead run's lock file may name, and whether a run of this
// configuration removes it: only where it writes files of that kind, the
// directories compared through their links.
TEST(WriteDirs, HoldOnlyWhatTheConfigurationWritesWhere) {
    TempDir t;
    // No "gone" directory is made, so its row in the table covers a path whose directory does not
    // exist.
    for (const char* d : {"net", "out", "out.003", "out/0001000a.pnt", "out.qdx", "out.cfg", "pkt",
                          "pkt/box", "jam", "jam/sub", "victim", "work"})
        t.mkdir(d);
    // One link leads to a directory no area names, the other into an area, so the expected answers
    // differ: false for link/, true for netlink/.
    ASSERT_EQ(0, ::symlink((t / "victim").c_str(), (t / "link").c_str()));
    ASSERT_EQ(0, ::symlink((t / "net").c_str(), (t / "netlink").c_str()));
    fresh_config();
    Config& c = test_config();
    c.areas.list(AREA_MSG).push_back(area(t / "net/", "NET"));
    c.areas.list(AREA_OUTBOUND).push_back(area(t / "out/", "OUT"));
    c.areas.list(AREA_PKT).push_back(area(t / "pkt/", "PKT"));
    // This path ends in a base name, not a slash: files beside the base in jam/ are held, those in
    // jam/sub/ are not.
    c.areas.list(AREA_JAM).push_back(area(t / "jam/base", "JAM"));
    // No TIMESTAMPPATH: a relative time-stamp name lands here.
    test::ChangeDir in(t / "work");
    const WriteDirs dirs(c);

    // The kind matters as much as the place: out/ holds a Flag file but not a Marked one. A path
    // is judged by where it ends up, so net/../victim/ counts as victim/.
    const struct {
        const char* path;
        RunFileKind kind;
        bool held;
    } cases[] = {
        {"net/.1.msg.Abc123", RunFileKind::Temp, true},
        {"net/2.msg", RunFileKind::Marked, true},
        {"net/0001000a.bsy", RunFileKind::Flag, false},
        {"out/.0001000a.out.Abc123", RunFileKind::Temp, true},
        {"out/0001000a.bsy", RunFileKind::Flag, true},
        {"out/0001000a.pnt/00000001.bsy", RunFileKind::Flag, true},
        {"out.003/0001000a.bsy", RunFileKind::Flag, true},
        {"out.qdx/.0000abcd.pip.Abc123", RunFileKind::Temp, true},
        {"out.qdx/0001000a.bsy", RunFileKind::Flag, false},
        {"out.cfg/0001000a.bsy", RunFileKind::Flag, false},
        {"out/2.msg", RunFileKind::Marked, false},
        {"pkt/box/.b.zip.Abc123", RunFileKind::Temp, true},
        {"jam/.base.jhr.Abc123", RunFileKind::Temp, true},
        {"jam/sub/.x.Abc123", RunFileKind::Temp, false},
        {"victim/.config.backup", RunFileKind::Temp, false},
        {"net/../victim/.config.backup", RunFileKind::Temp, false},
        {"link/.config.backup", RunFileKind::Temp, false},
        {"work/.x.ts.Abc123", RunFileKind::Temp, true},
        {"gone/.x.Abc123", RunFileKind::Temp, false},
        {"net/", RunFileKind::Temp, false},
    };
    for (const auto& k : cases) {
        std::string resolved;
        EXPECT_EQ(k.held, dirs.holds(t / k.path, k.kind, resolved)) << k.path;
    }
    // Through a link into an area: held, under the area's real path.
    std::string resolved;
    ASSERT_TRUE(dirs.holds(t / "netlink/.1.msg.Abc123", RunFileKind::Temp, resolved));
    // The expected path goes through realpath too, as the scratch directory may itself lie behind
    // a link. With a null buffer realpath allocates the result, which is freed below.
    char* real = ::realpath((t / "net").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(std::string(real) + "/.1.msg.Abc123", resolved);
    ::free(real);
    fresh_config();
}

}  // namespace
}  // namespace qordep
