// Crash safety of the writes of mail into and out of Squish bases: every
// failed or killed write of a move, kill, write-back or pack leaves a base
// that reads whole, and the two files of a base mixed from before and after
// a change (as a power loss may leave them) are mended when it is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/crash_safety.h"
#include "e2e/fault_walker.h"
#include "support/bytes.h"
#include "support/cut_file.h"

namespace qordep::test {
namespace {

// ---- Squish as source and target ----

// A Squish area SQ (its files alone in areas/sq) holding `subjects`, plus
// `areas`.
void prepare_squish(Sandbox& sb, const std::vector<std::string>& subjects, const std::string& areas) {
    sb.make_dir("areas/sq");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nSQUISHAREA areas/sq/sq SQ\n" + areas));
    std::string list;
    for (const std::string& s : subjects) list += " " + s;
    sb.write_script("mk.pl", "sub mk { for my $s (qw(" + list +
                                 ")) { CreateMail('SQ', '@2:5020/7 Joe', '-s @' . $s, '-e hello') } }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
}

// The Squish base SQ, byte by byte: the header counts the index's records,
// the message chain runs through exactly the indexed frames in index order
// (no frame dropped out, no link to itself), and the free chain holds only
// free frames.
void expect_squish_whole(const Sandbox& sb) {
    const std::string sqd = sb.read_file("areas/sq/sq.sqd"), sqi = sb.read_file("areas/sq/sq.sqi");
    ASSERT_GE(sqd.size(), 256u);
    const std::uint32_t num = rd32(sqd, 4);
    EXPECT_EQ(rd32(sqd, 8), num);
    ASSERT_EQ(sqi.size(), 12u * num);
    auto frame_ok = [&](std::uint32_t off, std::uint16_t type) {
        return off >= 256 && off + 28 <= sqd.size() && rd32(sqd, off) == 0xAFAE4453u &&
               rd16(sqd, off + 24) == type;
    };
    std::uint32_t prev = 0, off = rd32(sqd, 104);
    for (std::uint32_t i = 0; i < num; ++i) {
        ASSERT_EQ(off, rd32(sqi, 12 * i)) << "message " << i + 1 << " is not where the chain runs";
        ASSERT_TRUE(frame_ok(off, 0)) << off;
        EXPECT_EQ(rd32(sqd, off + 8), prev) << off;
        EXPECT_NE(rd32(sqd, off + 4), off) << "a frame links to itself";
        prev = off;
        off = rd32(sqd, off + 4);
    }
    EXPECT_EQ(off, 0u) << "the chain runs past the last indexed frame";
    EXPECT_EQ(rd32(sqd, 108), prev);
    // A frame may be lost as space, but no walk of the free chain may reach
    // a message (an add would write over it).
    std::uint32_t steps = 0;
    for (off = rd32(sqd, 112); off != 0 && steps < 1000; off = rd32(sqd, off + 4), ++steps) {
        ASSERT_TRUE(frame_ok(off, 1)) << "the free chain reaches " << off;
        ASSERT_NE(rd32(sqd, off + 4), off) << "a free frame links to itself";
    }
    EXPECT_LT(steps, 1000u) << "the free chain loops";
    const std::uint32_t last_free = rd32(sqd, 116);
    EXPECT_EQ(last_free == 0, rd32(sqd, 112) == 0);
    if (last_free != 0) {
        EXPECT_TRUE(frame_ok(last_free, 1)) << "the last free frame is " << last_free;
    }
}

// Each subject found exactly `want` times in a readable area.
void expect_counts(const Census& c, const std::map<std::string, int>& want) {
    EXPECT_TRUE(c.readable) << "the area cannot be read back:\n" << c.log;
    EXPECT_EQ(c.subjects, want) << c.log;
}

WalkCase move_out_of_squish() {
    WalkCase c;
    c.name = "squish_to_msg";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, kSubjects, "FIDOAREA areas/to TO\n");
        sb.write_script("mv.pl", "sub mv { Scan('SQ'); while (ReadMsg()) { Move($_[0]) } }\n");
    };
    c.args = {"-1", "TO", "mv"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        expect_all_present({take_census(sb, "SQ"), take_census(sb, "TO")}, kSubjects);
        if (mode.empty()) return;
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_all_present({take_census(sb, "SQ"), take_census(sb, "TO")}, kSubjects);
        EXPECT_EQ(0, take_census(sb, "SQ").total()) << "the second run left mail behind";
    };
    return c;
}

WalkCase kill_in_squish() {
    WalkCase c;
    c.name = "squish_kill";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, kSubjects, "");
        sb.write_script("kl.pl",
                        "sub kl { Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() ne 'm2' } }\n");
    };
    c.args = {"kl"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        // The message kept is there once; a killed one at most once.
        Census sq = take_census(sb, "SQ");
        EXPECT_TRUE(sq.readable) << sq.log;
        for (const auto& [subject, n] : sq.subjects) {
            EXPECT_TRUE(subject == "m1" || subject == "m2" || subject == "m3") << "unexpected: " << subject;
            EXPECT_LE(n, 1) << subject;
        }
        EXPECT_EQ(1, sq.subjects["m2"]) << sq.log;
        if (mode.empty()) return;
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_counts(take_census(sb, "SQ"), {{"m2", 1}});
    };
    return c;
}

WalkCase squish_write_back_grows() {
    WalkCase c;
    c.name = "squish_write_back";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, kSubjects, "");
        // Each message grows past its frame: the write-back (at the next
        // ReadMsg and at the end of the run) moves it to a new frame.
        sb.write_script("gr.pl", "sub gr { Scan('SQ'); while (ReadMsg()) { AddLine('" +
                                     std::string(300, 'x') + "') } }\n");
    };
    c.args = {"gr"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        const std::map<std::string, int> once = {{"m1", 1}, {"m2", 1}, {"m3", 1}};
        expect_counts(take_census(sb, "SQ"), once);
        if (mode.empty()) return;
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_counts(take_census(sb, "SQ"), once);
    };
    return c;
}

// The subjects of the messages of base SQ in the order a walk of its
// message chain from begin_frame meets them, read from the bytes.
std::vector<std::string> chain_subjects(const Sandbox& sb) {
    const std::string sqd = sb.read_file("areas/sq/sq.sqd");
    std::vector<std::string> out;
    for (std::uint32_t off = sqd.size() >= 256 ? rd32(sqd, 104) : 0;
         off != 0 && off + 28 + 238 <= sqd.size() && out.size() < 1000; off = rd32(sqd, off + 4)) {
        const std::string subject = sqd.substr(off + 28 + 76, 72);
        out.push_back(subject.substr(0, subject.find('\0')));
    }
    return out;
}

// A write-back of every kind in one pass over SQ: m1 grows into the free
// frame a killed message left, m2 changes in place, m3 and m4 (the last
// message) grow past the end of the file. After any failed or killed write,
// a read-only run (which mends what it finds) leaves a base whose chain runs
// from begin_frame to last_frame through exactly the frames of the index,
// every message read once, and a message added then is met by a walk of
// the chain.
WalkCase squish_write_back_chain() {
    WalkCase c;
    c.name = "squish_write_back_chain";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, {"m1", "m2", "big", "m3", "m4"}, "");
        // Our Via line goes on each message now, so that the walked run
        // changes only what its script changes; "big" grows past what m1
        // will need and is killed, its frame left on the free chain.
        sb.write_script("pre.pl", "sub pre { Scan('SQ'); while (ReadMsg()) {"
                                  " AddLine('" + std::string(900, 'b') + "')"
                                  " if GetSubject() eq 'big' } }\n");
        sb.write_script("kb.pl",
                        "sub kb { Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() eq 'big' } }\n");
        for (const char* script : {"pre", "kb"}) {
            RunResult r = sb.run({script});
            ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        }
        sb.write_script("wb.pl", "sub wb { Scan('SQ'); while (ReadMsg()) {"
                                 " if (GetSubject() eq 'm2') { SetAttribute('@ PRIVATE') }"
                                 " else { AddLine('" + std::string(300, 'x') + "') } } }\n");
        sb.write_script("later.pl", "sub later { CreateMail('SQ', '@2:5020/7 Joe', '-s @later',"
                                    " '-e hello') }\n");
    };
    c.args = {"wb"};
    c.check = [](Sandbox& sb, const RunResult&, const std::string&) {
        const std::map<std::string, int> once = {{"m1", 1}, {"m2", 1}, {"m3", 1}, {"m4", 1}};
        expect_counts(take_census(sb, "SQ"), once);
        expect_squish_whole(sb);
        EXPECT_EQ(chain_subjects(sb), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
        RunResult r = sb.run({"later"});
        EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
        expect_squish_whole(sb);
        EXPECT_EQ(chain_subjects(sb), (std::vector<std::string>{"m1", "m2", "m3", "m4", "later"}));
        std::map<std::string, int> with_later = once;
        with_later["later"] = 1;
        expect_counts(take_census(sb, "SQ"), with_later);
    };
    return c;
}

WalkCase pack_squish() {
    WalkCase c;
    c.name = "squish_pack";
    c.prepare = [](Sandbox& sb) {
        prepare_squish(sb, {"m1", "m2", "m3", "m4"}, "");
        sb.write_script("kl.pl",
                        "sub kl { Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() eq 'm2' } }\n");
        RunResult r = sb.run({"kl"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        sb.write_script("pk.pl", "sub pk { Renumber('SQ') }\n");
    };
    c.args = {"pk"};
    // The size of the base packed by the clean run: the follow-up run must
    // end with the same.
    auto packed = std::make_shared<std::size_t>(0);
    c.check = [args = c.args, packed](Sandbox& sb, const RunResult&, const std::string& mode) {
        // m1 stays where it is; m3 and m4 move down over m2's frame.
        const std::map<std::string, int> live = {{"m1", 1}, {"m3", 1}, {"m4", 1}};
        expect_counts(take_census(sb, "SQ"), live);
        if (mode.empty()) {
            *packed = sb.read_file("areas/sq/sq.sqd").size();
            return;
        }
        run_again(sb, args);
        expect_squish_whole(sb);
        expect_counts(take_census(sb, "SQ"), live);
        EXPECT_EQ(*packed, sb.read_file("areas/sq/sq.sqd").size()) << "the base is not packed";
        EXPECT_EQ(36u, sb.read_file("areas/sq/sq.sqi").size());
    };
    return c;
}

INSTANTIATE_TEST_SUITE_P(Squish, MoveWalk,
                         ::testing::Values(move_out_of_squish(), kill_in_squish(),
                                           squish_write_back_grows(), pack_squish()),
                         walk_case_name);

INSTANTIATE_TEST_SUITE_P(Squish, InPlaceWalk, ::testing::Values(squish_write_back_chain()),
                         walk_case_name);

// ---- Squish after a power loss ----
//
// A grouped flush persists the two files of a base in any order: a power
// loss can keep the writes of a change to the .sqd and lose those to the
// .sqi, or the other way round. Each row makes one change; both mixed
// states, built from the files before and after it, must be mended when the
// base is next opened (logged at level 0 with what was cut), read whole as
// the base before or after the change, and take a later add into its chain.

struct PowerLossRow {
    std::string name;
    bool hole = false;         // a killed message leaves a free frame the change fits into
    std::uint32_t max_msg = 0;
    std::string change;        // the body of the script that makes the change
    std::set<std::string> before, after;
    bool disagree = true;      // the two files of a mixed state disagree (a mend is logged)
};

inline void PrintTo(const PowerLossRow& r, std::ostream* os) { *os << r.name; }

const std::string kLong = std::string(600, 'x');

class SquishPowerLoss : public ::testing::TestWithParam<PowerLossRow> {};

TEST_P(SquishPowerLoss, EitherFileAloneIsMendedWhenTheBaseIsOpened) {
    const PowerLossRow& row = GetParam();
    Sandbox tmpl;
    prepare_squish(tmpl, row.hole ? std::vector<std::string>{"m1", "m2", "big", "m3"}
                                  : std::vector<std::string>{"m1", "m2", "m3"},
                   "");
    // Our Via line goes on each message first, so that the change writes
    // only what its script changes.
    tmpl.write_script("pre.pl", "sub pre { Scan('SQ'); while (ReadMsg()) { if (GetSubject() eq 'big')"
                                " { AddLine('" + std::string(900, 'b') + "') } } }\n");
    tmpl.write_script("kb.pl",
                      "sub kb { Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() eq 'big' } }\n");
    for (const char* script : {"pre", "kb"}) ASSERT_EQ(0, tmpl.run({script}).exit_code) << tmpl.log();
    const std::string sqd_name = "areas/sq/sq.sqd", sqi_name = "areas/sq/sq.sqi";
    if (row.max_msg) {
        std::string sqd = tmpl.read_file(sqd_name);
        le32(sqd, 124, row.max_msg);
        tmpl.write_file(sqd_name, sqd);
    }
    const std::string old_sqd = tmpl.read_file(sqd_name), old_sqi = tmpl.read_file(sqi_name);
    tmpl.write_script("change.pl", "sub change { " + row.change + " }\n");
    ASSERT_EQ(0, tmpl.run({"change"}).exit_code) << tmpl.log();
    const std::string new_sqd = tmpl.read_file(sqd_name), new_sqi = tmpl.read_file(sqi_name);
    tmpl.write_config(minimal_config("DEBUG 0\nCHAT OFF\nSQUISHAREA areas/sq/sq SQ\n"));
    tmpl.write_script("later.pl",
                      "sub later { CreateMail('SQ', '@2:5020/7 Joe', '-s @later', '-e hello') }\n");

    // The first run after the power loss reads the base, or only adds to it.
    for (const bool sqd_reached : {true, false}) {
        for (const bool add_first : {false, true}) {
            SCOPED_TRACE(std::string(sqd_reached ? ".sqd written, .sqi not" : ".sqi written, .sqd not") +
                         (add_first ? ", an add first" : ", a read first"));
            Sandbox sb;
            copy_home(tmpl, sb);
            sb.write_file(sqd_name, sqd_reached ? new_sqd : old_sqd);
            sb.write_file(sqi_name, sqd_reached ? old_sqi : new_sqi);
            std::string logs;
            if (add_first) {
                // An add mends what the end of the base needs (its counts,
                // its last record, the end of the chain, offsets past the
                // end of the file); the read after it mends the rest.
                RunResult r = sb.run({"later"});
                EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
                logs = sb.log();
                const std::vector<std::string> chain = chain_subjects(sb);
                EXPECT_EQ(1, std::count(chain.begin(), chain.end(), "later")) << "the add is not in the chain";
            }
            const Census read = take_census(sb, "SQ");
            logs += read.log;
            EXPECT_TRUE(read.readable) << read.log;
            std::set<std::string> seen;
            for (const auto& [subject, n] : read.subjects) {
                EXPECT_EQ(1, n) << subject << "\n" << read.log;
                seen.insert(subject);
            }
            const bool mended = logs.find("rebuild_sqbase: squish base " + sb.path("areas/sq/sq") +
                                          " mended: ") != std::string::npos;
            EXPECT_EQ(row.disagree, mended) << logs;
            expect_squish_whole(sb);
            if (!add_first) {
                // What the read's mend cut is in the side file, as the mixed
                // state held it.
                for (const CutPiece& p : read_cut_pieces(sb.read_file("areas/sq/sq.cut"))) {
                    const bool sqi = p.file.size() > 4 && p.file.substr(p.file.size() - 4) == ".sqi";
                    const std::string& was = sqi ? (sqd_reached ? old_sqi : new_sqi)
                                                 : (sqd_reached ? new_sqd : old_sqd);
                    EXPECT_EQ(was.substr(p.offset, p.bytes.size()), p.bytes) << p.what << " at "
                                                                             << p.offset;
                }
                EXPECT_TRUE(seen == row.before || seen == row.after) << read.log;
                RunResult r = sb.run({"later"});
                EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
                expect_squish_whole(sb);
                seen.insert("later");
            }
            const std::vector<std::string> chain = chain_subjects(sb);
            EXPECT_EQ(1, std::count(chain.begin(), chain.end(), "later")) << "the add is not in the chain";
            const Census again = take_census(sb, "SQ");
            EXPECT_TRUE(again.readable) << again.log;
            EXPECT_EQ(1, again.subjects.count("later")) << again.log;
            if (row.max_msg) {
                // Above max_msg each add removes the first message.
                EXPECT_EQ(static_cast<int>(row.max_msg), again.total()) << again.log;
                continue;
            }
            std::set<std::string> before = row.before, after = row.after;
            before.insert("later");
            after.insert("later");
            std::set<std::string> now;
            for (const auto& [subject, n] : again.subjects) now.insert(subject);
            EXPECT_TRUE(now == before || now == after) << again.log;
            EXPECT_EQ(static_cast<int>(now.size()), again.total()) << again.log;
        }
    }
}

const std::set<std::string> kThree = {"m1", "m2", "m3"};

INSTANTIATE_TEST_SUITE_P(
    Squish, SquishPowerLoss,
    ::testing::Values(
        PowerLossRow{"add_at_the_end", false, 0,
                     "CreateMail('SQ', '@2:5020/7 Joe', '-s @new', '-l @" + kLong + "');", kThree,
                     {"m1", "m2", "m3", "new"}},
        PowerLossRow{"add_into_a_hole", true, 0,
                     "CreateMail('SQ', '@2:5020/7 Joe', '-s @new', '-l @" + kLong + "');", kThree,
                     {"m1", "m2", "m3", "new"}},
        // The add removes the first message: the counts stay equal.
        PowerLossRow{"add_above_max_msg", false, 3,
                     "CreateMail('SQ', '@2:5020/7 Joe', '-s @new', '-l @" + kLong + "');", kThree,
                     {"m2", "m3", "new"}},
        PowerLossRow{"write_back_to_the_end", false, 0,
                     "Scan('SQ'); while (ReadMsg()) { AddLine('" + kLong + "') if GetSubject() eq 'm2' }",
                     kThree, kThree},
        PowerLossRow{"write_back_into_a_hole", true, 0,
                     "Scan('SQ'); while (ReadMsg()) { AddLine('" + kLong + "') if GetSubject() eq 'm2' }",
                     kThree, kThree},
        PowerLossRow{"write_back_in_place", false, 0,
                     "Scan('SQ'); while (ReadMsg()) { SetAttribute('@ PRIVATE') if GetSubject() eq 'm2' }",
                     kThree, kThree, false},
        PowerLossRow{"kill", false, 0,
                     "Scan('SQ'); while (ReadMsg()) { Kill() if GetSubject() eq 'm2' }", kThree,
                     {"m1", "m3"}},
        // Several changes in one flush: the last message moves into the
        // hole, and two adds follow it.
        PowerLossRow{"write_back_and_two_adds", true, 0,
                     "Scan('SQ'); while (ReadMsg()) { AddLine('" + kLong + "') if GetSubject() eq 'm3' }"
                     " for my $s (qw(n1 n2)) { CreateMail('SQ', '@2:5020/7 Joe', '-s @' . $s,"
                     " '-e hello') }",
                     kThree, {"m1", "m2", "m3", "n1", "n2"}}),
    [](const ::testing::TestParamInfo<PowerLossRow>& i) { return i.param.name; });

}  // namespace
}  // namespace qordep::test
