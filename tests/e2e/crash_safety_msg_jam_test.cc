// Crash safety of the writes of mail into and inside *.MSG and JAM areas:
// each change a run makes to the areas is failed (ENOSPC, a full disk) or
// the process killed just before it, and fresh runs must then find every
// message in its source or its target, each base readable, and a failed
// write reported by the exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/crash_safety.h"
#include "e2e/fault_walker.h"
#include "support/bytes.h"
#include "support/jamnntpd.h"
#include "support/peers.h"

namespace qordep::test {

TEST_P(MoveWalk, EveryMessageSurvivesEveryFailedOrKilledWrite) { walk_write_points(GetParam()); }

TEST_P(InPlaceWalk, EveryMessageSurvivesEveryFailedOrKilledWrite) { walk_write_points(GetParam()); }

namespace {

// Creates messages with these subjects in area `tag`, in this order.
void create_messages(Sandbox& sb, const std::string& tag, const std::vector<std::string>& subjects) {
    std::string list;
    for (const std::string& s : subjects) list += " " + s;
    sb.write_script("mk.pl", "sub mk { for my $s (qw(" + list + ")) {"
                             " CreateMail('" + tag + "', '@2:5020/7 Joe', '-s @' . $s,"
                             " '-e hello') } }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
}

// A home with the areas of `areas` (configuration lines; their directories
// below areas/ are made) and `subjects` created in area `tag`.
void prepare_home(Sandbox& sb, const std::string& areas, const std::string& tag,
                  const std::vector<std::string>& subjects) {
    for (const char* d : {"areas/net", "areas/to", "areas/jam", "areas/msg"}) sb.make_dir(d);
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\n" + areas));
    create_messages(sb, tag, subjects);
}

// Runs `body` as a script over area `tag` and returns what it logged with
// `prefix`, in order, the prefix taken off.
std::vector<std::string> logged_by(Sandbox& sb, const std::string& tag, const std::string& body,
                                   const std::string& prefix) {
    sb.write_script("probe.pl", "sub probe { Scan($_[0]); while (ReadMsg()) { " + body + " } }\n");
    RunResult r = sb.run({"-1", tag, "probe"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    std::vector<std::string> out;
    std::vector<std::string> lines = sb.log_lines();
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("probe.pl") != std::string::npos) from = i;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) out.push_back(lines[i].substr(prefix.size()));
    return out;
}

// The subjects of an area in reading order.
std::vector<std::string> reading_order(Sandbox& sb, const std::string& tag) {
    return logged_by(sb, tag, "Log(0, 'ORDER ' . GetSubject());", "ORDER ");
}

// A scan of a *.MSG area finds no empty or half message file.
void expect_no_read_error(const Census& c) {
    EXPECT_EQ(std::string::npos, c.log.find("error reading fido msg file")) << c.log;
}

// The active count of a JAM base's header info. A write that fails once is
// taken back whole, so the count stays right; a kill or a full disk can
// leave it one off (it no longer decides what is read).
void expect_jam_count(const Sandbox& sb, const std::string& base, const Census& c,
                      const std::string& mode) {
    if (mode != "enospc" && !mode.empty()) return;
    EXPECT_EQ(static_cast<std::uint32_t>(c.total()), rd32(sb.read_file(base + ".jhr"), 12))
        << "active count of " << base;
}

// ---- Move between areas ----

struct MoveRow {
    std::string name, areas, source, target;
    std::string jam_base;      // a JAM base written here, for its active count
    bool jam_target = false;   // it is the target's (else the source's)
    std::function<void(Sandbox&)> then = {};  // changes the home once the messages are made
};

WalkCase move_row(const MoveRow& row) {
    WalkCase c;
    c.name = row.name;
    c.prepare = [row](Sandbox& sb) {
        prepare_home(sb, row.areas, row.source, kSubjects);
        if (row.then) row.then(sb);
        sb.write_script("mv.pl", "sub mv { Scan($_[0]); while (ReadMsg()) { Move($_[1]) } }\n");
    };
    c.args = {"-1", row.source + "," + row.target, "mv"};
    c.check = [row, args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        Census from = take_census(sb, row.source), to = take_census(sb, row.target);
        expect_all_present({from, to}, kSubjects);
        for (const Census* x : {&from, &to}) expect_no_read_error(*x);
        expect_no_unfinished_msg_files(sb);
        if (!row.jam_base.empty())
            expect_jam_count(sb, row.jam_base, row.jam_target ? to : from, mode);
        if (mode.empty()) return;
        // The next run finishes the job on what the broken one left.
        RunResult again = sb.run(args);
        EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        from = take_census(sb, row.source);
        to = take_census(sb, row.target);
        expect_all_present({from, to}, kSubjects);
        expect_no_read_error(to);
        expect_no_unfinished_msg_files(sb);
        EXPECT_EQ(0, from.total()) << "the second run left mail behind";
    };
    return c;
}

// ---- Kill and write-back inside one area ----

// The messages of `keep` each once, `gone` at most once (at most once in
// any case), nothing else, and the area readable.
void expect_exactly(const Census& c, const std::vector<std::string>& keep,
                    const std::vector<std::string>& maybe) {
    EXPECT_TRUE(c.readable) << "the area cannot be read back:\n" << c.log;
    for (const std::string& s : keep) {
        auto it = c.subjects.find(s);
        EXPECT_EQ(1, it == c.subjects.end() ? 0 : it->second) << "message " << s << "\n" << c.log;
    }
    for (const auto& [s, n] : c.subjects) {
        const bool known = std::count(keep.begin(), keep.end(), s) != 0 ||
                           std::count(maybe.begin(), maybe.end(), s) != 0;
        EXPECT_TRUE(known) << "unexpected message: " << s;
        EXPECT_LE(n, 1) << "message present " << n << " times: " << s;
    }
}

struct InPlaceRow {
    std::string name, area_line, tag;
    bool jam = false;
    std::string base;  // JAM base path below the home
};

// A run of `loop_body` over every message of one area. Afterwards the
// messages of `keep` are there once each; a run that failed may also have
// left those of `maybe` (once), which the next run finishes off.
WalkCase in_place_row(const InPlaceRow& row, const std::string& loop_body,
                      const std::vector<std::string>& keep, const std::vector<std::string>& maybe,
                      const std::function<void(Sandbox&, const std::string&)>& finally = nullptr) {
    WalkCase c;
    c.name = row.name;
    c.prepare = [row, loop_body](Sandbox& sb) {
        prepare_home(sb, row.area_line, row.tag, kSubjects);
        sb.write_script("run.pl", "sub run { Scan($_[0]); while (ReadMsg()) { " + loop_body +
                                      " } }\n");
    };
    c.args = {"-1", row.tag, "run"};
    c.check = [=, args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        Census area = take_census(sb, row.tag);
        expect_exactly(area, keep, mode.empty() ? std::vector<std::string>{} : maybe);
        expect_no_read_error(area);
        expect_no_unfinished_msg_files(sb);
        if (row.jam) expect_jam_count(sb, row.base, area, mode);
        if (!mode.empty()) {
            RunResult again = sb.run(args);
            EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
            expect_exactly(take_census(sb, row.tag), keep, {});
        }
        if (finally) finally(sb, row.tag);
    };
    return c;
}

WalkCase kill_row(const InPlaceRow& row) {
    return in_place_row(row, "Kill() if GetSubject() eq 'm2';", {"m1", "m3"}, {"m2"});
}

// Each message changed is written back when the next one is read (the last
// one at the end of the run); the change must reach every message.
WalkCase write_back_row(const InPlaceRow& row) {
    return in_place_row(
        row, "AddLine('edited', -1) unless join('', GetText()) =~ /edited/;", kSubjects, {},
        [](Sandbox& sb, const std::string& tag) {
            EXPECT_EQ(kSubjects, logged_by(sb, tag,
                                           "Log(0, 'EDITED ' . GetSubject())"
                                           " if join('', GetText()) =~ /edited/;",
                                           "EDITED "))
                << "a change was not written back";
        });
}

// JAM write-backs that change a message's text (a line more) and its header
// (SENT), and with `subject` a subfield too (the subject, same length): at
// every point each message reads whole, as it was or with every change, never
// half old, half new. Without `subject` the subfields stay as they are and
// every header stays where it is: the index and the header file keep their
// bytes and size, the one write of a header being the change.
WalkCase write_back_jam_whole(bool subject) {
    WalkCase c;
    c.name = subject ? "write_back_jam_subject" : "write_back_jam_in_place";
    // The index and the size of the header file as prepared.
    auto before = std::make_shared<std::pair<std::string, std::size_t>>();
    c.prepare = [before, subject](Sandbox& sb) {
        // No Via line is added to echomail: only the script changes mail.
        prepare_home(sb, "TOUCHECHOMAIL NO\nJAMAREA areas/jam/base J echomail\n", "J", kSubjects);
        sb.write_script("run.pl", std::string("sub run { Scan('J'); while (ReadMsg()) {"
                                              " next if GetAttribute() =~ /\\bSENT\\b/;"
                                              " AddLine('edited ' . lc GetSubject(), -1);"
                                              " SetAttribute('@attr SENT');") +
                                      (subject ? " ChangeMail('-s @' . uc GetSubject());" : "") +
                                      " } }\n");
        *before = {sb.read_file("areas/jam/base.jdx"), sb.read_file("areas/jam/base.jhr").size()};
    };
    c.args = {"run"};
    c.check = [before, subject, args = c.args](Sandbox& sb, const RunResult&,
                                               const std::string& mode) {
        auto expect_whole = [&](bool all_new) {
            const std::vector<std::string> states = logged_by(
                sb, "J",
                "my ($e) = join('|', GetText()) =~ /edited (\\w+)/;"
                " Log(0, 'STATE ' . GetSubject() . ' ' . ($e // '-') . ' '"
                " . (GetAttribute() =~ /\\bSENT\\b/ ? 'sent' : 'unsent'));",
                "STATE ");
            ASSERT_EQ(kSubjects.size(), states.size()) << sb.log();
            for (std::size_t i = 0; i < states.size(); ++i) {
                const std::string& m = kSubjects[i];
                const std::string old_state = m + " - unsent";
                const std::string new_state = (subject ? "M" + m.substr(1) : m) + " " + m + " sent";
                if (all_new)
                    EXPECT_EQ(new_state, states[i]);
                else
                    EXPECT_TRUE(states[i] == old_state || states[i] == new_state)
                        << "message " << m << " is mixed: " << states[i];
            }
            if (subject) return;
            EXPECT_EQ(before->first, sb.read_file("areas/jam/base.jdx")) << "the index changed";
            EXPECT_EQ(before->second, sb.read_file("areas/jam/base.jhr").size())
                << "a header moved";
        };
        expect_whole(mode.empty());
        expect_jam_count(sb, "areas/jam/base", take_census(sb, "J"), mode);
        if (mode.empty()) return;
        run_again(sb, args);
        expect_whole(true);
    };
    return c;
}

// ---- Renumber: packing a JAM base, renumbering a *.MSG area ----

const std::vector<std::string> kPacked = {"m1", "m3", "m4"};

WalkCase pack_jam_row() {
    WalkCase c;
    c.name = "pack_jam";
    c.prepare = [](Sandbox& sb) {
        prepare_home(sb, "JAMAREA areas/jam/base J echomail\n", "J", {"m1", "m2", "m3", "m4"});
        sb.write_script("kl.pl", "sub kl { Scan('J'); while (ReadMsg()) {"
                                 " Kill() if GetSubject() eq 'm2' } }\n");
        RunResult r = sb.run({"kl"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        sb.write_script("rn.pl", "sub rn { Renumber('J') }\n");
    };
    c.args = {"rn"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        // While a record moves to its packed place the message it names is
        // found twice; the next pack drops that copy.
        expect_all_present({take_census(sb, "J")}, kPacked, 1);
        if (!mode.empty()) {
            RunResult again = sb.run(args);
            EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        }
        const std::string jhr = sb.read_file("areas/jam/base.jhr");
        EXPECT_EQ(3u * 8, sb.read_file("areas/jam/base.jdx").size()) << "not packed";
        EXPECT_EQ(3u, rd32(jhr, 12));
        EXPECT_EQ(1u, rd32(jhr, 20));
        EXPECT_EQ(kPacked, reading_order(sb, "J"));
    };
    return c;
}

// Message files 2, 4 and 5 (1 and 3 are gone) become 1, 2 and 3.
const std::vector<std::string> kRenumbered = {"m2", "m4", "m5"};

// The subjects of the numbered message files, in the order of their numbers.
std::vector<std::string> msg_files_in_order(const Sandbox& sb, const std::string& dir,
                                            std::vector<int>* numbers = nullptr) {
    std::vector<std::pair<int, std::string>> files;
    for (const std::string& name : sb.list_dir(dir)) {
        if (name.empty() || name.find_first_not_of("0123456789") != name.size() - 4 ||
            name.substr(name.size() - 4) != ".msg")
            continue;
        const std::string bytes = sb.read_file(dir + "/" + name);
        files.emplace_back(std::atoi(name.c_str()),
                           bytes.size() > 144 ? std::string(bytes.c_str() + 72) : "?");
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& [n, s] : files) {
        out.push_back(s);
        if (numbers) numbers->push_back(n);
    }
    return out;
}

WalkCase renumber_msg_row() {
    WalkCase c;
    c.name = "renumber_msg";
    c.prepare = [](Sandbox& sb) {
        prepare_home(sb, "FIDOAREA areas/msg M echomail\n", "M", {"m1", "m2", "m3", "m4", "m5"});
        for (const char* gone : {"areas/msg/1.msg", "areas/msg/3.msg"})
            ASSERT_EQ(0, std::remove(sb.path(gone).c_str()));
        sb.write_script("rn.pl", "sub rn { Renumber('M') }\n");
    };
    c.args = {"rn"};
    c.check = [args = c.args](Sandbox& sb, const RunResult&, const std::string& mode) {
        // Renaming one file at a time in ascending order keeps the order of
        // the messages whenever the run stops.
        EXPECT_EQ(kRenumbered, msg_files_in_order(sb, "areas/msg"));
        Census area = take_census(sb, "M");
        expect_exactly(area, kRenumbered, {});
        expect_no_read_error(area);
        if (!mode.empty()) {
            RunResult again = sb.run(args);
            EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        }
        std::vector<int> numbers;
        EXPECT_EQ(kRenumbered, msg_files_in_order(sb, "areas/msg", &numbers));
        EXPECT_EQ((std::vector<int>{1, 2, 3}), numbers);
    };
    return c;
}

const char kNet[] = "FIDOAREA areas/net NET\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, MoveWalk,
    ::testing::Values(
        move_row({"msg_to_jam", std::string(kNet) + "JAMAREA areas/to/jam TO\n", "NET", "TO",
                  "areas/to/jam", true}),
        move_row({"msg_to_squish", std::string(kNet) + "SQUISHAREA areas/to/sq TO\n", "NET", "TO",
                  "", false}),
        move_row({"msg_to_msg", std::string(kNet) + "FIDOAREA areas/to TO\n", "NET", "TO", "",
                  false}),
        move_row({"jam_to_msg", "JAMAREA areas/jam/base SRC\nFIDOAREA areas/to TO\n", "SRC", "TO",
                  "areas/jam/base", false}),
        // Into a JAM base whose newest text a power loss took: opening it
        // cuts that message (whose source still exists), and a run broken
        // while it does so leaves the rest to the next.
        move_row({"msg_to_mended_jam", std::string(kNet) + "JAMAREA areas/to/jam TO\n", "NET",
                  "TO", "areas/to/jam", true,
                  [](Sandbox& sb) {
                      create_messages(sb, "TO", {"lost"});
                      sb.write_file("areas/to/jam.jdt", "");
                  }})),
    walk_case_name);

const InPlaceRow kJamArea{"", "JAMAREA areas/jam/base J echomail\n", "J", true, "areas/jam/base"};
const InPlaceRow kMsgArea{"", "FIDOAREA areas/msg M echomail\n", "M", false, ""};

InPlaceRow named(InPlaceRow row, const std::string& name) {
    row.name = name;
    return row;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InPlaceWalk,
    ::testing::Values(kill_row(named(kJamArea, "kill_jam")), kill_row(named(kMsgArea, "kill_msg")),
                      write_back_row(named(kJamArea, "write_back_jam")),
                      write_back_row(named(kMsgArea, "write_back_msg")),
                      write_back_jam_whole(false), write_back_jam_whole(true), pack_jam_row(),
                      renumber_msg_row()),
    walk_case_name);


// jamnntpd, a jamlib peer, serves a base whose add was killed between its
// index record and its header info: the message that record names is served
// like any other once a later add stands behind it.
TEST(JamPeerAfterKill, JamnntpdServesTheBaseOfAKilledAdd) {
    NEED_PEERS("jamnntpd");
    Sandbox tmpl;
    prepare_home(tmpl, std::string(kNet) + "JAMAREA areas/to/jam TO\n", "NET", kSubjects);
    tmpl.write_script("mv.pl", "sub mv { Scan('NET'); while (ReadMsg()) { Move('TO') } }\n");

    // The change that writes the header info after the first message's index
    // record: found in a clean run's trace.
    long at = 0;
    {
        Sandbox sb;
        copy_home(tmpl, sb);
        sb.set_env("QORDEP_FAULT_TRACE", sb.root() + "trace");
        sb.inject_faults(sb.path("areas"), 0, "enospc", sb.root() + "count");
        ASSERT_EQ(0, sb.run({"mv"}).exit_code) << sb.log();
        bool idx_seen = false;
        for (const std::string& line : split_lines(sb.read_file(sb.root() + "trace"))) {
            if (line.find("jam.jdx") != std::string::npos) idx_seen = true;
            if (idx_seen && line.find("jam.jhr 1024") != std::string::npos) {
                at = std::atol(line.c_str());
                break;
            }
        }
    }
    ASSERT_GT(at, 0) << "no header info write after an index record";

    Sandbox sb;
    copy_home(tmpl, sb);
    sb.inject_faults(sb.path("areas"), at, "kill", sb.root() + "count");
    EXPECT_EQ(SIGKILL, sb.run({"mv"}).term_signal);
    sb.clear_faults();
    // The record stands, the count lags behind; m1 is in both areas now.
    EXPECT_EQ(8u, sb.read_file("areas/to/jam.jdx").size());
    EXPECT_EQ(0u, rd32(sb.read_file("areas/to/jam.jhr"), 12));
    RunResult again = sb.run({"mv"});
    ASSERT_EQ(0, again.exit_code) << again.err << sb.log();
    Census to = take_census(sb, "TO");
    EXPECT_EQ(2, to.subjects["m1"]);
    EXPECT_EQ(4, to.total());

    // Four records: jamnntpd serves the first and the third (its quirk),
    // the first being the message of the killed add.
    Jamnntpd server(sb.root(), "TO.JAM", sb.path("areas/to/jam"));
    EXPECT_EQ(0u, server.connect().find("200"));
    std::string group = server.command("GROUP TO.JAM", false);
    EXPECT_EQ(0u, group.find("211 2 1 2 TO.JAM")) << group;
    std::string article = server.command("ARTICLE 1", true);
    EXPECT_EQ(0u, article.find("220")) << article;
    EXPECT_NE(std::string::npos, article.find("Subject: m1")) << article;
    article = server.command("ARTICLE 2", true);
    EXPECT_EQ(0u, article.find("220")) << article;
    EXPECT_NE(std::string::npos, article.find("Subject: m2")) << article;
    server.command("QUIT", false);
}

}  // namespace
}  // namespace qordep::test
