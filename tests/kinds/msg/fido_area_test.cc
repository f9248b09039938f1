// *.MSG areas and the area dispatch: the header bytes, selection, reading,
// write-back, creation, kills with the LASTREAD repair and renumbering.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/end_run.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/names.h"
#include "area/timestamps.h"
#include "area/area_dispatcher.h"
#include "area/lastread.h"
#include "kinds/msg/msg_area.h"
#include "kinds/msg/msg_format.h"
#include "message/message.h"
#include "support/msg_file.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace qordep {
namespace {

using test::le16;
using test::le32;
using test::slurp;
using test::TempDir;

// A stored message as another program writes it.
std::string msg_bytes(const std::string& from, const std::string& to, const std::string& subj,
                      const std::string& date, const std::string& text, unsigned onode = 2,
                      unsigned dnode = 1, unsigned attr = 0x0100) {
    return test::msg_file_bytes({.from = from, .to = to, .subject = subj, .date = date,
                                 .times_read = 3, .dest_zone = 2, .dest_net = 5020,
                                 .dest_node = std::uint16_t(dnode), .orig_zone = 2,
                                 .orig_net = 5020, .orig_node = std::uint16_t(onode),
                                 .orig_point = 7, .reply_to = 11, .attr = std::uint16_t(attr),
                                 .next_reply = 12, .text = text, .fields_end_in_zero = false});
}

void set_mtime(const std::string& path, std::time_t t) {
    struct utimbuf u {t, t};
    ::utime(path.c_str(), &u);
}

TEST(FidoHeader, FieldsSitAtTheirOffsets) {
    FidoHdr h;
    h.from = std::string(40, 'f');  // cut to 35
    h.to = "To";
    h.subject = "Subj";
    h.date = "01 Jan 24  10:00:00";
    h.dest_node = 0x0102;
    h.orig_net = 0x0304;
    h.attr = 0x0506;
    h.next_reply = 0x0708;
    const std::string b = encode_fido_hdr(h);
    ASSERT_EQ(b.size(), kFidoHdrSize);
    EXPECT_EQ(b.substr(0, 36), std::string(35, 'f') + '\0');
    EXPECT_EQ(b.substr(36, 3), std::string("To\0", 3));
    EXPECT_EQ(b.substr(166, 2), le16(0x0102));
    EXPECT_EQ(b.substr(172, 2), le16(0x0304));
    EXPECT_EQ(b.substr(186, 2), le16(0x0506));
    EXPECT_EQ(b.substr(188, 2), le16(0x0708));
    const FidoHdr back = decode_fido_hdr(reinterpret_cast<const unsigned char*>(b.data()));
    EXPECT_EQ(back.from, std::string(35, 'f'));
    EXPECT_EQ(back.subject, "Subj");
    EXPECT_EQ(back.next_reply, 0x0708);
    // Names without a zero byte are cut one short of their width.
    std::string raw = msg_bytes(std::string(36, 'n'), "x", "y", "z", "");
    EXPECT_EQ(decode_fido_hdr(reinterpret_cast<const unsigned char*>(raw.data())).from.size(), 35u);
}

TEST(FidoNames, OnlyDigitsAndTheExtensionMakeAMessageFile) {
    EXPECT_EQ(fido_file_number("12.msg"), 12);
    EXPECT_EQ(fido_file_number("12.MSG"), 12);
    EXPECT_EQ(fido_file_number(".msg"), 0);
    EXPECT_EQ(fido_file_number("readme.msg"), -1);
    EXPECT_EQ(fido_file_number("1.2.msg"), -1);
    EXPECT_EQ(fido_file_number("99999999999.msg"), -1);
    EXPECT_EQ(fido_file_number("12.msg.bak"), -1);
}

class FidoArea : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_config();
        cfg.settings.main_address.zone = 2;
        cfg.settings.main_address.net = 5020;
        cfg.settings.main_address.node = 1;
        cfg.settings.chat = false;
        fresh_areas();
        areas_.state() = MessageState{};
        dir = tmp.mkdir("net") + "/";
        AreaDef a;
        a.path = dir;
        a.tag = "NETMAIL";
        cfg.areas.list(AREA_MSG).push_back(a);
        stamps.add("NETMAIL");
    }
    void TearDown() override {
        // The next test starts with no area selected.
        areas_.end_scan(stamps);
        areas_.state() = MessageState{};
        fresh_areas();
    }
    static std::vector<std::unique_ptr<AreaKind>> msg_kind_only() {
        std::vector<std::unique_ptr<AreaKind>> kinds;
        kinds.push_back(make_msg_kind());  // AREA_MSG
        return kinds;
    }
    DurableLedger ledger_;
    AreaDispatcher areas_{msg_kind_only(), ledger_};

    void put(const std::string& name, const std::string& bytes, std::time_t mtime = 0) {
        tmp.write("net/" + name, bytes);
        if (mtime) set_mtime(dir + name, mtime);
    }
    std::string simple(const std::string& body) {
        return msg_bytes("Joe", "Sysop", "subj", "01 Jan 24  10:00:00", body);
    }
    void select() {
        areas_.select_area(AREA_MSG, "netmail", dir);
        ASSERT_TRUE(areas_.open_selected_area(cfg, stamps));
    }
    // ReadMsg: 1 for a message read, 0 at the end.
    int read_next() { return value_or_end_run(areas_.read_msg(cfg, "test", counters)) ? 1 : 0; }
    std::vector<int> read_all() {
        std::vector<int> numbers;
        while (read_next()) numbers.push_back(areas_.cur().base_number);
        return numbers;
    }

    TempDir tmp;
    std::string dir;
    TimeStamps stamps;
    RunCounters counters;
};

TEST_F(FidoArea, SelectionIsSortedByNumberAndSkipsOtherNames) {
    for (const char* n : {"1.msg", "10.msg", "2.msg", "readme.msg", "3.MSG"}) put(n, simple("x\r"));
    tmp.mkdir("net/4.msg");  // a directory is no message
    select();
    EXPECT_EQ(read_all(), (std::vector<int>{1, 2, 3, 10}));
}

TEST_F(FidoArea, TimeStampSelectsOnlyStrictlyNewerFiles) {
    const std::time_t base = 1700000000;
    put("1.msg", simple("old\r"), base);
    put("2.msg", simple("same\r"), base + 100);
    put("3.msg", simple("new\r"), base + 101);
    stamps.read_file(tmp / "ts.dat");
    stamps.set("NETMAIL", to_local_value(base + 100));
    select();
    ASSERT_EQ(read_next(), 1);
    EXPECT_EQ(areas_.cur().base_number, 3);
    EXPECT_EQ(areas_.cur().maxts, to_local_value(base + 101));
    // Writing it back (our Via line is added) keeps its last-write time, and
    // the area's time stays: the change is no new mail to a later scan.
    EXPECT_EQ(read_next(), 0);
    EXPECT_EQ(areas_.cur().maxts, to_local_value(base + 101));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "3.msg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, base + 101);
    EXPECT_NE(slurp(dir + "3.msg").find("\x01Via"), std::string::npos);
    stamps.save();
}

TEST_F(FidoArea, BadFilesAreSkippedAndKept) {
    put("1.msg", "");                              // empty
    put("2.msg", simple("x\r").substr(0, 100));    // truncated header
    put("3.msg", msg_bytes("A", "B", "C", "garbage date", "no NUL"));
    put("3.msg", msg_bytes("A", "B", "C", "garbage date", "no NUL").substr(0, 196));
    put("4.msg", msg_bytes("A", "B", "C", "Mon  1 Jan 24 10:00", "seadog\r"));
    put("5.msg", simple("unreadable\r"));
    ::chmod((dir + "5.msg").c_str(), 0);
    select();
    std::vector<int> got;
    std::vector<std::string> dates;
    while (read_next()) {
        got.push_back(areas_.cur().base_number);
        dates.push_back(areas_.msg().date);
    }
    if (::geteuid() == 0) {
        EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
    } else {
        EXPECT_EQ(got, (std::vector<int>{3, 4}));
    }
    // The garbage date became the present time, in FTS-0001 form; the SEAdog
    // date was normalised.
    EXPECT_EQ(dates[0].size(), 19u);
    EXPECT_EQ(dates[1], "01 Jan 24  10:00:00");
    for (const char* n : {"1.msg", "2.msg", "5.msg"}) EXPECT_TRUE(path_exists(dir + n)) << n;
    ::chmod((dir + "5.msg").c_str(), 0644);
}

TEST_F(FidoArea, ChangedMessageIsWrittenBackOnTheNextReadWithOurVia) {
    const std::string original = simple("\x01MSGID: 2:5020/2 1\rHello\r");
    put("1.msg", original);
    put("2.msg", simple("Second\r"));
    select();
    ASSERT_EQ(read_next(), 1);
    EXPECT_TRUE(areas_.msg().status & ST_CHANGED);
    EXPECT_EQ(slurp(dir + "1.msg"), original);  // not yet
    ASSERT_EQ(read_next(), 1);
    const std::string now = slurp(dir + "1.msg");
    ASSERT_GT(now.size(), original.size());
    // Passed-through header fields kept, text extended by our Via line, one NUL.
    EXPECT_EQ(now.substr(0, 190), original.substr(0, 190));
    EXPECT_EQ(now.substr(190, original.size() - 191), original.substr(190, original.size() - 191));
    EXPECT_NE(now.find("\x01Via 2:5020/1 @"), std::string::npos);
    EXPECT_EQ(now.back(), '\0');
    EXPECT_EQ(counters.msgs_written, 1);
    EXPECT_TRUE(areas_.write_back_if_needed(cfg, counters).ok());
    EXPECT_EQ(counters.msgs_written, 2);
    EXPECT_EQ(counters.msgs_read, 2);
    // Nothing left behind but the two messages.
    EXPECT_EQ(find_files(dir + "*").size(), 2u);

    // A second pass finds our Via line last and changes nothing.
    areas_.end_scan(stamps);
    select();
    EXPECT_EQ(read_all(), (std::vector<int>{1, 2}));
    EXPECT_EQ(counters.msgs_written, 2);
    EXPECT_EQ(slurp(dir + "1.msg"), now);
}

TEST_F(FidoArea, WriteBackNeverRecreatesAMessageRemovedMeanwhile) {
    put("1.msg", simple("x\r"));
    select();
    ASSERT_EQ(read_next(), 1);
    ::unlink((dir + "1.msg").c_str());
    const Result<int> written = areas_.write_back_current(cfg, counters);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value(), 0);
    EXPECT_FALSE(path_exists(dir + "1.msg"));
    EXPECT_TRUE(find_files(dir + "*").empty());
    EXPECT_EQ(counters.msgs_written, 0);
}

TEST_F(FidoArea, RewindReadsTheFirstMessageAgain) {
    put("5.msg", simple("x\r"));
    put("6.msg", simple("y\r"));
    select();
    ASSERT_EQ(read_next(), 1);
    ASSERT_EQ(read_next(), 1);
    areas_.rewind_selected_area();
    ASSERT_EQ(read_next(), 1);
    EXPECT_EQ(areas_.cur().base_number, 5);
    EXPECT_EQ(areas_.cur().msgnum, 1);
}

TEST_F(FidoArea, CreatingTakesTheNextFreeNumberAndStepsOverForeignFiles) {
    MsgRec rec;
    rec.from = "Me";
    rec.to = "You";
    rec.subject = "s";
    rec.date = "01 Jan 24  10:00:00";
    rec.dest.net = 5020;
    rec.dest.node = 9;
    TextLines text = {"Hello\r"};
    const AddResult first = areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr);
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.path, dir + "1.msg");
    put("2.MSG", simple("foreign\r"));  // another program took 2, in upper case
    EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 3u);
    put("4.msg", simple("foreign\r"));
    EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "netmail", rec, text, nullptr).number, 5u);
    const std::string b = slurp(dir + "1.msg");
    ASSERT_EQ(b.size(), 190u + 7u);
    EXPECT_EQ(b.substr(190), std::string("Hello\r\0", 7));
    EXPECT_EQ(b.substr(166, 2), le16(9));
    EXPECT_EQ(b.substr(176, 8), std::string(8, '\0'));  // zones and points stay 0
}

// The numbers given out are remembered for the run, so a file another program
// makes afterwards must still be seen, however it comes: made in place, moved
// in, or in a directory put in place of the one listed.
TEST_F(FidoArea, ANumberTakenByAnotherProgramAfterTheListingIsSteppedOver) {
    struct Case {
        const char* what;
        std::function<void()> take_two;
    };
    const std::vector<Case> cases = {
        {"made in place", [this] { put("2.MSG", simple("foreign\r")); }},
        {"moved in",
         [this] {
             tmp.write("elsewhere.tmp", simple("foreign\r"));
             ASSERT_EQ(::rename((tmp / "elsewhere.tmp").c_str(), (dir + "2.Msg").c_str()), 0);
         }},
        {"directory replaced",
         [this] {
             ASSERT_EQ(::rename((tmp / "net").c_str(), (tmp / "net.old").c_str()), 0);
             tmp.mkdir("net");
             put("2.MSG", simple("foreign\r"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tmp / "net");
        std::filesystem::remove_all(tmp / "net.old");
        tmp.mkdir("net");
        MsgRec rec;
        rec.date = "01 Jan 24  10:00:00";
        TextLines text = {"Hello\r"};
        // Every case starts from a fresh listing of the area.
        areas_.forget_kind_run_caches();
        EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 1u);
        c.take_two();
        EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 3u);
        EXPECT_FALSE(path_exists(dir + "2.msg")) << "a case twin of 2.MSG was made";
    }
}

// The same when the path comes to lead to another directory by a change
// above the area's own: a directory on the way renamed aside and made anew,
// or a link on the way, or the area's own name as a link, pointed
// elsewhere.
TEST_F(FidoArea, ANumberTakenWhereThePathLeadsAfterAChangeAboveTheAreaIsSteppedOver) {
    // Without links of its own, so that each path is one of plain names.
    const std::string root = std::filesystem::canonical(tmp.path()).string() + "/";
    auto swap_link = [&](const std::string& link, const std::string& target) {
        ASSERT_EQ(::symlink(target.c_str(), (root + "new.lnk").c_str()), 0);
        ASSERT_EQ(::rename((root + "new.lnk").c_str(), (root + link).c_str()), 0);
    };
    auto make_two = [&](const std::string& area) {
        std::filesystem::create_directories(root + area);
        tmp.write(area + "/2.MSG", simple("foreign\r"));
    };
    // Either a directory on the way is renamed aside and made anew, or a
    // link is pointed from "a<below>" to "b<below>", where 2.MSG waits.
    struct Case {
        const char* what;
        const char* area;     // below the root
        const char* renamed;  // or null
        const char* link;     // or null
        const char* below;
    };
    const std::vector<Case> cases = {
        {"parent renamed aside", "up/net", "up", nullptr, ""},
        {"grandparent renamed aside", "top/up/net", "top", nullptr, ""},
        {"link on the way pointed elsewhere", "way/net", nullptr, "way", ""},
        {"area named by a link pointed elsewhere", "named", nullptr, "named", "/net"},
    };
    auto set_up = [&](const Case& c) {
        if (!c.link) return;
        std::filesystem::create_directories(root + "a/net");
        swap_link(c.link, root + "a" + c.below);
    };
    auto put_in_place = [&](const Case& c) {
        if (c.renamed) {
            const std::string from = root + c.renamed;
            ASSERT_EQ(::rename(from.c_str(), (from + ".old").c_str()), 0);
            make_two(c.area);
            return;
        }
        make_two("b/net");
        swap_link(c.link, root + "b" + c.below);
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        for (const char* d : {"up", "up.old", "top", "top.old", "way", "named", "a", "b"})
            std::filesystem::remove_all(root + d);
        set_up(c);
        const std::string area = root + c.area + "/";
        std::filesystem::create_directories(area);
        AreaDef def;
        def.path = area;
        def.tag = "MOVED" + std::to_string(i);
        cfg.areas.list(AREA_MSG).push_back(def);
        MsgRec rec;
        rec.date = "01 Jan 24  10:00:00";
        TextLines text = {"Hello\r"};
        areas_.forget_kind_run_caches();
        EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, def.tag, rec, text, nullptr).number, 1u);
        // Another area below the same directories, listed before the change.
        EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 1u);
        put_in_place(c);
        EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, def.tag, rec, text, nullptr).number, 3u);
        EXPECT_FALSE(path_exists(area + "2.msg")) << "a case twin of 2.MSG was made";
        std::filesystem::remove_all(tmp / "net");
        tmp.mkdir("net");
    }
}

// A child made by fork() (a script's fork) adds to an area too: it must not
// take the notices its parent needs to see what others made in another.
TEST_F(FidoArea, AForkedChildLeavesItsParentTheNoticesOfNewFiles) {
    AreaDef other;
    other.path = tmp.mkdir("other") + "/";
    other.tag = "OTHER";
    cfg.areas.list(AREA_MSG).push_back(other);
    MsgRec rec;
    rec.date = "01 Jan 24  10:00:00";
    TextLines text = {"Hello\r"};
    ASSERT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 1u);
    ASSERT_EQ(areas_.add_msg(cfg, AREA_MSG, "OTHER", rec, text, nullptr).number, 1u);
    const pid_t pid = ::fork();
    if (pid == 0) {
        put("2.MSG", simple("foreign\r"));
        ::_exit(static_cast<int>(areas_.add_msg(cfg, AREA_MSG, "OTHER", rec, text, nullptr).number));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 3u);
    EXPECT_FALSE(path_exists(dir + "2.msg")) << "a case twin of 2.MSG was made";
}

// Runs `body` in a child whose files cannot grow past `limit` bytes (a full
// disk as the writer sees it); the child's exit status.
template <typename F>
int with_file_size_limit(rlim_t limit, F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FidoArea, AMessageThatCannotBeWrittenWholeLeavesNoFileBehind) {
    MsgRec rec;
    rec.from = "Me";
    rec.to = "You";
    rec.subject = "s";
    rec.date = "01 Jan 24  10:00:00";
    TextLines text = {std::string(2000, 'x') + "\r"};
    // Room for the header and part of the text only.
    auto add = [&] { return areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number; };
    EXPECT_EQ(with_file_size_limit(1024, add), 0u);
    EXPECT_TRUE(find_files(dir + "*").empty());
    // Not even room for the header.
    EXPECT_EQ(with_file_size_limit(100, add), 0u);
    EXPECT_TRUE(find_files(dir + "*").empty());
    // With room the same message is written whole.
    EXPECT_EQ(areas_.add_msg(cfg, AREA_MSG, "NETMAIL", rec, text, nullptr).number, 1u);
    EXPECT_EQ(slurp(dir + "1.msg").size(), 190u + 2001u + 1u);
}

TEST_F(FidoArea, KillMovesLastreadToTheNextLowerExistingMessage) {
    for (int n : {3, 7, 9}) put(std::to_string(n) + ".msg", simple("x\r"), 1700000000 + n);
    // A time stamp that selects only 7 and 9: 3 exists but is not read.
    stamps.read_file(tmp / "ts.dat");
    stamps.set("NETMAIL", to_local_value(1700000005));
    tmp.write("net/lastread", le16(7) + le16(9) + le16(7) + le16(1));
    select();
    ASSERT_EQ(read_next(), 1);
    ASSERT_EQ(areas_.cur().base_number, 7);
    EXPECT_EQ(areas_.kill_msg(), 1);
    EXPECT_FALSE(path_exists(dir + "7.msg"));
    EXPECT_EQ(slurp(dir + "lastread"), le16(3) + le16(9) + le16(3) + le16(1));
    stamps.save();
}

TEST_F(FidoArea, RenumberKeepsEveryMessage) {
    for (const char* n : {"3.msg", "7.msg", "12.msg"}) put(n, simple(n));
    renumber_fido_area(cfg, "NETMAIL");
    std::vector<std::string> names;
    for (const DirEntry& e : find_files(dir + "*")) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"1.msg", "2.msg", "3.msg"}));
    EXPECT_NE(slurp(dir + "3.msg").find("12.msg"), std::string::npos);

    // Two files of one number: the second keeps its name instead of
    // replacing the first.
    for (const DirEntry& e : find_files(dir + "*")) ::unlink((dir + e.name).c_str());
    put("0.msg", simple("zero"));
    put("1.msg", simple("one"));
    put(".msg", simple("dot"));
    renumber_fido_area(cfg, "NETMAIL");
    EXPECT_EQ(find_files(dir + "*").size(), 3u);
}

TEST(AreaDispatch, KindsWithoutABaseFailWithTheirName) {
    DurableLedger ledger;
    AreaDispatcher areas({}, ledger);
    RunCounters counters;
    areas.select_area(AREA_SQUISH, "ECHO", "");
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)areas.read_msg(cfg, "x", counters), Fatal);
    std::string err = testing::internal::GetCapturedStderr();
    if (!areas.area_kind_installed(AREA_SQUISH)) {
        EXPECT_EQ(err, "Squish areas are not supported yet\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_THROW(areas.add_msg(cfg, -1, "NOPE", MsgRec{}, TextLines{}, nullptr), Fatal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "add_msg error: areatag of unknown type: `NOPE'\n");
}

TEST(LastreadRepair, AllThreeForms) {
    TempDir tmp;
    // Form 1: 32-bit numbers.
    std::string p = tmp.write("sq", le32(70000) + le32(5) + le32(70000));
    rewrite_lastread(p, kSquishLastread, 70000, 65);
    EXPECT_EQ(slurp(p), le32(65) + le32(5) + le32(65));
    // Form 2: last read and highest read of whole 16-byte records only.
    std::string rec = le32(0xabcd) + le32(70000) + le32(70000) + le32(70000);
    p = tmp.write("jlr", rec + le32(70000));
    rewrite_lastread(p, kJamLastread, 70000, 65);
    EXPECT_EQ(slurp(p), le32(0xabcd) + le32(70000) + le32(65) + le32(65) + le32(70000));
    // Form 0 holds 16-bit numbers: 70000 matches none of them.
    p = tmp.write("LASTREAD", le16(70000 & 0xffff) + le16(1));
    rewrite_lastread(p, kMsgLastread, 70000, 65);
    EXPECT_EQ(slurp(p), le16(70000 & 0xffff) + le16(1));
    // A missing or empty file is left alone.
    rewrite_lastread(tmp / "none", kMsgLastread, 70000, 65);
    EXPECT_FALSE(path_exists(tmp / "none"));
}

}  // namespace
}  // namespace qordep
