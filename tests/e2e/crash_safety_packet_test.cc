// Crash safety of the writes of mail into and out of packet areas, the
// outbound and its intermediate directory, PackPKT's bundles and text areas:
// each change is failed or the process killed just before it, and every
// message must then be in one of its places, no file set aside as damaged,
// busy flags and temporary files as they may be; a few single failures are
// looked at closely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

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
    walk_case_name);

}  // namespace
}  // namespace qordep::test
