// What a mend cuts from a base is kept in the side file beside it
// ("<base>.cut") before the base is cut: the JAM mend's index records,
// headers and the texts they name, the Squish rebuild's index records and
// the frames they name. Another program's mail can look like the tail of a
// write that a power loss broke (jamnntpd 1.3 on amd64 writes headers that
// claim 8 bytes a subfield more than it wrote), and the side file may then
// hold its only copy. The pieces are durable there before anything in the
// base changes; when they cannot be kept, nothing is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "support/bytes.h"
#include "support/cut_file.h"
#include "support/jamnntpd.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

namespace fs = std::filesystem;

// A piece the mend must keep: the bytes at `offset` of the base's file with
// extension `ext`, as the base held them before the mend.
struct Expected {
    std::string ext, what;
    std::uint64_t offset = 0;
    std::string bytes;
};

struct KindRow {
    std::string name;
    std::string area_line;  // defines area A at areas/a
    // Damages the base of messages m1, m2 and m3 as another program or a
    // power loss can leave it; the pieces a mend must keep, and a part of
    // its log line that names what it cut.
    std::function<std::vector<Expected>(Sandbox&, std::string&)> damage;
    std::string mend_line;  // the start of the log line, after the base path
};

inline void PrintTo(const KindRow& r, std::ostream* os) { *os << r.name; }

const char kBase[] = "areas/a";

std::string full(const Sandbox& sb, const std::string& name) {
    return fs::weakly_canonical(sb.path(name)).string();
}

// jamnntpd's header: it claims 72 bytes (nine subfield heads) more than it
// wrote, so its subfields run past the end of ".jhr".
std::vector<Expected> claim_more_subfields(Sandbox& sb, std::string& detail) {
    std::string jhr = sb.read_file(std::string(kBase) + ".jhr");
    const std::string jdx = sb.read_file(std::string(kBase) + ".jdx"),
                      jdt = sb.read_file(std::string(kBase) + ".jdt");
    const std::uint32_t h3 = rd32(jdx, 20);
    le32(jhr, h3 + 8, rd32(jhr, h3 + 8) + 72);
    sb.write_file(std::string(kBase) + ".jhr", jhr);
    const std::uint32_t txt = rd32(jhr, h3 + 60), txt_len = rd32(jhr, h3 + 64);
    detail = "cut the index record of message 3 (offset 16 of *.jdx) and " +
             std::to_string(jhr.size() - h3) + " bytes of headers at the end of *.jhr (from offset " +
             std::to_string(h3) + ")";
    return {{".jdx", "index-records", 16, jdx.substr(16)},
            {".jhr", "headers", h3, jhr.substr(h3)},
            {".jdt", "text", txt, jdt.substr(txt, txt_len)}};
}

// The index and a part of the frame of message 3 reached the disk, and an
// index record of a frame that never did.
std::vector<Expected> frame_in_part(Sandbox& sb, std::string& detail) {
    std::string sqd = sb.read_file(std::string(kBase) + ".sqd");
    std::string sqi = sb.read_file(std::string(kBase) + ".sqi");
    const std::uint32_t f3 = rd32(sqi, 24);
    sqd.resize(f3 + 28 + 60);
    sqi += le32(0x00100000u) + le32(4) + le32(0);
    sb.write_file(std::string(kBase) + ".sqd", sqd);
    sb.write_file(std::string(kBase) + ".sqi", sqi);
    char at[16];
    std::snprintf(at, sizeof at, "%08X", f3);
    detail = std::string("2 index record(s) cut (msg 3 at ") + at + ", msg 4 at 00100000)";
    return {{".sqi", "index-record", 24, sqi.substr(24, 12)},
            {".sqi", "index-record", 36, sqi.substr(36, 12)},
            {".sqd", "frame", f3, sqd.substr(f3)}};
}

const KindRow kJam{"jam", "JAMAREA areas/a A\n", claim_more_subfields,
                   "mend_jam: the newest writes to JAM base `"};
const KindRow kSquish{"squish", "SQUISHAREA areas/a A\n", frame_in_part,
                      "rebuild_sqbase: squish base "};

const char kList[] = "sub ls { Scan('A'); my @s; while (ReadMsg()) { push @s, GetSubject() }"
                     " Log(0, 'read ' . join(',', @s)); }\n";

// A home whose area A holds m1, m2 and m3, then damaged; the pieces.
std::vector<Expected> prepare(Sandbox& sb, const KindRow& row, std::string& detail) {
    sb.make_dir("areas");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n" + row.area_line));
    sb.write_script("mk.pl", "sub mk { for my $s (qw(m1 m2 m3)) { CreateMail('A', '@2:5020/7 Joe',"
                             " '-s @' . $s, '-l @Text of ' . $s) } }\n");
    sb.write_script("ls.pl", kList);
    RunResult r = sb.run({"mk"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    std::vector<Expected> pieces = row.damage(sb, detail);
    sb.write_file("qordep.log", "");
    return pieces;
}

std::string side_file(const Sandbox& sb) { return full(sb, std::string(kBase) + ".cut"); }

// Each piece whole in the side file, under its base file and offset.
void expect_kept(const Sandbox& sb, const std::vector<Expected>& pieces) {
    const std::vector<CutPiece> kept = read_cut_pieces(sb.read_file(side_file(sb)));
    for (const Expected& e : pieces) {
        const std::string file = full(sb, kBase + e.ext);
        bool found = false;
        for (const CutPiece& p : kept) {
            if (p.offset != e.offset || fs::weakly_canonical(p.file).string() != file ||
                p.bytes != e.bytes)
                continue;
            found = true;
            EXPECT_EQ(e.what, p.what);
            // "YYYY-MM-DD HH:MM:SS +0000": the sandbox runs in UTC.
            EXPECT_EQ(25u, p.when.size()) << p.when;
            EXPECT_EQ(" +0000", p.when.substr(p.when.size() - 6)) << p.when;
        }
        EXPECT_TRUE(found) << e.what << " at " << e.offset << " of " << file << " not kept";
    }
}

// The log of a run holds the mend's line, naming the base, what it cut and
// the side file.
void expect_mend_line(const Sandbox& sb, const KindRow& row, const std::string& detail) {
    const std::vector<std::string> log = sb.log_lines();
    int n = 0;
    for (const std::string& line : log)
        if (line.find(row.mend_line + sb.path(kBase)) != std::string::npos &&
            line.find(detail) != std::string::npos &&
            line.find("what was cut is kept in `" + sb.path(std::string(kBase) + ".cut") +
                      "' from offset 0") != std::string::npos)
            ++n;
    EXPECT_EQ(1, n) << detail << "\n" << sb.log();
}

class MendCutAside : public ::testing::TestWithParam<KindRow> {};

TEST_P(MendCutAside, WhatAMendCutsIsFoundInTheSideFile) {
    const KindRow& row = GetParam();
    Sandbox sb;
    std::string detail;
    const std::vector<Expected> pieces = prepare(sb, row, detail);
    RunResult r = sb.run({"ls"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(), "read m1,m2")) << sb.log();
    expect_mend_line(sb, row, detail);
    expect_kept(sb, pieces);
    EXPECT_EQ(pieces.size(), read_cut_pieces(sb.read_file(side_file(sb))).size());

    // The base is whole now: the next run cuts nothing and adds nothing.
    const std::string kept = sb.read_file(side_file(sb));
    sb.write_file("qordep.log", "");
    r = sb.run({"ls"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(), "read m1,m2")) << sb.log();
    EXPECT_EQ(0, count_containing(sb.log_lines(), row.mend_line)) << sb.log();
    EXPECT_EQ(kept, sb.read_file(side_file(sb)));
}

// The trace of a run in a copy of the home of `from` whose syncs below
// areas/ are answered at once: one line per change ("N call path length")
// and per sync ("sync N call path"), the paths as in the home of `from`.
std::vector<std::string> traced_run(const Sandbox& from, const std::vector<std::string>& args) {
    Sandbox sb;
    copy_home(from, sb);
    const std::string trace = sb.root() + "trace";
    sb.fail_sync(sb.path("areas"), 0);
    sb.set_env("QORDEP_FAULT_TRACE", trace);
    sb.run(args);
    const std::string here = full(sb, "areas"), there = full(from, "areas");
    std::vector<std::string> lines = split_lines(sb.read_file(trace));
    for (std::string& line : lines)
        for (std::size_t at; (at = line.find(here)) != std::string::npos;)
            line.replace(at, here.size(), there);
    return lines;
}

// Whether a trace line is a change or sync of `path` (as the shim saw it).
bool traces(const std::string& line, const std::string& path, bool sync) {
    if ((line.rfind("sync ", 0) == 0) != sync) return false;
    const std::size_t at = line.find(" " + path);
    if (at == std::string::npos) return false;
    const std::size_t end = at + 1 + path.size();
    return end == line.size() || line[end] == ' ';
}

// Before anything in the base changes, the pieces are in the side file and
// that file and its directory are synced: a power loss after any change
// to the base finds them there.
TEST_P(MendCutAside, ThePiecesAreDurableBeforeTheBaseChanges) {
    const KindRow& row = GetParam();
    Sandbox tmpl;
    std::string detail;
    prepare(tmpl, row, detail);
    const std::vector<std::string> trace = traced_run(tmpl, {"ls"});
    const std::string side = side_file(tmpl), dir = full(tmpl, "areas");
    const std::vector<std::string> base_files =
        row.name == "jam" ? std::vector<std::string>{".jhr", ".jdx", ".jdt"}
                          : std::vector<std::string>{".sqd", ".sqi"};
    long written = -1, synced = -1, dir_synced = -1, base_changed = -1;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const long at = static_cast<long>(i);
        if (written < 0 && traces(trace[i], side, false)) written = at;
        if (synced < 0 && traces(trace[i], side, true)) synced = at;
        if (dir_synced < 0 && traces(trace[i], dir, true)) dir_synced = at;
        for (const std::string& ext : base_files)
            if (base_changed < 0 && traces(trace[i], full(tmpl, kBase + ext), false))
                base_changed = at;
    }
    std::string all;
    for (const std::string& line : trace) all += line + "\n";
    ASSERT_GE(base_changed, 0) << all;
    EXPECT_GE(written, 0) << all;
    EXPECT_LT(written, synced) << all;
    EXPECT_GE(synced, 0) << all;
    EXPECT_LT(synced, base_changed) << all;
    EXPECT_GE(dir_synced, 0) << all;
    EXPECT_LT(dir_synced, base_changed) << all;
}

// When the pieces cannot be kept, nothing is cut: the base stays as it was
// byte for byte, the run says so at level 0, and the area cannot be opened
// (as when a mend's own write fails). Once the side file can be written,
// the next run keeps each piece once and cuts.
TEST_P(MendCutAside, APieceThatCannotBeKeptIsNotCut) {
    const KindRow& row = GetParam();
    Sandbox tmpl;
    std::string detail;
    const std::vector<Expected> pieces = prepare(tmpl, row, detail);
    // The number of the sync of `path` in a clean run.
    auto sync_number = [&](const std::string& path) {
        for (const std::string& line : traced_run(tmpl, {"ls"}))
            if (traces(line, path, true)) return std::strtol(line.c_str() + 5, nullptr, 10);
        ADD_FAILURE() << "no sync of " << path;
        return 0L;
    };
    struct Way {
        const char* name;
        std::function<void(Sandbox&)> block, unblock;
    };
    const Way ways[] = {
        {"a directory in its place", [](Sandbox& sb) { sb.make_dir(std::string(kBase) + ".cut"); },
         [](Sandbox& sb) { fs::remove(sb.path(std::string(kBase) + ".cut")); }},
        {"its sync fails",
         [&](Sandbox& sb) { sb.fail_sync(sb.path("areas"), sync_number(side_file(tmpl))); },
         [](Sandbox& sb) { sb.clear_faults(); }},
        {"the sync of its directory fails",
         [&](Sandbox& sb) { sb.fail_sync(sb.path("areas"), sync_number(full(tmpl, "areas"))); },
         [](Sandbox& sb) { sb.clear_faults(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Sandbox sb;
        copy_home(tmpl, sb);
        std::vector<std::pair<std::string, std::string>> before;
        for (const std::string& name : sb.list_dir("areas"))
            before.emplace_back(name, sb.read_file("areas/" + name));
        way.block(sb);
        RunResult r = sb.run({"ls"});
        EXPECT_EQ(1, r.exit_code) << r.err << sb.log();
        for (const auto& [name, bytes] : before)
            EXPECT_EQ(bytes, sb.read_file("areas/" + name)) << name << " changed";
        EXPECT_EQ(1, count_containing(sb.log_lines(), "would cut could not be kept in `" +
                                                          sb.path(std::string(kBase) + ".cut") +
                                                          "' ("))
            << sb.log();
        EXPECT_EQ(0, count_containing(sb.log_lines(), "what was cut is kept")) << sb.log();
        EXPECT_EQ(0u, read_cut_pieces(sb.read_file(side_file(sb))).size());

        way.unblock(sb);
        sb.write_file("qordep.log", "");
        r = sb.run({"ls"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(1, count_equal(sb.log_lines(), "read m1,m2")) << sb.log();
        expect_kept(sb, pieces);
        EXPECT_EQ(pieces.size(), read_cut_pieces(sb.read_file(side_file(sb))).size());
    }
}

// A read-only listing of the damaged base, failed or killed at every change
// it makes: each piece is in the base or whole in the side file, never in
// neither; the next run mends what is left and reads the rest.
TEST_P(MendCutAside, EveryPieceSurvivesEveryFailedOrKilledWrite) {
    const KindRow row = GetParam();
    auto pieces = std::make_shared<std::vector<Expected>>();
    WalkCase c;
    c.name = row.name;
    c.prepare = [row, pieces](Sandbox& sb) {
        std::string detail;
        *pieces = prepare(sb, row, detail);
    };
    c.args = {"ls"};
    // A failed write of the side file makes the area fail to open: the run
    // aborts (1); a failed write of the mend itself does too.
    c.failure_exits_2 = false;
    c.check = [pieces](Sandbox& sb, const RunResult& r, const std::string& mode) {
        if (mode == "enospc" || mode == "full") {
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1 || r.exit_code == 2) << r.exit_code;
        }
        const std::vector<CutPiece> kept = read_cut_pieces(sb.read_file(side_file(sb)));
        for (const Expected& e : *pieces) {
            const std::string now = sb.read_file(kBase + e.ext);
            const bool in_base = now.size() >= e.offset + e.bytes.size() &&
                                 now.compare(e.offset, e.bytes.size(), e.bytes) == 0;
            bool in_side = false;
            for (const CutPiece& p : kept)
                in_side = in_side || (p.offset == e.offset && p.bytes == e.bytes &&
                                      fs::weakly_canonical(p.file) ==
                                          fs::weakly_canonical(sb.path(kBase + e.ext)));
            EXPECT_TRUE(in_base || in_side) << e.what << " at " << e.offset << " lost";
        }
        sb.write_file("qordep.log", "");
        RunResult again = sb.run({"ls"});
        EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        EXPECT_EQ(1, count_equal(sb.log_lines(), "read m1,m2")) << sb.log();
        expect_kept(sb, *pieces);
    };
    walk_write_points(c);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MendCutAside, ::testing::Values(kJam, kSquish),
                         [](const ::testing::TestParamInfo<KindRow>& i) { return i.param.name; });

// An article posted through jamnntpd 1.3 (amd64) has a header that claims
// more subfield bytes than were written; the next listing cuts it, and the
// side file holds its index record, header and text byte for byte.
TEST(MendCutAsideJamnntpd, APostedArticleCutByTheMendIsKept) {
    NEED_PEERS("jamnntpd");
    Sandbox sb;
    sb.make_dir("areas");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n" + kJam.area_line));
    sb.write_script("mk.pl", "sub mk { for my $s (qw(m1 m2)) { CreateMail('A', '@2:5020/7 Joe',"
                             " '-s @' . $s, '-l @Text of ' . $s) } }\n");
    sb.write_script("ls.pl", kList);
    ASSERT_EQ(0, sb.run({"mk"}).exit_code) << sb.log();
    {
        Jamnntpd server(sb.root(), "TEST.A", sb.path(kBase), "A A");
        ASSERT_EQ(0u, server.connect().find("200"));
        ASSERT_EQ(0u, server.command("GROUP TEST.A", false).find("211"));
        ASSERT_EQ(0u, server.command("POST", false).find("340"));
        const std::string reply = server.command(
            "From: Joe <joe@example.org>\r\nNewsgroups: TEST.A\r\nSubject: posted\r\n"
            "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nHello from jamnntpd\r\n.",
            false);
        ASSERT_EQ(0u, reply.find("240")) << reply;
        server.command("QUIT", false);
    }
    const std::string jhr = sb.read_file(std::string(kBase) + ".jhr"),
                      jdx = sb.read_file(std::string(kBase) + ".jdx"),
                      jdt = sb.read_file(std::string(kBase) + ".jdt");
    ASSERT_EQ(24u, jdx.size());
    const std::uint32_t h3 = rd32(jdx, 20);
    ASSERT_GT(h3 + 76 + rd32(jhr, h3 + 8), jhr.size()) << "the post's subfields fit";
    const std::uint32_t txt = rd32(jhr, h3 + 60), txt_len = rd32(jhr, h3 + 64);
    ASSERT_NE(std::string::npos, jdt.substr(txt, txt_len).find("Hello from jamnntpd"));

    sb.write_file("qordep.log", "");
    RunResult r = sb.run({"ls"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(), "read m1,m2")) << sb.log();
    expect_mend_line(sb, kJam,
                     "cut the index record of message 3 (offset 16 of *.jdx) and " +
                         std::to_string(jhr.size() - h3) +
                         " bytes of headers at the end of *.jhr (from offset " +
                         std::to_string(h3) + ")");
    expect_kept(sb, {{".jdx", "index-records", 16, jdx.substr(16)},
                     {".jhr", "headers", h3, jhr.substr(h3)},
                     {".jdt", "text", txt, jdt.substr(txt, txt_len)}});
}

}  // namespace
}  // namespace qordep::test
