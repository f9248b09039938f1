// PackPKT end to end with the real archivers: packets of a packet area packed
// into bundles per node (or listed bare), bundle names per node and day,
// flow-file lines in the three outbound styles and in file boxes, the size
// limit, busy nodes, and failures that leave the packets where they are.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;
using namespace std::string_literals;

// The node tag of a bundle name: the CRC-32 register over the address text,
// started with all ones and not complemented.
string tag_of(const string& address) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", ~file_crc32(address));
    return buf;
}

string day_letters(int days_from_now = 0) {
    static const char* names[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
    std::time_t t = std::time(nullptr) + days_from_now * 86400;
    std::tm tm;
    gmtime_r(&t, &tm);
    return names[tm.tm_wday];
}

// A type 2+ packet from 2:5020/1 to the node, with `body` bytes behind the
// header (the packer never reads them).
string packet(unsigned zone, unsigned net, unsigned node, unsigned point, const string& body) {
    return test::packet(packet_header({.orig = {2, 5020, 1, 0}, .dest = {zone, net, node, point}}),
                        {body});
}

// Bytes an archiver cannot shrink much.
string noise(std::size_t n, unsigned seed) {
    string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

const char* kCompress =
    "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -j -q %a %f\n"
    "Extract unzip -o -j -qq -C %a %f -d %d\nEnd Archiver\n"
    "Archiver ARJ\nExtension arj\nIdent 0,60ea\nAdd arj a -e -y %a %f\n"
    "Extract arj e -y %a %d *.* %f\nEnd Archiver\n"
    "Archiver 7Z\nExtension 7z\nIdent 0,377abcaf271c\nAdd 7z a -bd -y %a %f\n"
    "Extract 7z e -y -ssc- %a %f -o%d\nEnd Archiver\n"
    "Archiver FAIL\nExtension xx\nIdent 0,46414b45\nAdd $HOME/fail.sh %a %f\n"
    "Extract $HOME/fail.sh %a %f\nEnd Archiver\n";

// The archivers, a failing one among them (its script in the home).
string compress_cfg(const string& home) {
    string text = kCompress;
    for (std::size_t at; (at = text.find("$HOME/")) != string::npos;) text.replace(at, 6, home);
    return text;
}

class PackPkt : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_PEERS("zip", "unzip", "arj", "7z");
        for (const char* d : {"pkt", "out", "box", "x"}) sb.make_dir(d);
        sb.write_file("compress.cfg", compress_cfg(sb.home()));
        sb.write_file("fail.sh", "exit 2\n");
    }
    // The configuration: packet area PKT, outbound OUT (in `style`), t-box
    // BOX, and the ADDRESSPACKER block AP with `items`.
    void config(const string& items, const string& style = "", const string& extra = "") {
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\n"
                                       "COMPRESSFILE compress.cfg\n" + extra +
                                       "DATA ADDRESSPACKER AP\n" + items + "#END#\n"
                                       "PKTAREA " + sb.home() + "pkt PKT\n"
                                       "PKTAREA " + sb.home() + "box BOX t-box\n"
                                       "BINKAREA " + sb.home() + "out OUT " + style + "\n"));
    }
    RunResult pack(const string& args) {
        sb.write_script("p.pl", "sub p { PackPKT(" + args + "); }\n1;\n");
        sb.write_file("qordep.log", "");
        return sb.run({"p"});
    }
    // The members of a bundle, extracted by the archiver itself.
    vector<string> members(const string& bundle, const string& kind) {
        const string dir = sb.path("x/" + std::to_string(++extracted_));
        sb.make_dir(dir);
        const string b = "'" + sb.path(bundle) + "'";
        string cmd;
        if (kind == "zip") cmd = "unzip -qq " + b + " -d '" + dir + "'";
        if (kind == "arj") cmd = "arj e -y " + b + " '" + dir + "/'";
        if (kind == "7z") cmd = "7z e -y " + b + " -o'" + dir + "'";
        EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
        vector<string> out;
        for (const string& n : sb.list_dir(dir)) out.push_back(n + "=" + sb.read_file(dir + "/" + n));
        return out;
    }
    string flow_line(const string& flag, const string& path) {
        return flag + sb.home() + path + "\r\n";
    }
    Sandbox sb;
    int extracted_ = 0;
};

TEST_F(PackPkt, EachNodeGetsOneBundleOfItsArchiverListedOnce) {
    config("2:5020/2 zip 0\n2:5020/3 ARJ 0\n2:5020/4 7z 0\n2:5020/5.1 zip 0\n3:100/2 zip 0\n");
    const string a = packet(2, 5020, 2, 0, "first"), b = packet(2, 5020, 2, 0, "second");
    const string c = packet(2, 5020, 3, 0, "arj"), d = packet(2, 5020, 4, 0, "7z");
    const string e = packet(2, 5020, 5, 1, "point"), f = packet(3, 100, 2, 0, "zone 3");
    sb.write_file("pkt/00000001.pkt", a);
    sb.write_file("pkt/00000002.pkt", c);
    sb.write_file("pkt/00000003.pkt", d);
    sb.write_file("pkt/00000004.pkt", b);
    sb.write_file("pkt/00000005.pkt", e);
    sb.write_file("pkt/00000006.pkt", f);
    RunResult r = pack("'PKT', 'OUT', 'AP'");
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    EXPECT_TRUE(sb.list_dir("pkt").empty()) << sb.log();

    const string day = day_letters();
    const string b2 = "00321C45." + day + "0", b3 = "77352CD3." + day + "0",
                 b4 = "E951B970." + day + "0";
    EXPECT_EQ(b2.substr(0, 8), tag_of("2:5020/2"));
    EXPECT_EQ(sb.read_file("out/139c0002.flo"), flow_line("#", "out/" + b2));
    EXPECT_EQ(sb.read_file("out/139c0003.flo"), flow_line("#", "out/" + b3));
    EXPECT_EQ(sb.read_file("out/139c0004.flo"), flow_line("#", "out/" + b4));
    EXPECT_EQ(members("out/" + b2, "zip"),
              (vector<string>{"00000001.pkt=" + a, "00000004.pkt=" + b}));
    EXPECT_EQ(members("out/" + b3, "arj"), vector<string>{"00000002.pkt=" + c});
    EXPECT_EQ(members("out/" + b4, "7z"), vector<string>{"00000003.pkt=" + d});

    // A point's bundle lies in its point directory, another zone's in its
    // zone directory.
    const string bp = tag_of("2:5020/5.1") + "." + day + "0";
    EXPECT_EQ(sb.read_file("out/139c0005.pnt/00000001.flo"),
              flow_line("#", "out/139c0005.pnt/" + bp));
    EXPECT_EQ(members("out/139c0005.pnt/" + bp, "zip"), vector<string>{"00000005.pkt=" + e});
    const string bz = tag_of("3:100/2") + "." + day + "0";
    EXPECT_EQ(sb.read_file("out.003/00640002.flo"), flow_line("#", "out.003/" + bz));

    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "   Create arcmail attach for 2:5020/2"), 1) << sb.log();
    EXPECT_EQ(count_equal(log, "PackPkt: adding to archive: " + sb.home() + "out/" + b2 + " - ok"), 2);
    EXPECT_EQ(count_equal(log, "PackPkt: executing: `/usr/bin/zip -j -q " + sb.home() + "out/" +
                                   b2 + " " + sb.home() + "pkt/00000001.pkt'"),
              1);
    // No busy flag is left behind.
    for (const string& n : sb.list_dir("out")) EXPECT_EQ(n.find(".bsy"), string::npos) << n;
}

TEST_F(PackPkt, BundlesGrowUntilTheLimitAndAreReusedByLaterRuns) {
    // 1500 bytes of packet are estimated at 468 in the bundle (ratio 3.2).
    config("2:5020/2 zip 1k\n2:5020/3 zip 0\n");
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, noise(1500, 1)));
    sb.write_file("pkt/00000002.pkt", packet(2, 5020, 2, 0, noise(1500, 2)));
    sb.write_file("pkt/00000003.pkt", packet(2, 5020, 3, 0, noise(100, 3)));
    ASSERT_EQ(pack("'PKT', 'OUT', 'AP'").exit_code, 0) << sb.log();
    const string day = day_letters();
    const string n0 = "00321C45." + day + "0", n1 = "00321C45." + day + "1";
    EXPECT_EQ(sb.read_file("out/139c0002.flo"),
              flow_line("#", "out/" + n0) + flow_line("#", "out/" + n1));
    EXPECT_EQ(members("out/" + n0, "zip").size(), 1u);
    EXPECT_EQ(members("out/" + n1, "zip").size(), 1u);

    // A later run finds today's last bundle in the flow file: full, so a
    // new one; the node without a limit goes on with its bundle.
    sb.write_file("pkt/00000004.pkt", packet(2, 5020, 2, 0, noise(1500, 4)));
    sb.write_file("pkt/00000005.pkt", packet(2, 5020, 3, 0, noise(100, 5)));
    ASSERT_EQ(pack("'PKT', 'OUT', 'AP'").exit_code, 0) << sb.log();
    EXPECT_EQ(sb.read_file("out/139c0002.flo"),
              flow_line("#", "out/" + n0) + flow_line("#", "out/" + n1) +
                  flow_line("#", "out/00321C45." + day + "2"));
    const string n3 = "77352CD3." + day + "0";
    EXPECT_EQ(sb.read_file("out/139c0003.flo"), flow_line("#", "out/" + n3));
    EXPECT_EQ(members("out/" + n3, "zip").size(), 2u);
    EXPECT_EQ(count_containing(sb.log_lines(), "get_last_arc_entry: maxsize exceeded"), 1);
}

TEST_F(PackPkt, BundlesOfAnotherDayOrFromAnOldFlowFileAreNotReused) {
    config("2:5020/2 zip 0\n2:5020/3 zip 0\n");
    const string today = day_letters(), yesterday = day_letters(-1);
    // Node 2: its flow file is today's but lists only yesterday's bundle.
    sb.write_file("out/00321C45." + yesterday + "0", "PK\x03\x04 old");
    sb.write_file("out/139c0002.flo", flow_line("#", "out/00321C45." + yesterday + "0"));
    // Node 3: today's letters, but the flow file was last changed yesterday.
    sb.write_file("out/77352CD3." + today + "0", "PK\x03\x04 old");
    sb.write_file("out/139c0003.flo", flow_line("#", "out/77352CD3." + today + "0"));
    const std::time_t old = std::time(nullptr) - 2 * 86400;
    struct utimbuf ub {old, old};
    ASSERT_EQ(::utime(sb.path("out/139c0003.flo").c_str(), &ub), 0);
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
    sb.write_file("pkt/00000002.pkt", packet(2, 5020, 3, 0, "b"));
    ASSERT_EQ(pack("'PKT', 'OUT', 'AP'").exit_code, 0) << sb.log();
    EXPECT_EQ(sb.read_file("out/139c0002.flo"),
              flow_line("#", "out/00321C45." + yesterday + "0") +
                  flow_line("#", "out/00321C45." + today + "0"));
    EXPECT_EQ(sb.read_file("out/139c0003.flo"),
              flow_line("#", "out/77352CD3." + today + "0") +
                  flow_line("#", "out/77352CD3." + today + "1"));
    EXPECT_EQ(sb.read_file("out/77352CD3." + today + "0"), "PK\x03\x04 old");
}

TEST_F(PackPkt, NomoveMakesTheBundleInThePacketArea) {
    config("2:5020/2 zip 0 HOLD\n");
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
    ASSERT_EQ(pack("'PKT', 'OUT', 'AP', 'NoMove'").exit_code, 0) << sb.log();
    const string bundle = "00321C45." + day_letters() + "0";
    EXPECT_EQ(sb.list_dir("pkt"), vector<string>{bundle});
    EXPECT_EQ(sb.read_file("out/139c0002.hlo"), flow_line("#", "pkt/" + bundle));
    // Three arguments whose third is "nomove" do the same without a block:
    // bare packets are listed as they are.
    sb.write_file("pkt/00000002.pkt", packet(2, 5020, 3, 0, "b"));
    ASSERT_EQ(pack("'PKT', 'OUT', 'nomove'").exit_code, 0) << sb.log();
    EXPECT_EQ(sb.read_file("out/139c0003.flo"), flow_line("^", "pkt/00000002.pkt"));
}

TEST_F(PackPkt, BarePacketsAreListedOnceWithTheItemsFlags) {
    config("2:5020/2 - 0 CRASH HOLD\n2:5020/3 - 0 !KFS TFS\n");
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
    sb.write_file("pkt/00000002.pkt", packet(2, 5020, 3, 0, "b"));
    sb.write_file("pkt/00000003.pkt", packet(2, 5020, 4, 0, "c"));
    for (int run = 0; run < 2; ++run) {
        RunResult r = pack("'PKT', 'OUT', 'AP'");
        ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
        // The first flavour word decides: crash.
        EXPECT_EQ(sb.read_file("out/139c0002.clo"), flow_line("^", "pkt/00000001.pkt"));
        EXPECT_EQ(sb.read_file("out/139c0003.flo"), flow_line("#", "pkt/00000002.pkt"));
        EXPECT_EQ(sb.read_file("out/139c0004.flo"), flow_line("^", "pkt/00000003.pkt"));
        EXPECT_EQ(sb.list_dir("pkt").size(), 3u);
        EXPECT_EQ(count_equal(sb.log_lines(), "   Created pkt attach for 2:5020/2"), run == 0 ? 1 : 0);
    }
    // Into a file box without a block nothing happens (the nodes' boxes are
    // made ready, empty).
    ASSERT_EQ(pack("'PKT', 'BOX'").exit_code, 0) << sb.log();
    for (const string& d : sb.list_dir("box")) EXPECT_TRUE(sb.list_dir("box/" + d).empty()) << d;
    EXPECT_EQ(sb.list_dir("pkt").size(), 3u);
}

TEST_F(PackPkt, AmigaAndBrakeOutboundsAndFileBoxes) {
    config("2:5020/2 zip 0 CRASH\n2:5020/3 zip 0\n", "Amiga4D");
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
    sb.write_file("pkt/00000002.pkt", packet(2, 5020, 3, 0, "b"));
    ASSERT_EQ(pack("'PKT', 'OUT', 'AP'").exit_code, 0) << sb.log();
    const string day = day_letters();
    EXPECT_EQ(sb.read_file("out/2.5020.2.0.clo"), flow_line("#", "out/00321C45." + day + "0"));
    EXPECT_EQ(sb.read_file("out/2.5020.3.0.flo"), flow_line("#", "out/77352CD3." + day + "0"));

    config("2:5020/2 zip 0 CRASH\n2:5020/3 zip 0\n", "BrakeOutbound");
    sb.write_file("pkt/00000003.pkt", packet(2, 5020, 2, 0, "c"));
    sb.write_file("pkt/00000004.pkt", packet(2, 5020, 3, 0, "d"));
    ASSERT_EQ(pack("'PKT', 'OUT', 'AP'").exit_code, 0) << sb.log();
    // The bundles of the day are new to these flow files: listed again.
    EXPECT_EQ(sb.read_file("out/fidonet.2.5020.2.0.Crash.List"),
              flow_line("#", "out/00321C45." + day + "1"));
    EXPECT_EQ(sb.read_file("out/fidonet.2.5020.3.0.Normal.List"),
              flow_line("#", "out/77352CD3." + day + "1"));

    // A file box: the node's box directory, no flow file, no busy flag.
    sb.write_file("pkt/00000005.pkt", packet(2, 5020, 2, 0, "e"));
    sb.write_file("pkt/00000006.pkt", packet(2, 5020, 2, 0, "f"));
    ASSERT_EQ(pack("'PKT', 'BOX', 'AP'").exit_code, 0) << sb.log();
    EXPECT_EQ(sb.list_dir("box"), vector<string>{"2.5020.2.0"});
    EXPECT_EQ(sb.list_dir("box/2.5020.2.0"), vector<string>{"00321C45." + day + "0"});
    EXPECT_EQ(members("box/2.5020.2.0/00321C45." + day + "0", "zip").size(), 2u);
    EXPECT_TRUE(sb.list_dir("pkt").empty());
}

TEST_F(PackPkt, TheFileBoxPathHoldsTheBundlesOfEveryNode) {
    config("2:5020/2 zip 0 CRASH\n");
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
    sb.write_script("p.pl", "sub p { SetFboxPath('all'); PackPKT('PKT', 'BOX', 'AP'); }\n1;\n");
    ASSERT_EQ(sb.run({"p"}).exit_code, 0) << sb.log();
    const string bundle = "00321C45." + day_letters() + "0";
    EXPECT_EQ(sb.list_dir("box"), vector<string>{"all"});
    EXPECT_EQ(sb.list_dir("box/all"), vector<string>{bundle});
    EXPECT_EQ(members("box/all/" + bundle, "zip").size(), 1u);
    EXPECT_TRUE(sb.list_dir("pkt").empty());
}

TEST_F(PackPkt, BusyNodesAndFailuresLeaveThePacketsInPlace) {
    config("2:5020/2 zip 0\n2:5020/3 FAIL 0\n2:5020/4 zip 0\n2:5020/5 zip 0\n");
    sb.write_file("out/139c0002.bsy", "");     // another program works on node 2
    sb.make_dir("out/139c0004.flo");             // a flow file that cannot be written
    const string p2 = packet(2, 5020, 2, 0, "a");
    sb.write_file("pkt/00000001.pkt", p2);
    sb.write_file("pkt/00000002.pkt", packet(2, 5020, 3, 0, "b"));
    sb.write_file("pkt/00000003.pkt", packet(2, 5020, 4, 0, "c"));
    sb.write_file("pkt/00000004.pkt", "short");  // no header
    sb.write_file("pkt/00000005.pkt", packet(2, 5020, 5, 0, "e"));
    RunResult r = pack("'PKT', 'OUT', 'AP'");
    // The failing archiver and the flow file that cannot be written are
    // failed writes of mail (a busy node and a damaged packet are not).
    ASSERT_EQ(r.exit_code, 2) << r.err << sb.log();
    EXPECT_EQ(sb.list_dir("pkt"), (vector<string>{"00000001.pkt", "00000002.pkt",
                                                  "00000003.pkt", "00000004.pkt"}));
    EXPECT_EQ(sb.read_file("pkt/00000001.pkt"), p2);
    const vector<string> log = sb.log_lines();
    const string day = day_letters();
    EXPECT_EQ(count_equal(log, "Skipping busy system: 2:5020/2"), 1) << sb.log();
    EXPECT_TRUE(sb.exists("out/139c0002.bsy"));  // not ours: left alone
    // The failing archiver: the bundle it did not make is not listed.
    const string b3 = sb.home() + "out/77352CD3." + day + "0";
    EXPECT_EQ(count_equal(log, "PackPkt: adding to archive: " + b3 + " - error: packer reported 2"), 1);
    EXPECT_FALSE(sb.exists("out/139c0003.flo"));
    EXPECT_FALSE(sb.exists(b3));
    // No flow entry, no bundle.
    EXPECT_EQ(count_equal(log, "pupdate_FLO: error opening `" + sb.home() + "out/139c0004.flo'"), 1);
    EXPECT_FALSE(sb.exists("out/" + tag_of("2:5020/4") + "." + day + "0"));
    EXPECT_EQ(count_equal(log, "PackPkt: error reading pkt header, file `" + sb.home() +
                                   "pkt/00000004.pkt'"),
              1);
    // The last node was packed as usual.
    EXPECT_TRUE(sb.exists("out/" + tag_of("2:5020/5") + "." + day + "0"));
    for (const string& n : sb.list_dir("out"))
        EXPECT_TRUE(n.find(".bsy") == string::npos || n == "139c0002.bsy") << n;
}

// An archiver that fails on a bundle it was to start leaves no bundle and
// no flow line for it (the mailer would send nothing, or a broken archive);
// a flow file made for that line goes, one that was there keeps its other
// lines. A bundle it failed to add to stays as it was, listed. The packets
// stay for the next run.
TEST_F(PackPkt, AFailedArchiverLeavesNoNewBundleListedButKeepsAnOldOne) {
    config("2:5020/2 zip 0\n2:5020/3 zip 0\n");
    sb.write_file("compress.cfg", "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd " +
                                      sb.path("zip.sh") + " %a %f\n"
                                      "Extract unzip -o -j -qq -C %a %f -d %d\nEnd Archiver\n");
    const string zip_sh = "case \"$(cat '" + sb.path("mode") + "')\" in\n"
                          "ok) exec zip -j -q \"$1\" \"$2\" ;;\n"
                          "cut) printf 'PK\\003\\004cut' > \"$1\"; exit 1 ;;\n"
                          "killed) : > \"$1\"; kill -9 $$ ;;\n"
                          "*) exit 1 ;;\nesac\n";
    const string day = day_letters();
    const string b2 = "out/00321C45." + day + "0", b3 = "out/77352CD3." + day + "0";
    auto run_pack = [&](const string& mode, bool remove_archiver = false) {
        sb.write_file("zip.sh", zip_sh);
        sb.write_file("mode", mode);
        sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
        sb.write_file("pkt/00000002.pkt", packet(2, 5020, 3, 0, "b"));
        sb.write_script("p.pl", string("sub p { ") + (remove_archiver ? "unlink('" + sb.path("zip.sh") + "');" : "") +
                                    " PackPKT('PKT', 'OUT', 'AP'); }\n1;\n");
        sb.write_file("qordep.log", "");
        return sb.run({"p"});
    };
    struct Case {
        const char* what;
        const char* mode;
        bool missing;
        const char* code;
    } cases[] = {
        {"ends with an error after writing part of the bundle", "cut", false, "1"},
        {"is killed after making the bundle empty", "killed", false, "137"},
        {"is gone", "ok", true, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sb.write_file("out/139c0002.flo", "^/x/file.txt\r\n");
        ::unlink(sb.path("out/139c0003.flo").c_str());
        RunResult r = run_pack(c.mode, c.missing);
        EXPECT_EQ(r.exit_code, 2) << r.err << sb.log();
        EXPECT_EQ(count_equal(sb.log_lines(), "PackPkt: adding to archive: " + sb.path(b2) +
                                                  " - error: packer reported " + c.code),
                  1)
            << sb.log();
        EXPECT_EQ(sb.list_dir("pkt"), (vector<string>{"00000001.pkt", "00000002.pkt"}));
        EXPECT_EQ(sb.read_file("out/139c0002.flo"), "^/x/file.txt\r\n");
        EXPECT_EQ(sb.list_dir("out"), vector<string>{"139c0002.flo"});
    }

    // Bundles made and listed; then the archiver fails to add to them.
    ::unlink(sb.path("out/139c0002.flo").c_str());
    ASSERT_EQ(run_pack("ok").exit_code, 0) << sb.log();
    const string flow2 = sb.read_file("out/139c0002.flo"), bundle2 = sb.read_file(b2);
    ASSERT_EQ(flow2, flow_line("#", b2));
    ASSERT_EQ(sb.read_file("out/139c0003.flo"), flow_line("#", b3));
    RunResult r = run_pack("fail");
    EXPECT_EQ(r.exit_code, 2) << r.err << sb.log();
    EXPECT_EQ(sb.read_file("out/139c0002.flo"), flow2);
    EXPECT_EQ(sb.read_file("out/139c0003.flo"), flow_line("#", b3));
    EXPECT_EQ(sb.read_file(b2), bundle2);
    EXPECT_EQ(sb.list_dir("pkt").size(), 2u);
}

TEST_F(PackPkt, ArgumentErrorsAreFatal) {
    config("2:5020/2 zip 0\n");
    struct Case {
        const char* args;
        string err;
    } cases[] = {
        {"'PKT'", "perl_PackPkt() argument count (need 2 ... 4, exist 1)\n"},
        {"'NONE', 'OUT'", "perl_PackPkt() PKT area undefined: `NONE'\n"},
        {"'PKT', 'NONE'", "perl_PackPkt() area not found: `NONE'\n"},
        {"'PKT', 'PKT'", "perl_PackPkt() PKT area is not a filebox: `PKT'\n"},
        {"'PKT', 'OUT', 'NOBLOCK', 'nomove'", "perl_PackPkt() no such Data AddressPacker block: `NOBLOCK'\n"},
        // Used as passed: no blanks are stripped.
        {"' PKT', 'OUT'", "perl_PackPkt() PKT area undefined: ` PKT'\n"},
    };
    for (const Case& c : cases) {
        RunResult r = pack(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args;
        EXPECT_NE(sb.log().find("PERL: " + c.err.substr(0, c.err.size() - 1)), string::npos)
            << c.args << "\n" << sb.log();
    }
    // An unknown archiver behind the block is fatal before the node is busy.
    sb.write_file("compress.cfg", compress_cfg(sb.home()) + "Archiver GONE\nExtension g\nIdent 0,00\n"
                  "Add zip %a %f\nExtract zip %a %f\nEnd Archiver\n");
    config("2:5020/2 GONE 0\n");
    sb.write_file("compress2.cfg", compress_cfg(sb.home()));
    sb.write_file("pkt/00000001.pkt", packet(2, 5020, 2, 0, "a"));
    sb.write_script("p.pl", "sub p { DefKeyWord('COMPRESSFILE', 'compress2.cfg'); "
                            "PackPKT('PKT', 'OUT', 'AP'); }\n1;\n");
    RunResult r = sb.run({"p"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(sb.log().find("packer undefined : `GONE'"), string::npos) << sb.log();
    EXPECT_FALSE(sb.exists("out/139c0002.bsy"));
    EXPECT_TRUE(sb.exists("pkt/00000001.pkt"));
}

}  // namespace
}  // namespace qordep::test
