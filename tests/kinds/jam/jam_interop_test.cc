// JAM bases shared with other FidoNet programs on the same machine: a base
// that crashmail tossed into is read here, and a base created and written
// here is exported by crashmail and served by jamnntpd.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "config/config.h"
#include "kinds/jam/jam_base.h"
#include "support/bytes.h"
#include "support/jamnntpd.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using namespace qordep;
using qordep::test::rd32;
using qordep::test::slurp;
using qordep::test::spit;

namespace {

std::string crashmail_prefs(const test::TempDir& d) {
    std::string p = d.path();
    p.pop_back();  // the "/" comes with each name below
    return "SYSOP \"Test Sysop\"\nLOGFILE \"" + p + "/cm.log\"\nLOGLEVEL 6\n"
           "DUPEFILE \"" + p + "/dupes\" 200\nDUPEMODE IGNORE\n"
           "INBOUND \"" + p + "/in\"\nOUTBOUND \"" + p + "/out\"\nTEMPDIR \"" + p + "/tmp\"\n"
           "CREATEPKTDIR \"" + p + "/tmp\"\nPACKETDIR \"" + p + "/out\"\n"
           "STATSFILE \"" + p + "/stats\"\nIMPORTSEENBY\nAKA 2:5020/1.0\nDOMAIN \"FidoNet\"\n"
           "NODE 2:5020/2.0 \"\" \"\"\n"
           "NETMAIL \"NETMAIL\" 2:5020/1.0 JAM \"" + p + "/msg/netmail\"\n"
           "AREA \"BAD\" 2:5020/1.0 JAM \"" + p + "/msg/bad\"\n"
           "AREA \"TEST.ECHO\" 2:5020/1.0 JAM \"" + p + "/msg/testecho\"\nEXPORT 2:5020/2.0\n";
}

int run(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct CrashmailHome {
    test::TempDir dir;
    CrashmailHome() {
        for (const char* sub : {"in", "out", "tmp", "msg"})
            std::filesystem::create_directory(dir / sub);
        spit(dir / "cm.prefs", crashmail_prefs(dir));
    }
    std::string prefs() const { return dir / "cm.prefs"; }
};

std::string joined(const TextLines& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

// Adds an echomail to the base as a script would.
std::uint32_t add_echo(const std::string& base, const std::string& subject,
                       const std::string& body) {
    JamHandle h;
    if (!open_jam(base, h)) return 0;
    MsgRec rec;
    str_to_addr("2:5020/1", rec.orig);
    str_to_addr("2:5020/2", rec.dest);
    rec.from = "Qordep Writer";
    rec.to = "All";
    rec.subject = subject;
    rec.time = std::time(nullptr);
    rec.attr = 0x0100;  // local
    header_from_message(rec, h.hdr);
    h.hdr.attribute |= JAM_TYPEECHO;
    return add_jam_msg(h, rec, {"\001MSGID: 2:5020/1 " + subject + "\r", body + "\r",
                           "--- qordep\r", " * Origin: test (2:5020/1)\r",
                           "SEEN-BY: 5020/1\r", "\001PATH: 5020/1\r"});
}

class Peer : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_PEERS("crashmail", "crashwrite");
        cfg.settings.chat = false;
    }
};

}  // namespace

TEST_F(Peer, MessagesTossedByCrashmailReadBackWithHeadersAndKludges) {
    CrashmailHome cm;
    spit(cm.dir / "t.txt", "Line one\nLine two\n");
    ASSERT_EQ(0, run("crashwrite DIR " + (cm.dir / "in") +
                     " FROMNAME 'Jane Echo' FROMADDR 2:5020/2.0 TONAME All TOADDR 2:5020/1"
                     " SUBJECT 'Echo subj' AREA TEST.ECHO TEXT " + (cm.dir / "t.txt") +
                     " ORIGIN 'Test origin' PKTFROMADDR 2:5020/2 PKTTOADDR 2:5020/1"));
    ASSERT_EQ(0, run("crashmail SETTINGS " + cm.prefs() + " TOSS"));

    JamHandle h;
    ASSERT_TRUE(open_jam_base(cm.dir / "msg/testecho", h));
    TextLines lines;
    MsgRec rec;
    ASSERT_EQ(1, read_jam(h, rec, lines));
    EXPECT_EQ("Jane Echo", rec.from);
    EXPECT_EQ("All", rec.to);
    EXPECT_EQ("Echo subj", rec.subject);
    EXPECT_EQ(2, rec.orig.zone);
    EXPECT_EQ(5020, rec.orig.net);
    EXPECT_EQ(2, rec.orig.node);
    const std::string text = joined(lines);
    EXPECT_EQ(0u, text.find("\001MSGID: 2:5020/2")) << text;
    EXPECT_NE(std::string::npos, text.find("Line one\rLine two\r")) << text;
    EXPECT_NE(std::string::npos, text.find(" * Origin: Test origin (2:5020/2.0)\r")) << text;
    EXPECT_NE(std::string::npos, text.find("SEEN-BY: 5020/1 2\r")) << text;
    EXPECT_NE(std::string::npos, text.find("\001PATH: 5020/1")) << text;
    EXPECT_EQ(0, read_jam(h, rec, lines));
    EXPECT_EQ(JAM_ERR_END, h.error);
}

TEST_F(Peer, BaseCreatedHereTakesCrashmailToss) {
    CrashmailHome cm;
    const std::string base = cm.dir / "msg/testecho";
    ASSERT_TRUE(create_jam_base(base).ok());
    ASSERT_EQ(1u, add_echo(base, "From qordep", "Written by qordep"));

    // crashmail opens the base, tosses into it after our message ...
    spit(cm.dir / "t.txt", "Tossed\n");
    ASSERT_EQ(0, run("crashwrite DIR " + (cm.dir / "in") +
                     " FROMNAME 'Jane Echo' FROMADDR 2:5020/2.0 TONAME All TOADDR 2:5020/1"
                     " SUBJECT 'Tossed in' AREA TEST.ECHO TEXT " + (cm.dir / "t.txt") +
                     " PKTFROMADDR 2:5020/2 PKTTOADDR 2:5020/1"));
    ASSERT_EQ(0, run("crashmail SETTINGS " + cm.prefs() + " TOSS"));
    {
        JamHandle h;
        ASSERT_TRUE(open_jam_base(base, h));
        TextLines lines;
        MsgRec rec;
        ASSERT_EQ(1, read_jam(h, rec, lines));
        EXPECT_EQ("From qordep", rec.subject);
        ASSERT_EQ(1, read_jam(h, rec, lines));
        EXPECT_EQ("Tossed in", rec.subject);
        EXPECT_EQ(2u, h.hdr.msg_num);
    }
    // Reading back with crashmail (SCAN) is not possible on 64-bit Debian: its
    // jamlib reads index records as 16 bytes (two longs) and fails on every
    // standard base, its own included ("Failed to read message #1").
    std::string jhr = slurp(base + ".jhr");
    EXPECT_EQ(2u, rd32(jhr, 12));  // crashmail counted on from our header info
}

TEST(JamPeer, JamnntpdServesABaseWrittenHere) {
    NEED_PEERS("jamnntpd");
    cfg.settings.chat = false;
    test::TempDir dir;
    const std::string base = dir / "echo";
    ASSERT_TRUE(create_jam_base(base).ok());
    // jamnntpd steps through the index as if its records were 16 bytes long:
    // of four messages it serves the first and the third, as articles 1 and 2.
    ASSERT_EQ(1u, add_echo(base, "First subject", "First body"));
    ASSERT_EQ(2u, add_echo(base, "Second subject", "Second body"));
    ASSERT_EQ(3u, add_echo(base, "Third subject", "Third body"));
    ASSERT_EQ(4u, add_echo(base, "Fourth subject", "Fourth body"));
    qordep::test::Jamnntpd server(dir.path(), "TEST.ECHO", base);
    EXPECT_EQ(0u, server.connect().find("200"));
    std::string group = server.command("GROUP TEST.ECHO", false);
    EXPECT_EQ(0u, group.find("211 2 1 2 TEST.ECHO")) << group;
    std::string article = server.command("ARTICLE 1", true);
    EXPECT_EQ(0u, article.find("220")) << article;
    EXPECT_NE(std::string::npos, article.find("Subject: First subject")) << article;
    EXPECT_NE(std::string::npos, article.find("X-JAM-From: Qordep Writer <2:5020/1>")) << article;
    EXPECT_NE(std::string::npos, article.find("First body")) << article;
    article = server.command("ARTICLE 2", true);
    EXPECT_NE(std::string::npos, article.find("Third body")) << article;
    server.command("QUIT", false);
}
