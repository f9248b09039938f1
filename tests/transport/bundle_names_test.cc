// Arcmail bundle names: the node tag and day letters, the last character over
// what lies in the directory, the bundle reused for a node (cache, flow file,
// file box) and flow-file entries that never list a packet twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/address.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transport/bundle_names.h"
#include "config/archivers.h"
#include "support/test_config.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// Monday, 15 January 2024, 12:00 UTC (the unit tests run with TZ=UTC).
constexpr std::time_t kMonday = 1705320000;
std::time_t g_now = kMonday;
std::time_t fixed_clock() { return g_now; }

Addr addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0) {
    return Addr{z, n, f, p, {}};
}

void set_mtime(const string& path, std::time_t t) {
    struct utimbuf ub {t, t};
    ASSERT_EQ(::utime(path.c_str(), &ub), 0) << path;
}

class BundleNames : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kMonday;
        namer.set_clock(fixed_clock);
        // Archivers whose signatures the reuse test checks; the programs are
        // never run here.
        const string cfg = dir.write(
            "compress.cfg",
            "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd /bin/true %a %f\n"
            "Extract /bin/true %a %f\nEnd Archiver\n"
            "Archiver ARJ\nExtension arj\nIdent 0,60ea\nAdd /bin/true %a %f\n"
            "Extract /bin/true %a %f\nEnd Archiver\n");
        ASSERT_TRUE(read_compress_cfg(test_config().archivers, cfg));
        out = dir.mkdir("out") + "/";
    }
    void TearDown() override {
        cfg.archivers.clear();
    }
    // A file of `size` bytes (a zip signature first) modified at `t`.
    string bundle(const string& name, std::size_t size = 100, std::time_t t = kMonday) {
        string bytes = size >= 4 ? string("PK\x03\x04") + string(size - 4, 'z') : string(size, 'z');
        const string p = dir.write("out/" + name, bytes);
        set_mtime(p, t);
        return p;
    }
    TempDir dir;
    string out;
    BundleNamer namer;
};

TEST_F(BundleNames, NodeTagsAndDayLetters) {
    EXPECT_EQ(bundle_tag(addr(1, 2, 3)), "B029E994");
    // The point counts when it is not 0; the domain never.
    EXPECT_NE(bundle_tag(addr(1, 2, 3, 4)), bundle_tag(addr(1, 2, 3)));
    Addr with_domain = addr(1, 2, 3);
    with_domain.domain = "fidonet";
    EXPECT_EQ(bundle_tag(with_domain), "B029E994");
    EXPECT_EQ(namer.today_name(), "Mon");
    g_now = kMonday + 12 * 3600;  // midnight UTC: Tuesday
    EXPECT_EQ(namer.today_name(), "Tue");
    string name;
    ASSERT_TRUE(namer.make_new_arcname(addr(1, 2, 3), out, name));
    EXPECT_EQ(name, "B029E994.Tu0");
}

TEST_F(BundleNames, NameTests) {
    struct Case {
        const char* name;
        bool arcmail;
    } cases[] = {
        {"0000ABCD.sa1", true}, {"0000abcd.MO*", true}, {"B029E994.Fr~", true},
        {"0000ABCD.XY0", false}, {"0000ABCG.MO0", false}, {"000ABCD.MO0", false},
        {"0000ABCD.MO00", false}, {"0000ABCD_MO0", false}, {"0000ABCD.M", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_arcmail_name(c.name), c.arcmail) << c.name;
    EXPECT_TRUE(is_pkt_ext("/in/0000abcd.PKT\r\n"));
    EXPECT_TRUE(is_pkt_ext("x.pkt"));
    EXPECT_FALSE(is_pkt_ext("/in.pkt/0000abcd.Mo0"));
    EXPECT_FALSE(is_pkt_ext("nodot"));
    EXPECT_EQ(namer.started_today("0000ABCD.mO5"), 1);
    EXPECT_EQ(namer.started_today("0000ABCD.Tu5"), 0);
    EXPECT_EQ(namer.started_today("Mo"), 0);
}

TEST_F(BundleNames, LastCharacterFollowsTheHighestInTheDirectory) {
    const string pattern = "B029E994.Mo?";
    EXPECT_EQ(get_last_char(out, pattern), '0');
    for (char c = '0'; c <= '9'; ++c) bundle(string("B029E994.Mo") + c);
    EXPECT_EQ(get_last_char(out, pattern), 'a');
    // Upper-case letters count as lower case; other days and nodes not at all.
    bundle("B029E994.MOF");
    bundle("B029E994.Tuz");
    bundle("00000000.Moz");
    EXPECT_EQ(get_last_char(out, pattern), 'g');
    // A foreign last character is passed over: one past "." would be "/".
    bundle("B029E994.Mo.");
    EXPECT_EQ(get_last_char(out, pattern), 'g');
}

TEST_F(BundleNames, AfterZTheFirstHoleIsUsedAndAnEmptyBundleReplaced) {
    const string pattern = "B029E994.Mo?";
    bundle("B029E994.Moz");
    bundle("B029E994.Mo0");
    bundle("B029E994.MO1", 0);  // empty, in another case
    EXPECT_EQ(get_last_char(out, pattern), '1');
    EXPECT_FALSE(std::filesystem::exists(out + "B029E994.MO1"));
    bundle("B029E994.Mo1");
    // A non-empty case variant takes its name too.
    bundle("B029E994.MO2");
    EXPECT_EQ(get_last_char(out, pattern), '3');

    for (const char* set : {"0123456789", "abcdefghijklmnopqrstuvwxyz"})
        for (const char* p = set; *p; ++p) bundle(string("B029E994.Mo") + *p);
    LogCapture log(0);
    EXPECT_EQ(get_last_char(out, pattern), 0);
    string name = "unchanged";
    EXPECT_FALSE(namer.make_new_arcname(addr(1, 2, 3), out, name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(log.lines(), vector<string>{"make_new_arcname error: extention set exhausted for node 1:2/3"});
}

TEST_F(BundleNames, SizeTestEstimatesTheGrownBundle) {
    const string b = bundle("B029E994.Mo0", 1000);
    const string pkt = dir.write("p.pkt", string(320, 'p'));
    PackingState st;
    st.max_len = 1100;
    EXPECT_EQ(is_size_ok(b, pkt, st), 1);  // 1000 + 320*10/32 = 1100
    st.max_len = 1099;
    EXPECT_EQ(is_size_ok(b, pkt, st), 0);
    st.ratio = 64;
    EXPECT_EQ(is_size_ok(b, pkt, st), 1);  // 1000 + 50
    // Without a limit only an empty bundle is refused.
    st.max_len = 0;
    EXPECT_EQ(is_size_ok(b, pkt, st), 1);
    EXPECT_EQ(is_size_ok(bundle("B029E994.Mo1", 0), pkt, st), 0);
    LogCapture log(0);
    EXPECT_EQ(is_size_ok(out + "missing", pkt, st), 0);
    st.max_len = 5000;
    EXPECT_EQ(is_size_ok(b, dir / "missing.pkt", st), 0);
    EXPECT_EQ(log.lines(), (vector<string>{"is_size_ok: archive not found: `" + out + "missing'",
                                           "is_size_ok: pkt not found: `" + dir / "missing.pkt'"}));
}

TEST_F(BundleNames, CachedBundleIsReusedUntilFullThenReplaced) {
    PackingState st;
    st.packer = "ZIP";
    st.max_len = 2000;
    const string pkt = dir.write("p.pkt", string(3200, 'p'));  // estimated 1000 bytes
    const Addr node = addr(1, 2, 3);
    const string flow = out + "00020003.flo";
    string name;
    EXPECT_EQ(namer.choose_bundle(cfg, out, pkt, flow, node, name, 0, st), 0);
    EXPECT_EQ(name, "B029E994.Mo0");
    bundle(name, 500);
    EXPECT_EQ(namer.choose_bundle(cfg, out, pkt, flow, node, name, 0, st), 1);
    EXPECT_EQ(name, "B029E994.Mo0");
    bundle(name, 1500);
    EXPECT_EQ(namer.choose_bundle(cfg, out, pkt, flow, node, name, 0, st), 0);
    EXPECT_EQ(name, "B029E994.Mo1");
    // Another directory is another cache entry.
    const string other = dir.mkdir("other") + "/";
    EXPECT_EQ(namer.choose_bundle(cfg, other, pkt, flow, node, name, 0, st), 0);
    EXPECT_EQ(name, "B029E994.Mo0");
    // A bundle the mailer sent and truncated is not added to, limit or not.
    bundle("B029E994.Mo1", 0);
    EXPECT_EQ(namer.choose_bundle(cfg, out, pkt, flow, node, name, 0, st), 0);
    EXPECT_EQ(name, "B029E994.Mo2");
}

TEST_F(BundleNames, TodaysLastBundleOfTheFlowFileIsReused) {
    PackingState st;
    st.packer = "zip";
    const string pkt = dir.write("p.pkt", string(100, 'p'));
    const Addr node = addr(1, 2, 3);
    const string flow = out + "00020003.flo";
    bundle("B029E994.Mo0");
    bundle("B029E994.Mo4");
    bundle("B029E994.Su9");
    bundle("B029E994.Mo7");
    dir.mkdir("out/sub");
    bundle("sub/B029E994.Mo8");
    dir.write("out/00020003.flo", "#" + out + "B029E994.Mo4\r\n^" + out + "B029E994.Mo0\r\n" +
                                      out + "B029E994.Su9\r\n~" + out + "B029E994.Mo7\r\n" + out +
                                      "sub/B029E994.Mo8\r\n" + out + "00001234.pkt\n");
    set_mtime(flow, kMonday);
    string name;
    ASSERT_TRUE(namer.last_bundle_of_today(cfg, 0, flow, pkt, out, node, st, name));
    EXPECT_EQ(name, "B029E994.Mo0");
    EXPECT_EQ(namer.choose_bundle(cfg, out, pkt, flow, node, name, 0, st), 1);
    EXPECT_EQ(name, "B029E994.Mo0");

    // A flow file from yesterday gives nothing, whatever it lists.
    namer.clear_cache();
    set_mtime(flow, kMonday - 86400);
    EXPECT_FALSE(namer.last_bundle_of_today(cfg, 0, flow, pkt, out, node, st, name));
    EXPECT_EQ(namer.choose_bundle(cfg, out, pkt, flow, node, name, 0, st), 0);
    EXPECT_EQ(name, "B029E994.Mo8");

    // Never into another archiver's bundle.
    namer.clear_cache();
    set_mtime(flow, kMonday);
    st.packer = "ARJ";
    EXPECT_FALSE(namer.last_bundle_of_today(cfg, 0, flow, pkt, out, node, st, name));
    // A listed bundle that is gone is started anew.
    std::filesystem::remove(out + "B029E994.Mo0");
    EXPECT_TRUE(namer.last_bundle_of_today(cfg, 0, flow, pkt, out, node, st, name));
    EXPECT_EQ(name, "B029E994.Mo0");
}

TEST_F(BundleNames, FileBoxReusesOnlyTheNodesOwnBundlesOfToday) {
    PackingState st;
    st.packer = "ZIP";
    const string pkt = dir.write("p.pkt", string(100, 'p'));
    bundle("B029E994.Mo3");
    bundle("B029E994.Mo5", 100, kMonday - 86400);
    bundle("B029E994.Mo6", 0, kMonday - 86400);
    bundle(bundle_tag(addr(2, 2, 2)) + ".Mo9");
    string name;
    ASSERT_TRUE(namer.last_bundle_of_today(cfg, 2, "", pkt, out, addr(1, 2, 3), st, name));
    EXPECT_EQ(name, "B029E994.Mo3");
    EXPECT_FALSE(std::filesystem::exists(out + "B029E994.Mo6"));  // old and empty
    EXPECT_TRUE(std::filesystem::exists(out + "B029E994.Mo5"));
    EXPECT_FALSE(namer.last_bundle_of_today(cfg, 2, "", pkt, out, addr(3, 3, 3), st, name));
}

TEST_F(BundleNames, FlowEntriesNeverListAPacketTwice) {
    const string flow = out + "00020003.flo";
    dir.write("out/00020003.flo", "#/OUT/0000ABCD.PKT\r\n/out/x.pkt  \n");
    EXPECT_EQ(list_in_flow_file(flow, "^/out/0000abcd.pkt\r\n"), 0);
    EXPECT_EQ(list_in_flow_file(flow, "#/out/x.pkt\r\n"), 0);
    EXPECT_EQ(list_in_flow_file(flow, "^/out/y.pkt\r\n"), 1);
    // Bundles are the caller's business: listed again when asked.
    EXPECT_EQ(list_in_flow_file(flow, "#/out/B029E994.Mo0\r\n"), 1);
    EXPECT_EQ(list_in_flow_file(flow, "#/out/B029E994.Mo0\r\n"), 1);
    EXPECT_EQ(slurp(flow), "#/OUT/0000ABCD.PKT\r\n/out/x.pkt  \n^/out/y.pkt\r\n"
                           "#/out/B029E994.Mo0\r\n#/out/B029E994.Mo0\r\n");
    // A flow file spelled in other case is that node's file.
    dir.write("out/00020004.FLO", "");
    EXPECT_EQ(list_in_flow_file(out + "00020004.flo", "/out/z.pkt\r\n"), 1);
    EXPECT_EQ(slurp(out + "00020004.FLO"), "/out/z.pkt\r\n");
    EXPECT_FALSE(std::filesystem::exists(out + "00020004.flo"));

    LogCapture log(0);
    EXPECT_EQ(list_in_flow_file(out + "nodir/x.flo", "/out/z.pkt\r\n"), -1);
    EXPECT_EQ(log.lines(), vector<string>{"pupdate_FLO: error opening `" + out + "nodir/x.flo'"});
}

TEST_F(BundleNames, AFlowLineThatCannotBeWrittenWholeLeavesNoHalfLine) {
    const string flow = out + "00020005.flo";
    const string before = "^/out/old.pkt\r\n";
    dir.write("out/00020005.flo", before);
    const string line = "^/out/" + string(60, 'n') + ".pkt\r\n";
    // A full disk as the writer sees it: the file cannot grow much.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {before.size() + 10, before.size() + 10};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(list_in_flow_file(flow, line) == -1 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The mailer never sees a half line, and a retry adds the line once.
    EXPECT_EQ(slurp(flow), before);
    EXPECT_EQ(list_in_flow_file(flow, line), 1);
    EXPECT_EQ(slurp(flow), before + line);
}

}  // namespace
}  // namespace qordep::test
