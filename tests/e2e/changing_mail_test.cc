// Scripts that change mail with the real binary: readdressing, kill, move,
// copy and bounce, creating and changing mail with templates, text editing
// and CheckPath, over *.MSG areas.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

// The text of a stored message (after the 190-byte header, without the NUL).
string body_of(const string& file) {
    // 190 header bytes and at least one byte of text make 191; anything shorter has no text to
    // return.
    if (file.size() < 191) return string();
    string b = file.substr(190);
    // Only one closing NUL is taken off, so a second one would show up in a comparison.
    if (!b.empty() && b.back() == '\0') b.pop_back();
    return b;
}
string subject_of(const string& file) {
    // The field is 72 bytes from offset 72, which leaves 71 characters and a NUL. The file must be
    // at least 72 bytes long, or substr throws.
    string s = file.substr(72, 72);
    return s.substr(0, s.find('\0'));
}

// Netmail from 1:23/45.3 to 2:5020/1.
const string kNetText =
    "\x01INTL 2:5020/1 1:23/45\r\x01" "FMPT 3\r\x01MSGID: 1:23/45.3 12345678\r"
    "Hello there\r--- tear\r * Origin: test (1:23/45.3)\r";

// Each test starts with empty areas and the plain configuration. The usual course is netmail() to
// store a message, run_on_first() to change it, then a look at the stored file and the log.
class ChangingMail : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"net", "priv", "echo", "tpl", "files"}) sb.make_dir(d);
        config("");
    }
    // Writes the whole configuration anew, so a second call drops the extra lines of the first.
    // Only ECHO.TEST is marked as echomail, and that decides which kludges a copy keeps.
    void config(const string& extra) {
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\nTEMPLATEPATH tpl\n"
                                       "FIDOAREA net NETMAIL\nFIDOAREA priv PRIV\n"
                                       "FIDOAREA echo ECHO.TEST echomail\n" + extra));
    }
    // The default attribute 0x0101 is PRIVATE (0x0001) plus LOCAL (0x0100). The header's origin
    // has point 3, in step with the FMPT line of kNetText; a test that passes its own text has to
    // look after that itself.
    void netmail(const string& name, const string& text = kNetText, unsigned attr = 0x0101,
                 const string& subject = "Test subj") {
        sb.write_file(name, msg_file("John Smith", "Sysop", subject, {2, 5020, 1, 0},
                                     {1, 23, 45, 3}, attr, text));
    }
    // Runs sub x with `body` after Scan of NETMAIL and the first ReadMsg.
    RunResult run_on_first(const string& body) {
        // The body is pasted into Perl as it stands and starts with the first message of NETMAIL
        // as the current one. The changes it makes are read back from the file once the run is
        // over.
        sb.write_script("x.pl", "sub x { Scan('NETMAIL'); ReadMsg();\n" + body + "\n}\n1;\n");
        sb.write_file("qordep.log", "");
        return sb.run({"x"});
    }
    string dump() const { return "log:\n" + sb.log(); }
    Sandbox sb;
};

// ---- readdressing ----

TEST_F(ChangingMail, ChangeToRewritesIntlAndPointKludges) {
    struct Case {
        const char* spec;
        const char* intl;
        const char* topt;  // "" for none
    } cases[] = {
        {"@ADDRESS 1:23/46", "\x01INTL 1:23/46 1:23/45\r", ""},
        {"@ADDRESS 1:23/46.9", "\x01INTL 1:23/46 1:23/45\r", "\x01TOPT 9\r"},
        {"@READDRESSLIST 2:*/*.* 3:4/5.6", "\x01INTL 3:4/5 1:23/45\r", "\x01TOPT 6\r"},
        {"!@READDRESSLIST 2:*/*.* 3:4/5.6", "\x01INTL 2:5020/1 1:23/45\r", ""},
        {"rl", "\x01INTL 7:7/7 1:23/45\r", ""},
    };
    // The destination 2:5020/1 fits the second and the third line. The expected 7:7/7 shows that
    // the first line that fits wins.
    config("DATA READDRESSLIST rl\n1:*/* 1:1/1\n2:5020/1 7:7/7\n2:*/* 8:8/8\n#END#\n");
    for (const Case& c : cases) {
        // Written again for each case, because the case before has changed it.
        netmail("net/1.msg");
        RunResult r = run_on_first(string("ChangeTo('") + c.spec + "');");
        ASSERT_EQ(r.exit_code, 0) << c.spec << r.err << dump();
        const string b = body_of(sb.read_file("net/1.msg"));
        // Position 0: the INTL line has to be the first line of the text. Its second address, the
        // origin, is the same in every case.
        EXPECT_EQ(b.find(c.intl), 0u) << c.spec << "\n" << b;
        EXPECT_EQ(b.find("\x01TOPT") != string::npos, *c.topt != 0) << c.spec << "\n" << b;
        // A new TOPT line stands right after the INTL line.
        if (*c.topt) {
            EXPECT_NE(b.find(string(c.intl) + c.topt + "\x01" "FMPT 3\r"), string::npos) << b;
        }
        // FMPT holds the sender's point, which a new destination does not touch.
        EXPECT_NE(b.find("\x01" "FMPT 3\r"), string::npos) << b;
    }
}

TEST_F(ChangingMail, ChangeFromKeepsPointWithTildeAndRewritesOriginLine) {
    netmail("net/1.msg");
    // The address has no point of its own; the "~" takes over point 3 from the old sender, in the
    // FMPT line and in the origin line alike.
    RunResult r = run_on_first("ChangeFrom('~@ADDRESS 1:23/99');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string b = body_of(sb.read_file("net/1.msg"));
    EXPECT_EQ(b.find("\x01INTL 2:5020/1 1:23/99\r\x01" "FMPT 3\r"), 0u) << b;
    EXPECT_NE(b.find(" * Origin: test (1:23/99.3)\r"), string::npos) << b;

    // Without "~" the point goes, and the FMPT line with it.
    netmail("net/1.msg");
    // The message was stored anew, so this starts from 1:23/45.3 again and not from the result
    // above.
    r = run_on_first("ChangeFrom('@ADDRESS 1:23/99');");
    const string b2 = body_of(sb.read_file("net/1.msg"));
    EXPECT_EQ(b2.find("\x01" "FMPT"), string::npos) << b2;
    EXPECT_NE(b2.find(" * Origin: test (1:23/99)\r"), string::npos) << b2;
}

TEST_F(ChangingMail, LongOriginLineNeverOverflowsItsNode) {
    // 11 characters of " * Origin: ", 230 of text and 9 of address with its CR make 250, which
    // fits. The new address needs 27 in place of 9, making 268, so 13 characters have to go to
    // stay within 255.
    const string origin = " * Origin: " + string(230, 'o') + " (1:2/3)\r";
    netmail("net/1.msg", "\x01INTL 2:5020/1 1:23/45\rHi\r" + origin);
    RunResult r = run_on_first("ChangeFrom('@ADDRESS 12345:12345/12345.12345');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string b = body_of(sb.read_file("net/1.msg"));
    const std::size_t at = b.find(" * Origin: ");
    ASSERT_NE(at, string::npos);
    // The +1 takes the CR into the line, so the 255 below includes it.
    const string line = b.substr(at, b.find('\r', at) - at + 1);
    EXPECT_EQ(line.size(), 255u) << line;
    // The address survives whole; the cut falls on the text before it.
    EXPECT_EQ(line.substr(line.size() - 27), " (12345:12345/12345.12345)\r");
}

TEST_F(ChangingMail, ReaddressErrorsAreFatal) {
    // A data type is recognised in any case: "readdresslist" gets as far as a complaint about its
    // missing second address, while NODE is turned down as a type.
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"ChangeTo('@@ADDRESS 1:2/3')", "PERL: perl_ChangeTo syntax: `@@ADDRESS 1:2/3'"},
        {"ChangeTo('@')", "PERL: perl_ChangeTo empty data argument: `@'"},
        {"ChangeFrom('@ADDRESS x:y')",
         "PERL: perl_ChangeFrom() incorrect address: `x:y' in `@ADDRESS x:y'"},
        {"ChangeFrom('@NODE 1:2/3')", "PERL: perl_ChangeFrom() incorrect data type: `NODE' in `@NODE 1:2/3'"},
        {"ChangeTo('@readdresslist 1:2/3')", "PERL: perl_ChangeTo readdress syntax error: `readdresslist'"},
        {"ChangeTo('noblock')", "PERL: perl_ChangeTo data block not defined: `noblock' "},
        {"ChangeTo('a', 'b')", "PERL: perl_ChangeTo argument count (need 1, exist 2)"},
    };
    for (const Case& c : cases) {
        netmail("net/1.msg");
        // The Log call behind the failing one shows whether the script was really stopped there.
        RunResult r = run_on_first(string(c.call) + "; Log(1, 'went on');");
        EXPECT_EQ(r.exit_code, 1) << c.call;
        const vector<string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, c.message), 1) << c.call << "\n" << dump();
        EXPECT_EQ(count_equal(log, "went on"), 0) << c.call;
        // The line ends in a space, and the comparison is exact.
        EXPECT_EQ(count_equal(log, "program aborted "), 1) << c.call << "\n" << dump();
    }
}

// ---- kill, move, copy, bounce, attributes ----

TEST_F(ChangingMail, MoveWritesTheCopyThenKillsTheOriginal) {
    netmail("net/1.msg");
    // The second message shows that only the current one is moved.
    netmail("net/2.msg");
    // Move is given 'priv' for the area PRIV, so area names are found in any case. The option
    // changes the subject of the copy only.
    RunResult r = run_on_first("my $p = Move('priv', '-s @Moved'); Log(1, \"path [$p]\");"
                               " Log(1, 'after: ' . GetSubject());");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_FALSE(sb.exists("net/1.msg"));
    EXPECT_TRUE(sb.exists("net/2.msg"));
    const string copy = sb.read_file("priv/1.msg");
    EXPECT_EQ(subject_of(copy), "Moved");
    // The old text opens the copy unchanged; lines added by the move may only follow it.
    EXPECT_EQ(body_of(copy).find(kNetText), 0u) << body_of(copy);
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "path [" + sb.path("priv/1.msg") + "]"), 1) << dump();
    EXPECT_EQ(count_equal(log, "   1 created in PRIV"), 1) << dump();
    EXPECT_EQ(count_equal(log, "   Moved to area priv"), 1) << dump();
    // After a move there is no current message. GetSubject logs that and the script goes on.
    EXPECT_EQ(count_equal(log, "getSubj: no active message in memory"), 1) << dump();
    EXPECT_EQ(count_containing(log, "Written : 1"), 1) << dump();
}

TEST_F(ChangingMail, FailedMoveLeavesTheOriginalAndReturnsNoPath) {
    netmail("net/1.msg");
    // The target directory is gone when the message is moved: nothing can
    // be written there.
    const string dir = sb.path("priv");
    // The directory is empty, so rmdir works, and a plain file takes its name. From then on no
    // message can be created below that path, not even by making the directory again.
    RunResult r = run_on_first("rmdir('" + dir + "') or die; open(F, '>', '" + dir +
                               "') or die; close(F);"
                               " my $p = Move('PRIV'); Log(1, \"path [$p]\");");
    // A write of mail failed: the run says so.
    ASSERT_EQ(r.exit_code, 2) << r.err << dump();
    // The original may go only once its copy is stored; with the order turned round, a failed
    // write would lose the mail.
    EXPECT_TRUE(sb.exists("net/1.msg"));
    EXPECT_EQ(body_of(sb.read_file("net/1.msg")).find(kNetText), 0u);
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "perl_Move() move failed"), 1) << dump();
    // The empty result is how a script can tell a failed Move from a good one.
    EXPECT_EQ(count_equal(log, "path []"), 1) << dump();
}

TEST_F(ChangingMail, CopyIntoEchomailStripsNetmailKludgesAndKeepsTheOriginal) {
    // One kludge of each kind that belongs to netmail (INTL, FMPT, FLAGS, Via, Recv), and a MSGID,
    // which has to survive.
    netmail("net/1.msg",
            "\x01INTL 2:5020/1 1:23/45\r\x01" "FMPT 3\r\x01" "FLAGS DIR XYZ\r\x01MSGID: 1:23/45.3 1\r"
            "Hello\r\x01Via 1:23/45 @20240101 x\r\x01Recv 1:2/3\r");
    RunResult r = run_on_first("CopyArea('ECHO.TEST', '-o @My origin', '-r @my tear');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string copy = body_of(sb.read_file("echo/1.msg"));
    // The FLAGS word of echomail is 0: its line goes whole.
    EXPECT_EQ(copy, "\x01MSGID: 1:23/45.3 1\rHello\r--- my tear\r"
                    " * Origin: My origin (1:23/45.3)\r") << copy;
    EXPECT_TRUE(sb.exists("net/1.msg"));
    EXPECT_EQ(count_equal(sb.log_lines(), "   Copied to area ECHO.TEST"), 1) << dump();
}

TEST_F(ChangingMail, KillForgetsTheMessageAndUnknownAreasAreFatal) {
    netmail("net/1.msg");
    // Like Move, Kill leaves no current message: GetTo logs a line but does not end the script.
    RunResult r = run_on_first("Kill(); Log(1, 'to: ' . GetTo());");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_FALSE(sb.exists("net/1.msg"));
    EXPECT_EQ(count_equal(sb.log_lines(), "   Killed"), 1) << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "getTo: no active message in memory"), 1) << dump();

    netmail("net/1.msg");
    // An unknown area does end the run, and the message must still be there afterwards.
    r = run_on_first("Move('nowhere');");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(count_equal(sb.log_lines(), "PERL: perl_Move() unknown area `NOWHERE'"), 1) << dump();
    EXPECT_TRUE(sb.exists("net/1.msg"));
}

TEST_F(ChangingMail, BounceTurnsTheMessageIntoAReplyInPlace) {
    netmail("net/1.msg");
    RunResult r = run_on_first("Bounce('-s @Returned', '-l @Unknown user');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string f = sb.read_file("net/1.msg");
    // The sender is now the program itself, and the old sender has become the addressee.
    EXPECT_EQ(f.substr(0, 24), "qordep 1.02/lnx 13-11-01");
    // The eleventh character is the NUL, so the name must end right after "John Smith".
    EXPECT_EQ(f.substr(36, 11), string("John Smith\0", 11));
    EXPECT_EQ(subject_of(f), "Returned");
    const string b = body_of(f);
    // The addresses have changed places. The old FMPT 3 has become TOPT 3, and the MSGID is a new
    // one with our address.
    EXPECT_EQ(b.find("\x01INTL 1:23/45 2:5020/1\r\x01TOPT 3\r\x01MSGID: 2:5020/1@fidonet "), 0u) << b;
    // The old tear and origin lines are altered so that they cannot pass for those of the reply,
    // and the ^A of a kludge becomes a visible "@".
    EXPECT_NE(b.find("\rUnknown user\rHello there\r-+- tear\r + Origin: test (1:23/45.3)\r"
                     "@Via 2:5020/1@fidonet "), string::npos) << b;
    EXPECT_EQ(count_equal(sb.log_lines(), "   Bounced"), 1) << dump();
}

TEST_F(ChangingMail, SetAttributeSetsClearsAndDrops) {
    netmail("net/1.msg");
    // From 0x0101, CRASH adds 0x0002 and !PRIVATE takes away 0x0001, which gives 0x0102. DIR has
    // no bit in that word and goes into a FLAGS line.
    RunResult r = run_on_first("SetAttribute('@attr CRASH !PRIVATE DIR'); Log(1, GetAttribute());");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string f = sb.read_file("net/1.msg");
    // The attribute word is stored with its low byte first, at 186 and 187.
    EXPECT_EQ(static_cast<unsigned char>(f[186]) | (static_cast<unsigned char>(f[187]) << 8),
              0x0102u);
    EXPECT_NE(body_of(f).find("\x01" "FLAGS DIR\r"), string::npos) << body_of(f);
    EXPECT_EQ(count_containing(sb.log_lines(), "   Changed Attributes : CRASH LOCAL DIR"), 1) << dump();

    // Dropping the change: the Via line that reading added is not written.
    netmail("net/1.msg");
    const string before = sb.read_file("net/1.msg");
    r = run_on_first("SetAttribute('@ !Changed');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    // The same byte for byte: nothing at all was written back.
    EXPECT_EQ(sb.read_file("net/1.msg"), before);

    // A "!" before the name of a block applies its words the other way round; the log line tells
    // that this path was taken.
    config("DATA ATTRIBUTE flip\nPRIVATE !CRASH\n#END#\n");
    r = run_on_first("SetAttribute('!flip');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "SetAttribute: set inversed block `flip'"), 1) << dump();
    r = run_on_first("SetAttribute('nosuch');");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(count_equal(sb.log_lines(), "PERL: \aperl_SetAttribute() `block undefined : nosuch'"), 1)
        << dump();
    r = run_on_first("SetAttribute('@attribute BOGUS');");
    EXPECT_EQ(count_equal(sb.log_lines(), "PERL: SetAttribute error: incorrect `BOGUS'"), 1) << dump();
    // A clearing word names the attribute without its "!".
    r = run_on_first("SetAttribute('@attribute LOCAL !PVT');");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(count_equal(sb.log_lines(), "PERL: SetAttribute error: incorrect `PVT'"), 1) << dump();
}

// ---- creating and changing mail, templates ----

TEST_F(ChangingMail, CreateMailFromATemplateWithAnArray) {
    // The line ends are mixed on purpose: CR LF, LF and none at all. In the message each of them
    // has to become a single CR. %items.% stands for the Perl array, one element to a line.
    sb.write_file("tpl/HELLO.TPL", "Dear %%TONAME%%,\r\nList: %items.%\nBye");
    netmail("net/1.msg");
    // @items is set without "my": a lexical variable would not be in Perl's symbol table.
    sb.write_script("x.pl",
                    "sub x { @items = ('a', 'b', 'c'); Scan('NETMAIL'); ReadMsg();"
                    " my $p = CreateMail('PRIV', '@2:5020/7.3 Joe User', '-h hello', '-s @Hi');"
                    " Log(1, \"path [$p]\"); }\n1;\n");
    RunResult r = sb.run({"x"});
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string f = sb.read_file("priv/1.msg");
    // Without an option for the sender, the program's own name is used.
    EXPECT_EQ(f.substr(0, 7), string("qordep\0", 7));
    EXPECT_EQ(f.substr(36, 9), string("Joe User\0", 9));
    EXPECT_EQ(subject_of(f), "Hi");
    EXPECT_EQ(static_cast<unsigned char>(f[186]), 0x01);  // PRIVATE
    EXPECT_EQ(static_cast<unsigned char>(f[187]), 0x01);  // LOCAL
    const string b = body_of(f);
    // The point of 2:5020/7.3 goes into TOPT. There is no FMPT, because our own address has no
    // point.
    EXPECT_EQ(b.find("\x01INTL 2:5020/7 2:5020/1\r\x01TOPT 3\r\x01MSGID: 2:5020/1@fidonet "), 0u) << b;
    // The template is read while the arguments are parsed: TONAME is the
    // current message's.
    EXPECT_NE(b.find("\rDear Sysop,\rList: a\rb\rc\rBye\r\x01Via 2:5020/1@fidonet @"),
              string::npos) << b;
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "change_text: searching tpl: `" + sb.path("tpl/hello.tpl") + "'"), 1);
    // Found by its name in any case on the first try.
    EXPECT_EQ(count_equal(log, "change_text: template file not found: `hello'"), 0) << dump();
    EXPECT_EQ(count_equal(log, "   Mail created in area PRIV"), 1) << dump();
    EXPECT_EQ(count_equal(log, "path [" + sb.path("priv/1.msg") + "]"), 1) << dump();
}

TEST_F(ChangingMail, CreateMailErrorsAreFatal) {
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"CreateMail('PRIV', '@Joe')", "PERL: perl_CreateMail() To addr not defined: `-t @Joe'"},
        {"CreateMail('NOAREA', '@1:2/3')", "PERL: perl_CreateMail() unknown area `NOAREA'"},
        {"CreateMail('PRIV', '@1:2/3', '-h missing')",
         "PERL: read_tpl: can`t open template file: `missing'"},
        {"CreateMail('PRIV')", "PERL: perl_CreateMail() argument count (need 2 or more, exist 1)"},
    };
    for (const Case& c : cases) {
        // There is no Scan here: CreateMail needs no current message, so these errors come from
        // its arguments alone.
        sb.write_script("x.pl", string("sub x { ") + c.call + "; Log(1, 'went on'); }\n1;\n");
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"x"});
        EXPECT_EQ(r.exit_code, 1) << c.call;
        EXPECT_EQ(count_equal(sb.log_lines(), c.message), 1) << c.call << "\n" << dump();
        EXPECT_EQ(count_equal(sb.log_lines(), "went on"), 0);
    }
    // The arguments are checked before anything is stored, so no half-made message is left behind.
    EXPECT_TRUE(sb.list_dir("priv").empty());
}

TEST_F(ChangingMail, ChangeMailRemakesTheMessageInPlace) {
    netmail("net/1.msg");
    // The "-t" option takes an address and a name together; the INTL line has to follow the
    // address.
    RunResult r = run_on_first("ChangeMail('-s @New subject', '-t @1:23/46 Other');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    // The result is read from the same file name: the message is replaced and not added to the
    // area.
    const string f = sb.read_file("net/1.msg");
    EXPECT_EQ(subject_of(f), "New subject");
    EXPECT_EQ(f.substr(36, 6), string("Other\0", 6));
    EXPECT_EQ(body_of(f).find("\x01INTL 1:23/46 1:23/45\r"), 0u) << body_of(f);
    EXPECT_EQ(count_containing(sb.log_lines(), "Written : 2"), 1) << dump();
}

// ---- text editing ----

TEST_F(ChangingMail, EditingFunctionsChangeTheText) {
    const char* const plain = "\x01INTL 2:5020/1 1:23/45\rone\rtwo\rHELLO three\r--- t\r";
    // SEEN-BY lines carry no ^A: KillKludge's names never reach them.
    const char* const seen =
        "\x01INTL 2:5020/1 1:23/45\rone\rseen-by: quoted\r--- t\rSEEN-BY: 5020/1 2\r"
        "SEEN-BY: 5020/3\r\x01PATH: 5020/1\r";
    // Lines are counted without the kludges. AddLine puts the new text before the given line, and
    // -1 puts it at the end. "~" finds the words anywhere in a line and in any case, while plain
    // "@hello three" misses "HELLO three". "+" goes on after the first match: each "e" is doubled,
    // so "three" becomes "threeee".
    struct Case {
        const char* calls;
        const char* body;  // expected text after the header
        // The default lets most rows leave the field out.
        const char* text = nullptr;  // the message's text, when not `plain`
    } cases[] = {
        {"DeleteLine(1);", "\x01INTL 2:5020/1 1:23/45\rtwo\rHELLO three\r--- t\r"},
        {"DeleteLine('@~hello');", "\x01INTL 2:5020/1 1:23/45\rone\rtwo\r--- t\r"},
        {"DeleteLine('@hello three');", "\x01INTL 2:5020/1 1:23/45\rone\rtwo\rHELLO three\r--- t\r"},
        {"AddLine('new', 2);", "\x01INTL 2:5020/1 1:23/45\rone\rnew\rtwo\rHELLO three\r--- t\r"},
        {"AddLine('end', -1);", "\x01INTL 2:5020/1 1:23/45\rone\rtwo\rHELLO three\r--- t\rend\r"},
        {"SubstText('two', 'TWO');", "\x01INTL 2:5020/1 1:23/45\rone\rTWO\rHELLO three\r--- t\r"},
        {"SubstText('+~e', 'ee');", "\x01INTL 2:5020/1 1:23/45\ronee\rtwo\rHeeLLO threeee\r--- t\r"},
        {"KillKludge();", "one\rtwo\rHELLO three\r--- t\r"},
        {"ZapText();", "\x01INTL 2:5020/1 1:23/45\r"},
        {"InvalideTearOrig(); SetAttribute('@ Changed');",
         "\x01INTL 2:5020/1 1:23/45\rone\rtwo\rHELLO three\r-+- t\r"},
        {"KillKludge('@x SEEN-BY:'); KillKludge('~@x SEEN-BY');", seen, seen},
        {"KillKludge('!@x INTL');",
         "\x01INTL 2:5020/1 1:23/45\rone\rseen-by: quoted\r--- t\r", seen},
        {"KillKludge();", "one\rseen-by: quoted\r--- t\r", seen},
        {"DeleteLine('@+~SEEN-BY:');", "\x01INTL 2:5020/1 1:23/45\rone\r--- t\r\x01PATH: 5020/1\r",
         seen},
    };
    for (const Case& c : cases) {
        netmail("net/1.msg", c.text ? c.text : plain);
        RunResult r = run_on_first(c.calls);
        ASSERT_EQ(r.exit_code, 0) << c.calls << r.err << dump();
        string b = body_of(sb.read_file("net/1.msg"));
        // Reading adds a Via line at the end, and it holds the time of the run, so the comparison
        // stops before it. If there is none, the whole text is compared.
        b = b.substr(0, b.find("\x01Via "));
        EXPECT_EQ(b, c.body) << c.calls;
    }
}

TEST_F(ChangingMail, SubstTextKeepsLineEndsAndSplitsLongResults) {
    // The result is 200 + 100 = 300 characters, more than the 255 of the origin line test, and
    // must still come out as one line with its CR LF. Without a "+" only the first "x" is
    // replaced, so "next" keeps its own.
    netmail("net/1.msg", "\x01INTL 2:5020/1 1:23/45\r" + string(200, 'a') + "x\r\nnext\r");
    RunResult r = run_on_first("SubstText('~x', '" + string(100, 'y') + "');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string b = body_of(sb.read_file("net/1.msg"));
    EXPECT_NE(b.find(string(200, 'a') + string(100, 'y') + "\r\nnext\r"), string::npos) << b;
}

TEST_F(ChangingMail, AddHeaderAddIntlAndSetMessageTime) {
    sb.write_file("tpl/head.tpl", "Forwarded by %%SYSOP%%\n");
    config("DATA MACRO m\nSYSOP The Sysop\n#END#\n");
    netmail("net/1.msg", "Body\r");
    // The header text is added before INTL, yet INTL must end up above it. A template missing for
    // AddHeader is only logged, whereas CreateMail's -h makes it fatal.
    RunResult r = run_on_first("AddHeader('head'); AddIntl(); AddHeader('nothere');"
                               " SetMessageTime('keep');");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const string f = sb.read_file("net/1.msg");
    // Without kludges the origin's zone is our own.
    EXPECT_EQ(body_of(f).find("\x01INTL 2:5020/1 2:23/45\rForwarded by The Sysop\rBody\r"), 0u)
        << body_of(f);
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "   INTL added"), 1) << dump();
    EXPECT_EQ(count_equal(log, "template file not found: `nothere.tpl'"), 1) << dump();
    EXPECT_EQ(count_equal(log, "   SetMessageTime: 01 Jan 24  12:00:00"), 1) << dump();
}

TEST_F(ChangingMail, EditingErrorsAreFatal) {
    // A line number is refused when it is not a number and also when it is too long, as the six
    // digits of 123456 are. The \a in the first message is a bell character that really stands in
    // the log.
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"AddLine('x', 'y')", "PERL: \aAddLine incorrect lineNo: `y'"},
        {"DeleteLine('-n x')", "PERL: perl_DeleteLine() syntax : `-n x'"},
        {"DeleteLine('-n 123456')", "PERL: perl_DeleteLine() syntax : `-n 123456'"},
        {"DeleteLine('@~')", "PERL: perl_DeleteLine() string to kill empty: `@~'"},
        {"KillKludge('!!@x MSGID:')", "PERL: perl_KillKludge() syntax: `!!@x MSGID:'"},
        {"KillKludge('nokl')", "PERL: perl_KillKludge() kill_kludge error:  no such <Data Kludge> : `nokl'"},
        {"SubstText('noblock')", "PERL: perl_SubstText select, no such <Data TextString> : `noblock'"},
        {"SubstText()", "PERL: perl_SubstText argument count (need 1 or 2, exist 0)"},
    };
    for (const Case& c : cases) {
        netmail("net/1.msg");
        RunResult r = run_on_first(string(c.call) + "; Log(1, 'went on');");
        EXPECT_EQ(r.exit_code, 1) << c.call;
        EXPECT_EQ(count_equal(sb.log_lines(), c.message), 1) << c.call << "\n" << dump();
        EXPECT_EQ(count_equal(sb.log_lines(), "went on"), 0) << c.call;
    }
}

// ---- CheckPath ----

TEST_F(ChangingMail, CheckPathCompletesNamesAndWritesExtraMails) {
    sb.write_file("files/a.zip", "a");
    // 20 characters with its extension, so that completed names soon fill a subject.
    const string long_name = string(16, 'b') + ".zip";
    sb.write_file("files/" + long_name, "b");
    const string dir = sb.path("files/");
    // 0x0111 is the usual 0x0101 with the file attach bit 0x0010, without which CheckPath does
    // nothing. The names come with a DOS path in capitals, with a directory, and with no file to
    // match.
    netmail("net/1.msg", kNetText, 0x0111, "C:\\OUT\\A.ZIP x/" + long_name + " none.zip");
    // A search directory that does not exist is no error.
    RunResult r =
        run_on_first("my $ok = CheckPath('@path " + dir + " /nonexistent'); Log(1, \"ok $ok\");");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    const vector<string> log = sb.log_lines();
    // Two names were found and completed, but one was not, and the result is 0.
    EXPECT_EQ(count_equal(log, "ok 0"), 1) << dump();
    EXPECT_EQ(count_equal(log, "   CheckPath: subject changed"), 1) << dump();

    // The completed names, 71 characters at most per subject, in order;
    // the name found in no directory is cut to its file part.
    vector<string> want;
    string cur;
    // Works out the expected subjects by the same rule, since the length of the sandbox path
    // varies. With a directory of 30 characters the words are 35, 50 and 8 long: 35 + 1 + 50 = 86
    // is too much and starts a second subject, and 50 + 1 + 8 = 59 fits into it.
    for (const string& word : {dir + "a.zip", dir + long_name, string("none.zip")}) {
        // A single word of more than 71 characters could not be stored in any subject, so the
        // expectation would mean nothing.
        ASSERT_LE(word.size(), 71u) << "temporary directory too deep for this test";
        if (!cur.empty() && cur.size() + 1 + word.size() > 71) {
            want.push_back(cur);
            cur = word;
        } else {
            cur += (cur.empty() ? "" : " ") + word;
        }
    }
    // The subject still being filled when the words run out.
    want.push_back(cur);
    vector<string> got;
    // The original keeps number 1 and the extra mails follow it, so file order is also word order.
    for (std::size_t i = 1; i <= want.size(); ++i)
        got.push_back(subject_of(sb.read_file("net/" + std::to_string(i) + ".msg")));
    EXPECT_EQ(got, want);
    // With a short sandbox path everything may fit into one subject, and then no extra mail is
    // expected.
    EXPECT_EQ(count_equal(log, "   Extra mail created by CheckPath in area NETMAIL"),
              int(want.size()) - 1) << dump();
    // Each extra mail is a file attach of its own with our Via line.
    if (want.size() > 1) {
        const string extra = sb.read_file("net/2.msg");
        // 0x10 in the low byte is the file attach bit.
        EXPECT_EQ(static_cast<unsigned char>(extra[186]) & 0x10, 0x10);
        EXPECT_NE(body_of(extra).find("\x01Via 2:5020/1@fidonet @"), string::npos);
    }
}

TEST_F(ChangingMail, CheckPathLeavesOtherMailAlone) {
    netmail("net/1.msg");
    // The default attribute of netmail() lacks the file attach bit, so the call returns 0 and
    // leaves a line in the log.
    RunResult r = run_on_first("Log(1, 'r ' . CheckPath('@path /'));");
    ASSERT_EQ(r.exit_code, 0) << r.err << dump();
    EXPECT_EQ(count_equal(sb.log_lines(), "perl_CheckPath() msg is not a fileattach, ignored"), 1);
    EXPECT_EQ(count_equal(sb.log_lines(), "r 0"), 1);
}

// Another program may pack a base into new files and rename them over the
// old names while the run keeps the base open between adds. The next add
// must reach the new files: written into the old ones, it would be lost.
TEST(AddsBetweenReplacements, AnAddAfterTheBaseWasReplacedLandsInTheNewFiles) {
    struct Case {
        const char* keyword;
        const char* exts;  // Perl list of the base's files
    } cases[] = {
        {"SQUISHAREA", "'.sqd', '.sqi'"},
        {"JAMAREA", "'.jhr', '.jdt', '.jdx'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // A new sandbox for each kind of base, so both start without any files.
        Sandbox sb;
        sb.make_dir("b");
        const std::string base = sb.home() + "b/area";
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n" +
                                       std::string(c.keyword) + " " + base + " T\n"));
        // The first CreateMail leaves the base open. Then each file is copied to a new one that is
        // renamed over it: the contents are the same, but the names now lead to other files than
        // the open ones. Scan reads by name and so shows where the second message went.
        sb.write_script(
            "t.pl",
            "sub t { my $one = CreateMail('T', '@2:5020/7 Joe User', '-s @One');\n"
            "  for my $ext (" + std::string(c.exts) + ") {\n"
            "    my $f = '" + base + "' . $ext; local $/; open(my $in, '<', $f) or die;\n"
            "    binmode $in; my $data = <$in>; close $in;\n"
            "    open(my $out, '>', \"$f.new\") or die; binmode $out; print $out $data;\n"
            "    close $out or die; rename(\"$f.new\", $f) or die; }\n"
            "  my $two = CreateMail('T', '@2:5020/7 Joe User', '-s @Two');\n"
            "  Log(0, \"added [$one] [$two]\");\n"
            "  Scan('T'); my @subjects; while (ReadMsg()) { push @subjects, GetSubject(); }\n"
            "  Log(0, 'read ' . join(',', @subjects)); }\n");
        RunResult r = sb.run({"t"});
        ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
        const std::vector<std::string> lines = sb.log_lines();
        // For these bases CreateMail returns the configured base path and not the path of a single
        // message.
        EXPECT_EQ(count_equal(lines, "added [" + base + "] [" + base + "]"), 1) << sb.log();
        // "One" came over with the copied files, and "Two" is there only if the second add opened
        // the new ones.
        EXPECT_EQ(count_equal(lines, "read One,Two"), 1) << sb.log();
    }
}

// Between two Moves into a base kept open, another program puts other files
// under the base's names: it renames the files aside and writes new ones
// (a packer that keeps a backup), renames the whole area directory aside and
// makes a new one (an archiving script), removes and creates the files, or
// rewrites them in place. Every message moved must be in the base that the
// configured names lead to; written into the files aside, it would be lost.
// When the names lead nowhere (renamed aside, no new base yet) the Moves
// fail and their sources stay.
TEST(AddsBetweenReplacements, MovesFollowTheNamesWhenTheBaseWasRenamedAside) {
    // This time JAM's .jlr file is in the list as well, so that the other program replaces the
    // complete base.
    struct Kind {
        const char* keyword;
        const char* exts;         // Perl list of the base's files
        const char* open_failed;  // logged when the names lead nowhere
    } kinds[] = {
        {"SQUISHAREA", "'.sqd', '.sqi'", "open_sqbases: error opening *.sqd file"},
        {"JAMAREA", "'.jhr', '.jdt', '.jdx', '.jlr'", "openJAM: error opening *.jhr file"},
    };
    // In the first four modes the names lead to a usable base again; in the last they lead to
    // nothing.
    const char* modes[] = {"aside_copy", "dir_aside", "rm_create", "in_place", "nowhere"};
    for (const Kind& k : kinds) {
        for (const std::string mode : modes) {
            SCOPED_TRACE(std::string(k.keyword) + " " + mode);
            Sandbox sb;
            sb.make_dir("b");
            sb.make_dir("net");
            const std::string dir = sb.home() + "b";
            const std::string base = dir + "/area";
            sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                           "FIDOAREA net NET\n" +
                                           std::string(k.keyword) + " " + base + " T\n"));
            // Three messages: one moved before the change, one right after it and one later. The
            // backslash keeps Perl from taking "@" as the start of an array name.
            sb.write_script(
                "mk.pl", "sub mk { CreateMail('NET', '@2:5020/7 Joe User', \"-s \\@$_\")"
                         " for qw(One Two Three); }\n");
            RunResult r = sb.run({"mk"});
            ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
            // other_program runs once, when the second message has been read and not yet moved. By
            // then the first Move has opened the base, so the change falls between two adds.
            sb.write_script(
                "t.pl",
                "sub slurp { my $f = shift; local $/; open(my $in, '<', $f) or die \"$f: $!\";\n"
                    "  binmode $in; my $d = <$in>; close $in; return $d; }\n"
                    "sub spew { my ($f, $d) = @_; open(my $out, '>', $f) or die \"$f: $!\";\n"
                    "  binmode $out; print $out $d; close $out or die; }\n"
                    "sub other_program { my ($mode, $dir, $base, @exts) = @_;\n"
                    "  if ($mode eq 'dir_aside') {\n"
                    "    rename($dir, \"$dir.old\") or die; mkdir($dir) or die;\n"
                    "    spew(\"$base$_\", slurp(\"$dir.old/area$_\")) for @exts; return; }\n"
                    "  for my $f (map { \"$base$_\" } @exts) {\n"
                    "    if ($mode eq 'aside_copy') {\n"
                    "      rename($f, \"$f.bak\") or die; spew($f, slurp(\"$f.bak\")); }\n"
                    "    elsif ($mode eq 'nowhere') { rename($f, \"$f.bak\") or die; }\n"
                    "    elsif ($mode eq 'rm_create') {\n"
                    "      my $d = slurp($f); unlink($f) or die; spew($f, $d); }\n"
                    "    else { my $d = slurp($f); open(my $io, '+<', $f) or die; binmode $io;\n"
                    "      truncate($io, 0) or die; print $io $d; close $io or die; } } }\n"
                    "sub t { Scan('NET'); my ($n, @moves) = (0);\n"
                    "  while (ReadMsg()) { other_program('" + mode + "', '" + dir + "', '" + base +
                    "', " + k.exts + ") if ++$n == 2;\n"
                    "    push @moves, (Move('T') ne '' ? 'moved' : 'failed'); }\n"
                    "  Log(0, 'moves ' . join(',', @moves)); }\n");
            // Reads the base in a run of its own, with no file still open from the moves, so it
            // sees just what the names lead to.
            sb.write_script("r.pl", "sub r { Scan('T'); my @s;"
                                    " while (ReadMsg()) { push @s, GetSubject(); }"
                                    " Log(0, 'read ' . join(',', @s)); }\n");
            r = sb.run({"t"});
            if (mode == "nowhere") {
                // The first Move went in before the base was renamed aside.
                EXPECT_EQ(r.exit_code, 2) << r.err << sb.log();
                EXPECT_EQ(count_equal(sb.log_lines(), "moves moved,failed,failed"), 1) << sb.log();
                // One line for each failed Move: the base is tried again every time and not given
                // up after the first failure.
                EXPECT_EQ(count_equal(sb.log_lines(), k.open_failed), 2) << sb.log();
                // Only the source of the Move that succeeded has been removed.
                EXPECT_EQ(sb.list_dir("net"), (vector<string>{"2.msg", "3.msg"}));
                continue;
            }
            EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
            EXPECT_EQ(count_equal(sb.log_lines(), "moves moved,moved,moved"), 1) << sb.log();
            // All sources are gone, so a message missing from the base below would be lost for
            // good.
            EXPECT_EQ(sb.list_dir("net"), vector<string>{});
            r = sb.run({"r"});
            EXPECT_EQ(r.exit_code, 0) << r.err << sb.log();
            // The order matters as well: "One" was there before the files were replaced, and the
            // others are added behind it.
            EXPECT_EQ(count_equal(sb.log_lines(), "read One,Two,Three"), 1) << sb.log();
        }
    }
}

}  // namespace
}  // namespace qordep::test
