// JAM bases on disk: creation, reading, adding, rewriting, killing, packing,
// the base lock and damaged files.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/end_run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "base/process.h"
#include "base/fs.h"
#include "kinds/jam/jam_base.h"
#include "kinds/jam/jam_pack.h"
#include "support/bytes.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using namespace qordep;
using qordep::test::rd32;
using qordep::test::slurp;
using qordep::test::spit;

namespace {

struct Base {
    test::TempDir dir;
    std::string path = dir / "area";
    Base() { ok_or_end_run(create_jam_base(path)); }
    std::string file(const char* ext) const { return slurp(path + ext); }
    int add_error = JAM_OK;  // the error of the last add

    // Adds a message with `to` and a body; returns its number.
    std::uint32_t add(const std::string& to, const std::string& body, std::time_t t = 1700000000,
                      bool echo = false) {
        JamHandle h;
        EXPECT_TRUE(open_jam(path, h));
        MsgRec rec;
        str_to_addr("2:5020/2", rec.orig);
        str_to_addr("2:5020/1", rec.dest);
        rec.from = "Sender";
        rec.to = to;
        rec.subject = "Subject of " + body;
        rec.time = t;
        rec.attr = 0x0101;  // private, local
        header_from_message(rec, h.hdr);
        h.hdr.attribute |= echo ? JAM_TYPEECHO : JAM_TYPENET;
        const std::uint32_t n =
            add_jam_msg(h, rec, {"\001MSGID: 2:5020/2 " + body + "\r", body + "\r"});
        add_error = h.error;
        return n;
    }

    // Reads the whole base; the bodies of the messages read.
    std::vector<std::string> read_all(JamHandle& h) {
        std::vector<std::string> out;
        EXPECT_TRUE(open_jam_base(path, h));
        TextLines lines;
        MsgRec rec;
        while (read_jam(h, rec, lines)) out.push_back(lines.empty() ? "" : lines.back());
        return out;
    }
};

// Tries the lock other JAM programs take (fcntl on byte 0 of ".jhr") from
// another process: 0 when it was free, 3 when it is held.
int python_try_lock(const std::string& file) {
    std::string cmd = "python3 -c \"import fcntl,sys\nf=open('" + file +
                      "','r+b')\ntry:\n fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB,1,0)\n"
                      "except OSError:\n sys.exit(3)\n\"";
    return WEXITSTATUS(std::system(cmd.c_str()));
}

// Holds that lock from another process until destroyed (it waits for the
// signal that ends it, however long the test takes).
struct PythonLockHolder {
    FILE* pipe = nullptr;
    pid_t pid = -1;
    explicit PythonLockHolder(const std::string& file) {
        std::string cmd = "exec python3 -c \"import fcntl,os,signal\nf=open('" + file +
                          "','r+b')\nfcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
                          "print(os.getpid(),flush=True)\nsignal.pause()\n\"";
        pipe = ::popen(cmd.c_str(), "r");
        char buf[32] = {};
        if (pipe && std::fgets(buf, sizeof buf, pipe)) pid = std::atoi(buf);
    }
    ~PythonLockHolder() {
        if (pid > 0) ::kill(pid, SIGTERM);
        if (pipe) ::pclose(pipe);
    }
};

}  // namespace

TEST(JamBase, CreatedBaseHasFourFilesAndAStandardHeader) {
    const std::time_t before = std::time(nullptr);
    Base b;
    const std::time_t after = std::time(nullptr);
    std::string jhr = b.file(".jhr");
    ASSERT_EQ(HDRINFO_SIZE, jhr.size());
    EXPECT_EQ(std::string("JAM\0", 4), jhr.substr(0, 4));
    // Stamped with the time of its creation.
    EXPECT_LE(before, std::time_t(rd32(jhr, 4)));
    EXPECT_LE(std::time_t(rd32(jhr, 4)), after);
    EXPECT_EQ(0u, rd32(jhr, 8));
    EXPECT_EQ(0u, rd32(jhr, 12));
    EXPECT_EQ(0xffffffffu, rd32(jhr, 16));
    EXPECT_EQ(1u, rd32(jhr, 20));
    EXPECT_EQ(std::string(1000, '\0'), jhr.substr(24));
    for (const char* ext : {".jdt", ".jdx", ".jlr"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat((b.path + ext).c_str(), &st)) << ext;
        EXPECT_EQ(0, st.st_size) << ext;
    }
}

TEST(JamBase, CreationRefusesAnExistingFileAndLeavesNothingBehind) {
    test::TempDir dir;
    std::string path = dir / "x";
    spit(path + ".jdx", "");
    EXPECT_THROW(ok_or_end_run(create_jam_base(path)), Fatal);
    EXPECT_FALSE(path_exists(path + ".jdt"));
    EXPECT_FALSE(path_exists(path + ".jhr"));
    EXPECT_TRUE(path_exists(path + ".jdx"));  // not ours: kept
}

TEST(JamBase, EmptyBaseEndsAtOnce) {
    Base b;
    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    EXPECT_EQ(0, read_jam(h, rec, lines));
    EXPECT_EQ(JAM_ERR_END, h.error);
}

TEST(JamBase, AddedMessagesReadBackWithAllFields) {
    Base b;
    EXPECT_EQ(1u, b.add("Sysop", "one"));
    EXPECT_EQ(2u, b.add("", "two"));  // an empty receiver name is a live message
    std::string jhr = b.file(".jhr");
    EXPECT_EQ(2u, rd32(jhr, 8));   // modification counter
    EXPECT_EQ(2u, rd32(jhr, 12));  // active messages
    std::string jdx = b.file(".jdx");
    ASSERT_EQ(16u, jdx.size());
    EXPECT_EQ(jam_crc("Sysop"), rd32(jdx, 0));
    EXPECT_EQ(1024u, rd32(jdx, 4));

    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines));
    EXPECT_EQ(1, h.read_count);
    EXPECT_EQ(1u, h.current);
    EXPECT_EQ((TextLines{"\001INTL 2:5020/1 2:5020/2\r", "\001MSGID: 2:5020/2 one\r", "one\r"}),
              lines);
    EXPECT_EQ("Sender", rec.from);
    EXPECT_EQ("Sysop", rec.to);
    EXPECT_EQ("Subject of one", rec.subject);
    EXPECT_EQ(1700000000, rec.time);
    EXPECT_EQ(0x0101, rec.attr);
    EXPECT_EQ(5020, rec.orig.net);
    EXPECT_EQ(2, rec.orig.node);
    ASSERT_EQ(1, read_jam(h, rec, lines));
    EXPECT_EQ("two\r", lines.back());
    EXPECT_EQ(0, read_jam(h, rec, lines));
    EXPECT_EQ(JAM_ERR_END, h.error);
}

TEST(JamBase, KilledMessageIsSkippedAndLastreadRepaired) {
    Base b;
    for (const char* body : {"one", "two", "three"}) b.add("All", body);
    {
        JamHandle h;
        ASSERT_TRUE(open_jam_base(b.path, h));
        TextLines lines;
        MsgRec rec;
        ASSERT_EQ(1, read_jam(h, rec, lines));
        ASSERT_EQ(1, read_jam(h, rec, lines));
        bool repaired = false;
        EXPECT_EQ(1, kill_jam_msg(h, [&] { repaired = true; }));
        EXPECT_TRUE(repaired);
    }
    std::string jdx = b.file(".jdx");
    EXPECT_EQ(0xffffffffu, rd32(jdx, 8));
    EXPECT_EQ(0xffffffffu, rd32(jdx, 12));
    EXPECT_EQ(2u, rd32(b.file(".jhr"), 12));

    JamHandle h;
    EXPECT_EQ((std::vector<std::string>{"one\r", "three\r"}), b.read_all(h));
    EXPECT_EQ(2, h.read_count);
    EXPECT_EQ(3u, h.current);
}

// The active count of the header info does not end reading: an add cut
// short between its index record and the header info leaves it behind, and
// the message must still be read. Mail added during a scan is not read in it.
TEST(JamBase, ReadingGoesThroughTheIndexAsOpened) {
    Base b;
    for (const char* body : {"one", "two"}) b.add("All", body);
    std::string jhr = b.file(".jhr");
    put_le32(reinterpret_cast<unsigned char*>(jhr.data() + 12), 1);  // one behind
    spit(b.path + ".jhr", jhr);
    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines));
    EXPECT_EQ(3u, b.add("All", "three"));
    ASSERT_EQ(1, read_jam(h, rec, lines));
    EXPECT_EQ("two\r", lines.back());
    EXPECT_EQ(0, read_jam(h, rec, lines));
    EXPECT_EQ(JAM_ERR_END, h.error);
    EXPECT_EQ(2u, h.current);
    // The next scan finds the new message, and an add counts on from the
    // header info as it stands.
    JamHandle next;
    EXPECT_EQ((std::vector<std::string>{"one\r", "two\r", "three\r"}), b.read_all(next));
    EXPECT_EQ(2u, rd32(b.file(".jhr"), 12));
}

TEST(JamBase, TimeFilterSkipsButCountsOlderMessages) {
    Base b;
    b.add("All", "old");
    b.add("All", "new");
    // Set the processed times by hand: 100 and 200.
    std::string jhr = b.file(".jhr");
    std::string jdx = b.file(".jdx");
    for (int i = 0; i < 2; ++i) {
        std::uint32_t off = rd32(jdx, 8 * i + 4);
        put_le32(reinterpret_cast<unsigned char*>(jhr.data() + off + 44), 100 * (i + 1));
    }
    spit(b.path + ".jhr", jhr);

    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    h.use_since = true;
    h.since = 100;
    LocalTime maxts = 100;
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines, &maxts));
    EXPECT_EQ("new\r", lines.back());
    EXPECT_EQ(2, h.read_count);
    EXPECT_EQ(200, maxts);
}

// A rewritten message never overwrites its text or its subfields: a
// changed text goes behind everything. Unchanged subfields keep the header
// in place (one write of it is the change); changed subfields, longer or
// shorter, put a new header behind everything, one index write switches to
// it, and only then is the old header given up.
TEST(JamBase, RewriteKeepsTheHeaderInPlaceUnlessItsSubfieldsChanged) {
    Base b;
    b.add("All", "short");
    b.add("All", "other");
    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines));
    const std::string jdx_before = b.file(".jdx");
    const std::size_t jhr_before = b.file(".jhr").size();
    const std::size_t jdt_before = b.file(".jdt").size();

    // A longer text: it goes to the end of ".jdt", the header stays.
    header_from_message(rec, h.hdr);
    lines.back() = "a much longer text than before\r";
    EXPECT_EQ(1u, update_jam_msg(h, rec, lines));
    std::string jhr = b.file(".jhr");
    EXPECT_EQ(jdt_before + 31, b.file(".jdt").size());
    EXPECT_EQ(jdx_before, b.file(".jdx"));
    EXPECT_EQ(jhr_before, jhr.size());
    EXPECT_EQ(1024u, h.idx.hdr_offset);
    EXPECT_EQ(jdt_before, rd32(jhr, 1024 + 60));
    EXPECT_EQ(31u, rd32(jhr, 1024 + 64));
    EXPECT_EQ(0u, rd32(jhr, 1024 + 52) & JAM_DELETED);
    EXPECT_EQ(JAM_TYPENET, rd32(jhr, 1024 + 52) & JAM_TYPENET);  // type bit kept

    // Only an attribute: the header alone is written, in place.
    const std::size_t jdt_mid = b.file(".jdt").size();
    rec.attr |= 0x0008;  // sent
    header_from_message(rec, h.hdr);
    EXPECT_EQ(1u, update_jam_msg(h, rec, lines));
    jhr = b.file(".jhr");
    EXPECT_EQ(jdx_before, b.file(".jdx"));
    EXPECT_EQ(jhr_before, jhr.size());
    EXPECT_EQ(jdt_mid, b.file(".jdt").size());
    EXPECT_NE(0u, rd32(jhr, 1024 + 52) & 0x10u);

    // The same text with longer subfields: only the header moves, and the
    // text it points at stays where it is.
    lines.insert(lines.begin(), "\001PID: a new kludge\r");
    EXPECT_EQ(1u, update_jam_msg(h, rec, lines));
    jhr = b.file(".jhr");
    EXPECT_EQ(jdt_mid, b.file(".jdt").size());
    EXPECT_EQ(jhr_before, rd32(b.file(".jdx"), 4));
    EXPECT_EQ(jdt_before, rd32(jhr, jhr_before + 60));
    EXPECT_NE(0u, rd32(jhr, 1024 + 52) & JAM_DELETED);
    EXPECT_EQ(0u, rd32(jhr, 1024 + 64));

    // Shorter subfields: the header moves again; so does a shorter text.
    const std::size_t jhr_mid = jhr.size();
    lines.erase(lines.begin());
    lines.back() = "cut\r";
    EXPECT_EQ(1u, update_jam_msg(h, rec, lines));
    jhr = b.file(".jhr");
    EXPECT_EQ(jhr_mid, rd32(b.file(".jdx"), 4));
    EXPECT_NE(0u, rd32(jhr, jhr_before + 52) & JAM_DELETED);
    EXPECT_EQ(jdt_mid, rd32(jhr, jhr_mid + 60));
    EXPECT_EQ(jdt_mid + 4, b.file(".jdt").size());
    EXPECT_EQ(6u, rd32(jhr, 8));  // two adds, four updates

    JamHandle r;
    EXPECT_EQ((std::vector<std::string>{"cut\r", "other\r"}), b.read_all(r));
}

// Reading asks the lengths of the three files once and then trusts them: a
// base that changed under the scan must still read as with fresh lengths.
TEST(JamBase, BaseChangedDuringTheScanReadsAsWithFreshLengths) {
    Base b;
    for (const char* body : {"one", "two", "three"}) b.add("All", body);
    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines));
    // A rewrite puts the first header behind the end known so far.
    const std::size_t jhr_before = b.file(".jhr").size();
    header_from_message(rec, h.hdr);
    lines.insert(lines.begin(), "\001PID: a new kludge\r");
    ASSERT_EQ(1u, update_jam_msg(h, rec, lines));
    ASSERT_EQ(jhr_before, rd32(b.file(".jdx"), 4));
    h.current = 0;
    ASSERT_EQ(1, read_jam(h, rec, lines)) << h.error;
    EXPECT_EQ(jhr_before, h.idx.hdr_offset);
    EXPECT_EQ("one\r", lines.back());
    // Another program cuts the header file before the second header: the
    // end of the index is not the answer, a header beyond the file is.
    const std::uint32_t second = rd32(b.file(".jdx"), 12);
    ASSERT_EQ(0, ::truncate((b.path + ".jhr").c_str(), off_t(second)));
    EXPECT_EQ(0, read_jam(h, rec, lines));
    EXPECT_EQ(JAM_ERR_SEEK, h.error);
}

TEST(JamBase, LockHeldByAnotherProgramFailsChanges) {
    NEED_PEERS("python3");
    Base b;
    b.add("All", "one");
    // Our lock keeps the other program out ...
    {
        JamHandle h;
        ASSERT_TRUE(open_jam(b.path, h));
        ASSERT_TRUE(jam_lock(h));
        EXPECT_EQ(3, python_try_lock(b.path + ".jhr"));
        jam_unlock(h, false);
        EXPECT_EQ(0, python_try_lock(b.path + ".jhr"));
    }
    // ... and its lock keeps us out: nothing is written.
    PythonLockHolder holder(b.path + ".jhr");
    ASSERT_GT(holder.pid, 0);
    const std::string before = b.file(".jhr") + b.file(".jdx") + b.file(".jdt");
    EXPECT_EQ(0u, b.add("All", "two"));
    EXPECT_EQ(JAM_ERR_LOCK, b.add_error);
    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines));
    EXPECT_EQ(0, kill_jam_msg(h, nullptr));
    EXPECT_EQ(0u, update_jam_msg(h, rec, lines));
    const Status packed = jam_pack(cfg, "AREA", b.path);
    EXPECT_FALSE(packed.ok());
    EXPECT_EQ(JAM_ERR_LOCK, packed.code());
    EXPECT_EQ(before, b.file(".jhr") + b.file(".jdx") + b.file(".jdt"));
}

TEST(JamBase, DamagedFilesGiveErrorsNotCrashes) {
    struct Case {
        const char* name;
        std::size_t offset;  // in .jhr, relative to the first message header
        std::uint32_t value;
        int error;
    } cases[] = {
        {"signature", 0, 0x12345678, JAM_ERR_SIGNATURE},
        {"revision", 4, 0x00000002, JAM_ERR_REVISION},
        {"subfield length", 8, 0xffffffff, JAM_ERR_READ},
        {"text offset", 60, 0xfffffff0, JAM_ERR_READ},
        {"text length", 64, 0x7fffffff, JAM_ERR_READ},
    };
    for (const Case& c : cases) {
        Base b;
        b.add("All", "one");
        std::string jhr = b.file(".jhr");
        put_le32(reinterpret_cast<unsigned char*>(jhr.data() + 1024 + c.offset), c.value);
        spit(b.path + ".jhr", jhr);
        JamHandle h;
        ASSERT_TRUE(open_jam_base(b.path, h));
        TextLines lines;
        MsgRec rec;
        EXPECT_EQ(0, read_jam(h, rec, lines)) << c.name;
        EXPECT_EQ(c.error, h.error) << c.name;
        EXPECT_FALSE(jam_pack(cfg, "AREA", b.path).ok()) << c.name;
    }
    // An index record pointing past the header file.
    Base b;
    b.add("All", "one");
    std::string jdx = b.file(".jdx");
    put_le32(reinterpret_cast<unsigned char*>(jdx.data() + 4), 0x7ffffff0);
    spit(b.path + ".jdx", jdx);
    JamHandle h;
    ASSERT_TRUE(open_jam_base(b.path, h));
    TextLines lines;
    MsgRec rec;
    EXPECT_EQ(0, read_jam(h, rec, lines));
    EXPECT_EQ(JAM_ERR_SEEK, h.error);
    // A truncated header file.
    spit(b.path + ".jhr", "JAM");
    JamHandle t;
    EXPECT_FALSE(open_jam_base(b.path, t));
    EXPECT_EQ(JAM_ERR_READ, t.error);
}

TEST(JamPack, DropsKilledMessagesAndRenumbers) {
    Base b;
    for (const char* body : {"m1", "m2", "m3", "m4", "m5"}) b.add("All", body);
    // Lastread: user at message 4 (killed), highest read 5.
    std::string jlr(16, '\0');
    put_le32(reinterpret_cast<unsigned char*>(jlr.data() + 8), 4);
    put_le32(reinterpret_cast<unsigned char*>(jlr.data() + 12), 5);
    spit(b.path + ".jlr", jlr);
    {
        JamHandle h;
        ASSERT_TRUE(open_jam_base(b.path, h));
        TextLines lines;
        MsgRec rec;
        for (int n = 1; n <= 4; ++n) {
            ASSERT_EQ(1, read_jam(h, rec, lines));
            if (n == 2 || n == 4) {
                ASSERT_EQ(1, kill_jam_msg(h, nullptr));
            }
        }
    }
    ASSERT_TRUE(jam_pack(cfg, "area", b.path).ok());
    std::string jhr = b.file(".jhr");
    EXPECT_EQ(0u, rd32(jhr, 8));
    EXPECT_EQ(3u, rd32(jhr, 12));
    EXPECT_EQ(1u, rd32(jhr, 20));
    EXPECT_EQ(24u, b.file(".jdx").size());
    EXPECT_EQ("m1\rm3\rm5\r", b.file(".jdt"));
    std::string jlr_after = b.file(".jlr");
    EXPECT_EQ(2u, rd32(jlr_after, 8));   // old 4 is gone: the message before it, now 2
    EXPECT_EQ(3u, rd32(jlr_after, 12));  // old 5 is now 3

    JamHandle h;
    EXPECT_EQ((std::vector<std::string>{"m1\r", "m3\r", "m5\r"}), b.read_all(h));
    EXPECT_EQ(3u, h.hdr.msg_num);
    // A packed base takes new messages after the kept ones.
    EXPECT_EQ(4u, b.add("All", "m6"));
}

// A pack cut short while an index record moved leaves one message listed
// twice, both records naming the same stored message (header for header but
// for where the text lies): the next pack keeps one. Two messages that only
// read alike keep their own numbers and both stay.
TEST(JamPack, CopyLeftByAnInterruptedPackIsDropped) {
    Base b;
    for (const char* body : {"m1", "m2", "m2"}) b.add("All", body);
    std::string jhr = b.file(".jhr");
    std::string jdx = b.file(".jdx");
    std::string jdt = b.file(".jdt");
    // A copy of message 1 (header, subfields and text) behind everything,
    // and a fourth index record naming it.
    const std::uint32_t off = rd32(jdx, 4);
    const std::uint32_t next = rd32(jdx, 12);
    std::string copy = jhr.substr(off, next - off);
    put_le32(reinterpret_cast<unsigned char*>(copy.data() + 60),
             static_cast<std::uint32_t>(jdt.size()));
    jdt += jdt.substr(rd32(jhr, off + 60), rd32(jhr, off + 64));
    std::string rec(8, '\0');
    put_le32(reinterpret_cast<unsigned char*>(rec.data()), rd32(jdx, 0));
    put_le32(reinterpret_cast<unsigned char*>(rec.data() + 4),
             static_cast<std::uint32_t>(jhr.size()));
    spit(b.path + ".jhr", jhr + copy);
    spit(b.path + ".jdx", jdx + rec);
    spit(b.path + ".jdt", jdt);
    {
        JamHandle h;
        EXPECT_EQ((std::vector<std::string>{"m1\r", "m2\r", "m2\r", "m1\r"}), b.read_all(h));
    }
    ASSERT_TRUE(jam_pack(cfg, "area", b.path).ok());
    EXPECT_EQ(24u, b.file(".jdx").size());
    EXPECT_EQ("m1\rm2\rm2\r", b.file(".jdt"));
    JamHandle h;
    EXPECT_EQ((std::vector<std::string>{"m1\r", "m2\r", "m2\r"}), b.read_all(h));
    // Packed already: a second pack changes nothing.
    const std::string before = b.file(".jhr") + b.file(".jdx") + b.file(".jdt");
    ASSERT_TRUE(jam_pack(cfg, "area", b.path).ok());
    EXPECT_EQ(before, b.file(".jhr") + b.file(".jdx") + b.file(".jdt"));
}

TEST(JamPack, EmptyTextFileIsNothingToDo) {
    Base b;
    EXPECT_TRUE(jam_pack(cfg, "area", b.path).ok());
    EXPECT_EQ(HDRINFO_SIZE, b.file(".jhr").size());
}
