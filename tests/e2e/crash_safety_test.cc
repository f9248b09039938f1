// Crash safety of every write of mail: each change a run makes to the areas
// is failed (ENOSPC, a full disk) or the process killed just before it, and
// fresh runs must then find every message in its source or its target, each
// base readable, and a failed write reported by the exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "kinds/squish/squish_fixture.h"
#include "support/bytes.h"
#include "support/jamnntpd.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

const std::vector<std::string> kSubjects = {"m1", "m2", "m3"};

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

// The run again, with no fault left: it finishes the job and ends cleanly.
void run_again(Sandbox& sb, const std::vector<std::string>& args) {
    RunResult again = sb.run(args);
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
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

// ---- packet areas, the outbound, PackPKT and text areas ----

namespace fs = std::filesystem;

const std::vector<std::string> kFive = {"m1", "m2", "m3", "m4", "m5"};

// The subjects of the packed messages in `d` (what follows a packet header).
// A packet must end in its terminator right after its last message; an
// intermediate packet has none, and a cut-off last message there is passed
// over (the writer could not cut it back). nullopt when malformed.
std::optional<std::vector<std::string>> packed_subjects(const std::string& d, bool terminated) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = d.size() - pos;
        if (terminated && left == 2 && d[pos] == 0 && d[pos + 1] == 0) return out;
        if (!terminated && left == 0) return out;
        if (left < 34) return terminated ? std::nullopt : std::optional(out);
        if (d[pos] != 2 || d[pos + 1] != 0) return std::nullopt;
        std::size_t p = pos + 34;
        std::string fields[4];
        for (std::string& f : fields) {
            const std::size_t z = d.find('\0', p);
            if (z == std::string::npos) return terminated ? std::nullopt : std::optional(out);
            f = d.substr(p, z - p);
            p = z + 1;
        }
        out.push_back(fields[2]);
        pos = p;
    }
}

std::optional<std::vector<std::string>> packet_subjects(const std::string& bytes,
                                                        bool terminated = true) {
    if (bytes.size() < 58 || bytes[18] != 2 || bytes[19] != 0) return std::nullopt;
    return packed_subjects(bytes.substr(58), terminated);
}

// Every file below the directory, as paths relative to the home. Hidden
// files are left out: they are temporary files that a write could not
// remove again, and no reader or mailer takes them for mail.
std::vector<std::string> files_below(const Sandbox& sb, const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(sb.path(dir), ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(sb.path(dir)))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            out.push_back(e.path().string().substr(sb.home().size()));
    std::sort(out.begin(), out.end());
    return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// No packet or outbound file was set aside as damaged, and no reader found
// one damaged.
void expect_no_damage(const Sandbox& sb, const std::vector<Census>& censuses) {
    for (const std::string& f : files_below(sb, "areas"))
        EXPECT_FALSE(ends_with(f, ".bad")) << "set aside as damaged: " << f;
    for (const Census& c : censuses)
        for (const char* bad : {"grunged", "incorrect length", "no type 2", "error reading file",
                                "error reading pkt", "error reading next msg", "?ut file",
                                "*.OUT", "*.?IP"})
            EXPECT_EQ(c.log.find(bad), std::string::npos) << "damage found:\n" << c.log;
}

// A census of packet files read directly (no run): messages of the files
// below `dir` whose names end in one of `exts`.
Census packet_census(const Sandbox& sb, const std::string& dir,
                     const std::vector<std::string>& exts, bool terminated) {
    Census c;
    c.readable = true;
    for (const std::string& f : files_below(sb, dir)) {
        bool wanted = false;
        for (const std::string& e : exts) wanted = wanted || ends_with(f, e);
        if (!wanted) continue;
        std::optional<std::vector<std::string>> subjects =
            packet_subjects(sb.read_file(f), terminated);
        if (!subjects) {
            c.readable = false;
            c.log += "malformed packet: " + f + "\n";
            continue;
        }
        for (const std::string& s : *subjects) ++c.subjects[s];
    }
    return c;
}

// Busy flags a broken run left: none after a single failed write (the flag
// is removed at the end of the run at the latest); on a full disk only
// flags whose removal failed and was logged, which the sysop removes (as
// the check does here) before the next run; a kill may leave any, and the
// next run removes them itself.
void check_and_clear_busy_flags(const Sandbox& sb, const std::string& mode) {
    if (mode == "kill") return;
    for (const std::string& f : files_below(sb, "areas")) {
        if (!ends_with(f, ".bsy")) continue;
        EXPECT_EQ(mode, "full") << "busy flag left behind: " << f;
        EXPECT_NE(sb.log().find("dobinkout: error deleting *.bsy file: `" + sb.path(f) + "'"),
                  std::string::npos)
            << "busy flag left without a word: " << f;
        fs::remove(sb.path(f));
    }
}

// Temporary files (".<name>.XXXXXX") below the areas directory; the undo
// records of packet appends are left to the listing of their area.
std::vector<std::string> temporary_files(const Sandbox& sb) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sb.path("areas"))) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file() && n.size() > 8 && n[0] == '.' && n[n.size() - 7] == '.' &&
            n.rfind(".pktundo.", 0) != 0)
            out.push_back(e.path().string());
    }
    return out;
}

int held_flags(const Sandbox& sb) {
    int n = 0;
    for (const std::string& f : files_below(sb, "areas")) n += ends_with(f, ".bsy") ? 1 : 0;
    return n;
}

// Netmail area NET with m1..m3 for 2:5020/7 and m4, m5 for 2:5020/8, each
// with the body line "body-<subject>", plus `areas`.
void prepare_two_nodes(Sandbox& sb, const std::string& areas) {
    sb.make_dir("areas/net");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA areas/net NET\n" + areas));
    sb.write_script("mk.pl",
                    "sub mk { for my $s (qw(m1 m2 m3 m4 m5)) {"
                    " my $to = $s lt 'm4' ? 7 : 8;"
                    " CreateMail('NET', \"\\@2:5020/$to Joe\", '-s @' . $s, '-l @body-' . $s) } }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    sb.write_script("mv.pl", "sub mv { Scan($_[0]); while (ReadMsg()) { Move($_[1]) } }\n");
}

// Two packets in the packet area PKT: m1..m3 for 2:5020/7, m4, m5 for 2:5020/8.
void prepare_packets(Sandbox& sb, const std::string& areas) {
    sb.make_dir("areas/pkt");
    prepare_two_nodes(sb, "PKTAREA areas/pkt PKT\n" + areas);
    RunResult r = sb.run({"-1", "NET,PKT", "mv"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    ASSERT_EQ(2u, sb.list_dir("areas/pkt").size()) << sb.log();
}

bool is_bundle_name(const std::string& name) {
    if (name.size() != 12 || name[8] != '.') return false;
    for (int i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[std::size_t(i)]))) return false;
    std::string day = name.substr(9, 2);
    for (char& ch : day) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* d : {"su", "mo", "tu", "we", "th", "fr", "sa"})
        if (day == d) return true;
    return false;
}

// The messages in the bundles of the outbound: every bundle must be listed
// in a flow file, open with the archiver and hold well-formed packets; every
// flow-file line must be whole.
Census bundle_census(const Sandbox& sb) {
    Census c;
    c.readable = true;
    std::string listed;
    for (const std::string& f : files_below(sb, "areas/out")) {
        if (!ends_with(f, "lo")) continue;
        const std::string flow = sb.read_file(f);
        EXPECT_TRUE(flow.empty() || ends_with(flow, "\r\n")) << "half a line in " << f;
        listed += flow;
    }
    int n = 0;
    for (const std::string& f : files_below(sb, "areas/out")) {
        if (!is_bundle_name(fs::path(f).filename().string())) continue;
        EXPECT_NE(listed.find(sb.path(f) + "\r\n"), std::string::npos) << "bundle not listed: " << f;
        const std::string dir = sb.root() + "bundle-" + std::to_string(++n);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string cmd = "unzip -qq -o '" + sb.path(f) + "' -d '" + dir + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            c.readable = false;
            c.log += "bundle cannot be opened: " + f + "\n";
            continue;
        }
        for (const auto& e : fs::directory_iterator(dir)) {
            std::optional<std::vector<std::string>> subjects =
                packet_subjects(sb.read_file(e.path().string()));
            if (!subjects) {
                c.readable = false;
                c.log += "malformed packet in " + f + "\n";
                continue;
            }
            for (const std::string& s : *subjects) ++c.subjects[s];
        }
        fs::remove_all(dir);
    }
    return c;
}

// A text area holds the bodies only: a message is there when its body line
// is there whole.
Census text_census(const Sandbox& sb) {
    Census t;
    t.readable = true;
    const std::string text = sb.read_file("areas/txt/mail.txt");
    for (const std::string& s : kFive)
        for (std::size_t at = 0; (at = text.find("body-" + s + "\r\n", at)) != std::string::npos; ++at)
            ++t.subjects[s];
    return t;
}

// Where a case finds its five messages: the source first, then the target.
struct Places {
    std::function<std::vector<Census>(Sandbox&)> census;
    int max_twice = 1;
    // Further checks of the files, after every run and after the second.
    std::function<void(Sandbox&)> files;
    std::function<void(Sandbox&)> finished;
};

// After each run every message is in one of the places (within the bound),
// nothing was set aside as damaged and busy flags are as they may be; after
// a broken run, the sysop clears the flags it left and the next run
// finishes the job.
WalkCase five_messages(const std::string& name, std::function<void(Sandbox&)> prepare,
                       std::vector<std::string> args, Places places) {
    WalkCase c;
    c.name = name;
    c.prepare = std::move(prepare);
    c.args = std::move(args);
    c.check = [args = c.args, places](Sandbox& sb, const RunResult&, const std::string& mode) {
        check_and_clear_busy_flags(sb, mode);
        std::vector<Census> found = places.census(sb);
        // The census is the next run: what a killed run left has gone.
        if (mode == "kill") {
            EXPECT_EQ(0, held_flags(sb)) << "busy flags left by a killed run outlived the next run";
            EXPECT_EQ(temporary_files(sb), std::vector<std::string>{})
                << "temporary files outlived the next run";
        }
        expect_no_damage(sb, found);
        expect_all_present(found, kFive, places.max_twice);
        expect_no_unfinished_msg_files(sb);
        if (places.files) places.files(sb);
        if (mode.empty()) return;
        RunResult again = sb.run(args);
        EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
        EXPECT_EQ(0, held_flags(sb)) << "busy flags left by a clean run";
        found = places.census(sb);
        expect_no_damage(sb, found);
        expect_all_present(found, kFive, places.max_twice);
        expect_no_unfinished_msg_files(sb);
        EXPECT_EQ(0, found.front().total()) << "the second run left mail behind";
        if (places.files) places.files(sb);
        if (places.finished) places.finished(sb);
    };
    return c;
}

// Tossing the packet area into a base: the packet being read is removed
// only after its last message was moved, so a broken run may leave every
// message moved from it in both places: up to three here.
WalkCase toss_packets(const std::string& name, const std::string& area_line) {
    Places p;
    p.census = [](Sandbox& sb) {
        return std::vector<Census>{take_census(sb, "PKT"), take_census(sb, "TO")};
    };
    p.max_twice = 3;
    p.finished = [](Sandbox& sb) { EXPECT_TRUE(files_below(sb, "areas/pkt").empty()); };
    return five_messages(
        name,
        [area_line](Sandbox& sb) {
            sb.make_dir("areas/to");
            prepare_packets(sb, area_line);
        },
        {"-1", "PKT,TO", "mv"}, p);
}

WalkCase move_to_packets() {
    Places p;
    p.census = [](Sandbox& sb) {
        return std::vector<Census>{take_census(sb, "NET"), take_census(sb, "PKT")};
    };
    return five_messages(
        "msg_to_pkt",
        [](Sandbox& sb) {
            sb.make_dir("areas/pkt");
            prepare_two_nodes(sb, "PKTAREA areas/pkt PKT\n");
        },
        {"-1", "NET,PKT", "mv"}, p);
}

// Netmail moved into a Binkley outbound and on into the node packets. An
// intermediate packet whose messages reached the node's packet but which
// could not be removed (a failure or a kill between the two) is present in
// both, up to three messages here; the next DoOutbound removes it without
// appending it again.
WalkCase move_to_outbound() {
    Places p;
    p.census = [](Sandbox& sb) {
        return std::vector<Census>{take_census(sb, "NET"), take_census(sb, "OUT"),
                                   packet_census(sb, "areas/out.qdx", {"ip"}, false)};
    };
    p.max_twice = 3;
    p.files = [](Sandbox& sb) {
        for (const std::string& f : files_below(sb, "areas/out"))
            EXPECT_TRUE(ends_with(f, ".out")) << "unexpected file in the outbound: " << f;
        EXPECT_TRUE(packet_census(sb, "areas/out", {".out"}, true).readable);
    };
    p.finished = [](Sandbox& sb) {
        EXPECT_TRUE(files_below(sb, "areas/out.qdx").empty()) << "intermediate files left";
    };
    return five_messages(
        "msg_to_outbound",
        [](Sandbox& sb) {
            sb.make_dir("areas/out");
            prepare_two_nodes(sb, "BINKAREA areas/out OUT\n");
            sb.write_script("ob.pl", "sub ob { Scan('NET'); while (ReadMsg()) { Move('OUT') }"
                                     " DoOutbound('OUT'); }\n");
        },
        {"ob"}, p);
}

// PackPKT: a packet may be in its bundle and still in the packet area when
// the run broke before the packet was removed: its messages (up to three)
// are then present twice.
WalkCase pack_packets() {
    Places p;
    p.census = [](Sandbox& sb) {
        return std::vector<Census>{take_census(sb, "PKT"), bundle_census(sb)};
    };
    p.max_twice = 3;
    p.finished = [](Sandbox& sb) { EXPECT_TRUE(files_below(sb, "areas/pkt").empty()); };
    return five_messages(
        "pkt_to_zip_bundles",
        [](Sandbox& sb) {
            sb.make_dir("areas/out");
            sb.write_file("compress.cfg",
                          "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -j -q %a %f\n"
                          "Extract unzip -o -j -qq -C %a %f -d %d\nEnd Archiver\n");
            prepare_packets(sb, "BINKAREA areas/out OUT\nCOMPRESSFILE compress.cfg\n"
                                "DATA ADDRESSPACKER AP\n2:5020/7 zip 0\n2:5020/8 zip 0\n#END#\n");
            sb.write_script("pk.pl", "sub pk { PackPKT('PKT', 'OUT', 'AP'); }\n");
        },
        {"pk"}, p);
}

WalkCase move_to_text() {
    Places p;
    p.census = [](Sandbox& sb) {
        return std::vector<Census>{take_census(sb, "NET"), text_census(sb)};
    };
    return five_messages(
        "msg_to_text",
        [](Sandbox& sb) {
            sb.make_dir("areas/txt");
            prepare_two_nodes(sb, "TEXTAREA areas/txt/mail.txt TXT\n");
        },
        {"-1", "NET,TXT", "mv"}, p);
}

// ---- single failures, looked at closely ----

std::string count_file(const Sandbox& sb) { return sb.root() + "fault-count"; }

// A packet whose messages were all moved but that cannot be removed is no
// success: said at level 0, exit 2, and the next run delivers its messages
// again (they are then in the target twice).
TEST(PacketSource, ASpentPacketThatCannotBeRemovedIsReportedAndReadAgain) {
    Sandbox sb;
    sb.make_dir("areas/to");
    prepare_packets(sb, "FIDOAREA areas/to TO\n");
    const std::string first = sb.path("areas/pkt/" + sb.list_dir("areas/pkt")[0]);
    // The first change in the packet directory is the removal of the first
    // packet: its rename to the consumed name, which the shim fails with
    // ENOSPC as it fails every rename.
    sb.inject_faults(sb.path("areas/pkt"), 1, "enospc", count_file(sb));
    RunResult r = sb.run({"-1", "PKT,TO", "mv"});
    sb.clear_faults();
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(),
                             "update_pkt: error deleting pkt/?ut file `" + first +
                                 "': No space left on device, its messages will be read again"))
        << sb.log();
    EXPECT_EQ((std::vector<std::string>{fs::path(first).filename().string()}),
              sb.list_dir("areas/pkt"));
    expect_all_present({take_census(sb, "PKT"), take_census(sb, "TO")}, kFive, 3);

    RunResult again = sb.run({"-1", "PKT,TO", "mv"});
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/pkt").empty());
    Census to = take_census(sb, "TO");
    EXPECT_EQ((std::map<std::string, int>{{"m1", 2}, {"m2", 2}, {"m3", 2}, {"m4", 1}, {"m5", 1}}),
              to.subjects);
}

// An append that a full disk cut off, with the undo failing as well: the
// packet is left without its terminator, but its undo record makes the next
// listing of the area cut it back, so that nothing moved into it before is
// set aside as damaged.
TEST(PacketTarget, AnAppendCutOffByAFullDiskIsUndoneByTheNextListing) {
    Sandbox sb;
    sb.make_dir("areas/pkt");
    prepare_two_nodes(sb, "PKTAREA areas/pkt PKT\n");
    // Changes in the packet directory: the first packet written whole (1,
    // 2), the undo record of the second message (3), its append (4).
    sb.inject_faults(sb.path("areas/pkt"), 4, "full", count_file(sb));
    RunResult r = sb.run({"-1", "NET,PKT", "mv"});
    sb.clear_faults();
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    const std::vector<std::string> packets = files_below(sb, "areas/pkt");
    ASSERT_EQ(1u, packets.size());
    EXPECT_FALSE(packet_subjects(sb.read_file(packets[0]))) << "the packet was not cut off";

    Census pkt = take_census(sb, "PKT");
    EXPECT_EQ(1, count_containing(split_lines(pkt.log), "  select_pkt: unfinished append to `" +
                                                             sb.path(packets[0]) + "' undone"))
        << pkt.log;
    expect_no_damage(sb, {pkt});
    EXPECT_EQ((std::map<std::string, int>{{"m1", 1}}), pkt.subjects);
    EXPECT_EQ(packet_subjects(sb.read_file(packets[0])), std::vector<std::string>{"m1"});
    expect_all_present({take_census(sb, "NET"), pkt}, kFive);
}

// DoOutbound: an intermediate packet whose messages reached the node's
// packet but that could not be removed is removed by the next call without
// appending it twice; a message cut off at the end of an intermediate
// packet is left out.
TEST(IntermediatePacket, IsAppendedOnceAndOnlyWhole) {
    Sandbox sb;
    sb.make_dir("areas/out");
    prepare_two_nodes(sb, "BINKAREA areas/out OUT\n");
    sb.write_script("do.pl", "sub do { DoOutbound('OUT'); }\n");
    RunResult r = sb.run({"-1", "NET,OUT", "mv"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    const std::vector<std::string> oip = files_below(sb, "areas/out.qdx");
    ASSERT_EQ(2u, oip.size());
    // A second message cut off after a few bytes behind the last one of the
    // second node's file.
    const std::string second = sb.read_file(oip[1]);
    sb.write_file(oip[1], second + second.substr(58, 40));

    // The first change in the intermediate directory is the removal of the
    // first intermediate packet.
    sb.inject_faults(sb.path("areas/out.qdx"), 1, "enospc", count_file(sb));
    r = sb.run({"do"});
    sb.clear_faults();
    EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(1, count_equal(sb.log_lines(), "dobinkout: error deleting *.?IP file: `" +
                                                 sb.path(oip[0]) + "'"));
    EXPECT_EQ(1, count_equal(sb.log_lines(), "dobinkout: cut-off message at the end of `" +
                                                 sb.path(oip[1]) + "' left out"));
    EXPECT_EQ(files_below(sb, "areas/out.qdx"), std::vector<std::string>{oip[0]});

    r = sb.run({"do"});
    EXPECT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_TRUE(files_below(sb, "areas/out.qdx").empty());
    EXPECT_EQ(packet_subjects(sb.read_file("areas/out/139c0007.out")),
              (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(packet_subjects(sb.read_file("areas/out/139c0008.out")),
              (std::vector<std::string>{"m4", "m5"}));
}

class MoveWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(MoveWalk, EveryMessageSurvivesEveryFailedOrKilledWrite) { walk_write_points(GetParam()); }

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
    [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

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
                         [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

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

class PacketWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(PacketWalk, EveryMessageSurvivesEveryFailedOrKilledWrite) {
    if (GetParam().name == "pkt_to_zip_bundles") NEED_PEERS("zip", "unzip");
    walk_write_points(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PacketWalk,
    ::testing::Values(toss_packets("pkt_to_msg", "FIDOAREA areas/to TO\n"),
                      toss_packets("pkt_to_jam", "JAMAREA areas/to/jam TO\n"),
                      move_to_packets(), move_to_outbound(), pack_packets(), move_to_text()),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

class InPlaceWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(InPlaceWalk, EveryMessageSurvivesEveryFailedOrKilledWrite) { walk_write_points(GetParam()); }

const InPlaceRow kJamArea{"", "JAMAREA areas/jam/base J echomail\n", "J", true, "areas/jam/base"};
const InPlaceRow kMsgArea{"", "FIDOAREA areas/msg M echomail\n", "M", false, ""};

InPlaceRow named(InPlaceRow row, const std::string& name) {
    row.name = name;
    return row;
}

INSTANTIATE_TEST_SUITE_P(Squish, InPlaceWalk, ::testing::Values(squish_write_back_chain()),
                         [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Kinds, InPlaceWalk,
    ::testing::Values(kill_row(named(kJamArea, "kill_jam")), kill_row(named(kMsgArea, "kill_msg")),
                      write_back_row(named(kJamArea, "write_back_jam")),
                      write_back_row(named(kMsgArea, "write_back_msg")),
                      write_back_jam_whole(false), write_back_jam_whole(true), pack_jam_row(),
                      renumber_msg_row()),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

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
