// JAM areas with the real binary: a missing base is created at its
// definition (once, and never beside a case variant), crashmail tosses
// echomail into it (keeping the echo tag in the base, not in the text), and
// scripts read it with Scan and ReadMsg. In an area defined echomail that
// mail is echomail: with TOUCHECHOMAIL NO a read-only pass leaves the shared
// base byte for byte as it was; with TOUCHECHOMAIL YES each message is
// written back once with our Via line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/bytes.h"
#include "support/cut_file.h"
#include "support/jamnntpd.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

std::map<std::string, std::string> base_files(const Sandbox& sb) {
    std::map<std::string, std::string> files;
    for (const std::string& name : sb.list_dir("msg"))
        if (name.rfind("echo.", 0) == 0) files[name] = sb.read_file("msg/" + name);
    return files;
}

TEST(JamArea, CrashmailTossedEchomailIsEchomailInAnEchoArea) {
    NEED_PEERS("crashmail", "crashwrite");
    for (bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "TOUCHECHOMAIL YES" : "TOUCHECHOMAIL NO");
        Sandbox sb;
        for (const char* d : {"msg", "in", "out", "tmp"}) sb.make_dir(d);
        sb.write_config(minimal_config(std::string("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n") +
                                       "TOUCHECHOMAIL " + (touch ? "YES" : "NO") +
                                       "\nJAMAREA msg/echo TEST.ECHO echomail\n"));
        sb.write_script("t.pl",
                        "sub t { Scan('TEST.ECHO'); my $n = 0;"
                        " while (ReadMsg()) { $n++; my $tag = GetEchoName();"
                        " Log(1, 'attributes ' . GetAttribute());"
                        " Log(1, 'echo tag ' . (defined $tag ? $tag : 'none')); }"
                        " Log(1, \"read $n\"); }\n");
        // The first run creates the base that crashmail then opens.
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"t"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
            EXPECT_TRUE(sb.exists(std::string("msg/echo") + ext)) << ext;
        EXPECT_EQ(1, count_equal(sb.log_lines(), "read 0")) << sb.log();

        const std::string h = sb.home();
        sb.write_file("cm.prefs",
                      "SYSOP \"Sysop\"\nLOGFILE \"" + h + "cm.log\"\nLOGLEVEL 6\n"
                      "DUPEFILE \"" + h + "dupes\" 200\nDUPEMODE IGNORE\nINBOUND \"" + h + "in\"\n"
                      "OUTBOUND \"" + h + "out\"\nTEMPDIR \"" + h + "tmp\"\nCREATEPKTDIR \"" + h +
                      "tmp\"\nPACKETDIR \"" + h + "out\"\nSTATSFILE \"" + h + "stats\"\n"
                      "IMPORTSEENBY\nAKA 2:5020/1.0\nDOMAIN \"FidoNet\"\nNODE 2:5020/2.0 \"\" \"\"\n"
                      "NETMAIL \"NETMAIL\" 2:5020/1.0 JAM \"" + h + "msg/net\"\n"
                      "AREA \"BAD\" 2:5020/1.0 JAM \"" + h + "msg/bad\"\n"
                      "AREA \"TEST.ECHO\" 2:5020/1.0 JAM \"" + h + "msg/echo\"\nEXPORT 2:5020/2.0\n");
        sb.write_file("t.txt", "Line one\n");
        std::string cmd = "cd " + h + " && crashwrite DIR in FROMNAME 'Jane Echo' FROMADDR 2:5020/2"
                          " TONAME All TOADDR 2:5020/1 SUBJECT Hi AREA TEST.ECHO TEXT t.txt"
                          " PKTFROMADDR 2:5020/2 PKTTOADDR 2:5020/1 >/dev/null 2>&1 &&"
                          " crashmail SETTINGS cm.prefs TOSS >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        const std::map<std::string, std::string> tossed = base_files(sb);
        ASSERT_EQ(4u, tossed.size());
        // crashmail keeps the echo tag out of the text.
        ASSERT_EQ(std::string::npos, tossed.at("echo.jdt").find("AREA:")) << tossed.at("echo.jdt");

        sb.write_file("qordep.log", "");
        r = sb.run({"t"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        std::vector<std::string> log = sb.log_lines();
        EXPECT_EQ(1, count_equal(log, "read 1")) << sb.log();
        // Echomail by the area's definition; no AREA: line, so no echo tag.
        EXPECT_EQ(1, count_containing(log, "attributes ")) << sb.log();
        EXPECT_EQ(1, count_containing(log, " ECHOMAIL")) << sb.log();
        EXPECT_EQ(1, count_equal(log, "echo tag none")) << sb.log();
        if (!touch) {
            // A read-only pass: nothing written, the shared base unchanged.
            EXPECT_EQ(0, count_containing(log, "updated in")) << sb.log();
            EXPECT_EQ(1, count_containing(log, "Read : 1  Written : 0")) << sb.log();
            EXPECT_EQ(tossed, base_files(sb));
            continue;
        }
        EXPECT_EQ(1, count_containing(log, "1 Jane Echo (2:5020/2) -> All (")) << sb.log();
        EXPECT_EQ(1, count_equal(log, "   1 updated in TEST.ECHO")) << sb.log();
        EXPECT_NE(std::string::npos, sb.read_file("msg/echo.jhr").find("Via 2:5020/1@fidonet @"));

        // Our Via line is last now: read again, nothing written.
        const std::map<std::string, std::string> stamped = base_files(sb);
        sb.write_file("qordep.log", "");
        r = sb.run({"t"});
        EXPECT_EQ(1, count_equal(sb.log_lines(), "read 1")) << sb.log();
        EXPECT_EQ(1, count_containing(sb.log_lines(), "Read : 1  Written : 0")) << sb.log();
        EXPECT_EQ(stamped, base_files(sb));
    }
}

// ---- A Move between two JAM areas, byte for byte ----

// JAM's CRC: CRC-32 of the lower-cased text, not complemented.
std::uint32_t jam_crc(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ~file_crc32(text);
}

std::string subfield(unsigned id, const std::string& value) {
    return le16(id) + le16(0) + le32(static_cast<std::uint32_t>(value.size())) + value;
}

std::string hdrinfo(std::uint32_t mod_counter, std::uint32_t active) {
    std::string b = std::string("JAM", 4) + le32(0x60000000) + le32(mod_counter) + le32(active) +
                    le32(0xffffffffu) + le32(1);
    b.resize(1024, '\0');
    return b;
}

struct StoredMsg {
    std::uint32_t attribute, date_written, date_processed, msg_num, msgid_crc, reply_crc;
    std::string subfields, text;
};

// A 76-byte message header and its subfields.
std::string header(const StoredMsg& m, std::uint32_t txt_offset) {
    return std::string("JAM", 4) + le16(1) + le16(0) +
           le32(static_cast<std::uint32_t>(m.subfields.size())) + le32(0) + le32(m.msgid_crc) +
           le32(m.reply_crc) + le32(0) + le32(0) + le32(0) + le32(m.date_written) + le32(0) +
           le32(m.date_processed) + le32(m.msg_num) + le32(m.attribute) + le32(0) +
           le32(txt_offset) + le32(static_cast<std::uint32_t>(m.text.size())) +
           le32(0xffffffffu) + le32(0) + m.subfields;
}

struct BaseBytes {
    std::string jhr, jdt, jdx;
};

// A base holding `msgs` in this order, its receivers' CRCs given.
BaseBytes base_of(const std::vector<StoredMsg>& msgs, const std::vector<std::string>& to,
                  std::uint32_t mod_counter) {
    BaseBytes b{hdrinfo(mod_counter, static_cast<std::uint32_t>(msgs.size())), "", ""};
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        b.jdx += le32(jam_crc(to[i])) + le32(static_cast<std::uint32_t>(b.jhr.size()));
        b.jhr += header(msgs[i], static_cast<std::uint32_t>(b.jdt.size()));
        b.jdt += msgs[i].text;
    }
    return b;
}

void write_base(Sandbox& sb, const std::string& base, const BaseBytes& b) {
    sb.write_file(base + ".jhr", b.jhr);
    sb.write_file(base + ".jdt", b.jdt);
    sb.write_file(base + ".jdx", b.jdx);
    sb.write_file(base + ".jlr", "");
}

// The date a message was processed is the run's: each header of `msgs` in
// `expected` takes it from `got`.
std::string with_processed_dates(std::string expected, const std::string& got,
                                 const std::vector<StoredMsg>& msgs) {
    std::size_t at = 1024;
    for (const StoredMsg& m : msgs) {
        if (got.size() >= at + 48) expected.replace(at + 44, 4, got.substr(at + 44, 4));
        at += 76 + m.subfields.size();
    }
    return expected;
}

// A netmail with points and names and subject one character longer than the
// fields hold, and an echomail with SEEN-BY, PATH and a Via line, moved from
// one JAM area into a netmail and an echomail JAM area: the targets take the
// cut names, the subfields in their order, the text, the index and the CRCs.
TEST(JamArea, MoveBetweenJamAreasWritesTheseBytes) {
    Sandbox sb;
    sb.make_dir("msg");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                   "JAMAREA msg/src SRC\nJAMAREA msg/net NET\n"
                                   "JAMAREA msg/echo ECHO echomail\n"));
    const std::string from36 = "Frank Fromm " + std::string(24, 'f');
    const std::string to36 = "Tina Toller " + std::string(24, 't');
    const std::string subj72 = "Subject " + std::string(64, 's');
    // Our own Via line last: reading adds none (it would carry the time).
    const std::string our_via = "Via 2:5020/1@fidonet @20240101.000100.UTC other";
    const StoredMsg net{0x02000000u | 0x1u | 0x4u | 0x400u, 0x60001234, 0x60001300, 1,
                        jam_crc("2:5020/2.3 abcd1234"), 0xffffffffu,
                        subfield(0, "2:5020/2.3") + subfield(1, "2:5030/4.5") +
                            subfield(2, from36) + subfield(3, to36) + subfield(6, subj72) +
                            subfield(4, "2:5020/2.3 AbCd1234") + subfield(7, "Test 1") +
                            subfield(2000, "CHRS: CP866 2") + subfield(2003, "HUB") +
                            subfield(2000, "Via 2:5020/2 @20240101.000000.UTC x") +
                            subfield(2000, our_via),
                        "Hello there\rSecond line\r"};
    const StoredMsg echo{0x01000000u, 0x60002000, 0x60002100, 2, jam_crc("2:5020/9 11"),
                         jam_crc("2:5020/2.3 abcd1234"),
                         subfield(0, "2:5020/9") + subfield(1, "2:5020/1") +
                             subfield(2, "Eve Echo") + subfield(3, "All") +
                             subfield(6, "Echo subject") + subfield(4, "2:5020/9 11") +
                             subfield(5, "2:5020/2.3 AbCd1234") + subfield(2001, "5020/1 9") +
                             subfield(2002, "5020/9"),
                         "Echo text\r--- x\r * Origin: o (2:5020/9)\r"};
    write_base(sb, "msg/src", base_of({net, echo}, {to36, "All"}, 2));
    const BaseBytes empty = base_of({}, {}, 0);
    write_base(sb, "msg/net", empty);
    write_base(sb, "msg/echo", empty);

    sb.write_script("mv.pl", "sub mv { Scan('SRC'); ReadMsg(); Move('NET');"
                             " ReadMsg(); Move('ECHO'); }\n");
    RunResult r = sb.run({"mv"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();

    // Names and subject cut to 35, 35 and 71 characters; our domain on the
    // sender's address; INTL, FMPT and TOPT, made from the addresses on
    // reading, are not stored again; SEEN-BY and PATH stay subfields.
    const std::vector<StoredMsg> net_want = {
        {net.attribute, net.date_written, 0, 1, net.msgid_crc, net.reply_crc,
         subfield(0, "2:5020/2.3@fidonet") + subfield(1, "2:5030/4.5") +
             subfield(2, from36.substr(0, 35)) + subfield(3, to36.substr(0, 35)) +
             subfield(6, subj72.substr(0, 71)) + subfield(4, "2:5020/2.3 AbCd1234") +
             subfield(7, "Test 1") + subfield(2000, "CHRS: CP866 2") + subfield(2003, "HUB") +
             subfield(2000, "Via 2:5020/2 @20240101.000000.UTC x") + subfield(2000, our_via),
         net.text}};
    const std::vector<StoredMsg> echo_want = {
        {echo.attribute, echo.date_written, 0, 1, echo.msgid_crc, echo.reply_crc,
         subfield(0, "2:5020/9@fidonet") + subfield(1, "2:5020/1") + subfield(2, "Eve Echo") +
             subfield(3, "All") + subfield(6, "Echo subject") + subfield(4, "2:5020/9 11") +
             subfield(5, "2:5020/2.3 AbCd1234") + subfield(2001, "5020/1 9") +
             subfield(2002, "5020/9"),
         echo.text}};
    struct Target {
        const char* base;
        BaseBytes want;
        const std::vector<StoredMsg>& msgs;
    };
    for (const Target& t : {Target{"msg/net", base_of(net_want, {to36.substr(0, 35)}, 1), net_want},
                            Target{"msg/echo", base_of(echo_want, {"All"}, 1), echo_want}}) {
        SCOPED_TRACE(t.base);
        const std::string jhr = sb.read_file(t.base + std::string(".jhr"));
        EXPECT_EQ(with_processed_dates(t.want.jhr, jhr, t.msgs), jhr);
        EXPECT_EQ(t.want.jdt, sb.read_file(t.base + std::string(".jdt")));
        EXPECT_EQ(t.want.jdx, sb.read_file(t.base + std::string(".jdx")));
    }
}

// ---- The tail a power loss leaves ----

// The flush makes the three files of a base durable in no fixed order. A
// power loss during it leaves, of the newest adds, any file with its bytes
// and the others without (also a piece of them, or zeros where the file
// system grew a file before its data came). Opening the base cuts what
// points past the end: the messages before it read, and a new message is
// neither shown by an old record nor pointed at by an old header.

StoredMsg numbered(unsigned i) {
    const std::string n = std::to_string(i);
    return StoredMsg{0x02000000u, 0x60000000u + i, 0x60000100u + i, i, 0xffffffffu, 0xffffffffu,
                     subfield(0, "2:5020/9") + subfield(1, "2:5020/1") + subfield(2, "Sender") +
                         subfield(3, "All") + subfield(6, "M" + n),
                     "Text of message " + n + "\r"};
}

BaseBytes first(unsigned count) {
    std::vector<StoredMsg> msgs;
    for (unsigned i = 1; i <= count; ++i) msgs.push_back(numbered(i));
    return base_of(msgs, std::vector<std::string>(count, "All"), count);
}

// A home whose area J is a JAM base of these files.
void home_with_base(Sandbox& sb, const std::string& jhr, const std::string& jdt,
                    const std::string& jdx) {
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\nJAMAREA msg/j J\n"));
    write_base(sb, "msg/j", BaseBytes{jhr, jdt, jdx});
}

// Every header of ".jhr", walked from the first to the end (which it must
// reach): offset, text offset and text length.
struct StoredHeader {
    std::size_t at;
    std::uint32_t txt_offset, txt_len;
};
std::vector<StoredHeader> walk_headers(const std::string& jhr) {
    std::vector<StoredHeader> out;
    std::size_t at = 1024;
    while (at + 76 <= jhr.size() && jhr.compare(at, 4, std::string("JAM", 4)) == 0) {
        out.push_back({at, rd32(jhr, at + 60), rd32(jhr, at + 64)});
        at += 76 + rd32(jhr, at + 8);
    }
    EXPECT_EQ(at, jhr.size()) << "the headers do not run to the end of .jhr";
    return out;
}

TEST(JamTail, WritesThatDidNotAllReachTheDiskAreCutWhenTheBaseIsOpened) {
    const BaseBytes two = first(2), three = first(3), four = first(4);
    const std::string zeros_for_headers(four.jhr.size() - two.jhr.size(), '\0');
    const std::string killed_record = le32(0xffffffffu) + le32(0xffffffffu);
    auto set32 = [](std::string bytes, std::size_t at, std::uint32_t v) {
        le32(bytes, at, v);
        return bytes;
    };
    const std::size_t h3 = rd32(four.jdx, 8 * 2 + 4);
    // Message 3 killed (its header marked, its record killed), then message
    // 4 added and lost but for its record.
    const std::string killed_jhr =
        set32(set32(three.jhr, h3 + 52, 0x82000000u), 12, 2);
    const std::string killed_jdx = four.jdx.substr(0, 16) + killed_record + four.jdx.substr(24);
    // Message 5 added and lost but for its header, then message 1 rewritten:
    // its new header behind that one, its old one given up.
    const std::string h5 = header(numbered(5), static_cast<std::uint32_t>(four.jdt.size()));
    const std::string h1 = header(numbered(1), 0);
    const std::string rewritten_jhr =
        set32(set32(set32(four.jhr, 1024 + 52, 0x82000000u), 1024 + 64, 0), 12, 5) + h5 + h1;
    const std::string rewritten_jdx =
        set32(four.jdx, 4, static_cast<std::uint32_t>(four.jhr.size() + h5.size()));
    struct Case {
        const char* name;
        std::string jhr, jdt, jdx;
        unsigned kept;     // messages that read
        unsigned records;  // index records that stay
        bool mended;
    } cases[] = {
        // Messages 3 and 4 lost, by the files that reached the disk.
        {"texts lost", four.jhr, two.jdt, four.jdx, 2, 2, true},
        {"headers lost", two.jhr, four.jdt, four.jdx, 2, 2, true},
        {"headers and texts lost", two.jhr, two.jdt, four.jdx, 2, 2, true},
        {"index and texts lost", four.jhr, two.jdt, two.jdx, 2, 2, true},
        {"index lost", four.jhr, four.jdt, two.jdx, 2, 2, true},
        {"index and headers lost", two.jhr, four.jdt, two.jdx, 2, 2, false},
        // Pieces of the files that reached the disk.
        {"a piece of a record", two.jhr, two.jdt, four.jdx.substr(0, 20), 2, 2, true},
        {"zeros for records", two.jhr, two.jdt, two.jdx + std::string(16, '\0'), 2, 2, true},
        {"zeros for headers", two.jhr + zeros_for_headers, four.jdt, four.jdx, 2, 2, true},
        {"a piece of the last text", four.jhr, four.jdt.substr(0, four.jdt.size() - 3), four.jdx,
         3, 3, true},
        {"a piece of the last header", four.jhr.substr(0, three.jhr.size() + 40), four.jdt,
         four.jdx, 3, 3, true},
        {"every text lost", four.jhr, "", four.jdx, 0, 0, true},
        // Kills and rewrites among the newest writes.
        {"a killed message before the lost one", killed_jhr, four.jdt, killed_jdx, 2, 3, true},
        {"a lost add before a rewritten message", rewritten_jhr, four.jdt, rewritten_jdx, 4, 4,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        home_with_base(sb, c.jhr, c.jdt, c.jdx);
        sb.write_script("t.pl", "sub t { Scan('J'); my @s;"
                                " while (ReadMsg()) { push @s, GetSubject() }"
                                " Log(0, 'read ' . join(',', @s)); CreateMail('J',"
                                " '@2:5020/7 Joe', '-s @New', '-l @The new text'); }\n");
        sb.write_script("r.pl", "sub r { Scan('J'); my @s; while (ReadMsg()) {"
                                " push @s, GetSubject() . ':' . GetText() }"
                                " Log(0, 'read ' . join(',', @s)); }\n");
        std::string want, want_texts;
        for (unsigned i = 1; i <= c.kept; ++i) {
            want += (i > 1 ? "," : "") + std::string("M") + std::to_string(i);
            want_texts += "M" + std::to_string(i) + ":Text of message " + std::to_string(i) + ",";
        }
        RunResult r = sb.run({"t"});
        ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
        std::vector<std::string> log = sb.log_lines();
        EXPECT_EQ(count_equal(log, "read " + want), 1) << sb.log();
        const std::string mend_line =
            "mend_jam: the newest writes to JAM base `" + sb.home() + "msg/j' ";
        EXPECT_EQ(count_containing(log, mend_line), c.mended ? 1 : 0) << sb.log();
        EXPECT_EQ(count_equal(log, "   " + std::to_string(c.records + 1) + " created in J"), 1)
            << sb.log();
        // What was cut or marked is in the side file, as the base held it.
        const std::vector<CutPiece> kept = read_cut_pieces(sb.read_file("msg/j.cut"));
        EXPECT_EQ(c.mended, !kept.empty());
        for (const CutPiece& p : kept) {
            const std::string ext = p.file.substr(p.file.size() - 4);
            const std::string& was = ext == ".jhr" ? c.jhr : ext == ".jdx" ? c.jdx : c.jdt;
            EXPECT_EQ(sb.home() + "msg/j" + ext, p.file);
            EXPECT_EQ(was.substr(p.offset, p.bytes.size()), p.bytes) << p.what << " at " << p.offset;
        }
        if (c.jdx.size() > 8u * c.records) {
            EXPECT_TRUE(holds_piece(kept, sb.home() + "msg/j.jdx", 8u * c.records,
                                    c.jdx.substr(8u * c.records)));
        }

        sb.write_file("qordep.log", "");
        r = sb.run({"r"});
        ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
        EXPECT_EQ(count_equal(sb.log_lines(), "read " + want_texts + "New:The new text"), 1)
            << sb.log();
        EXPECT_EQ(count_containing(sb.log_lines(), "mend_jam"), 0) << sb.log();

        // One record a message, each header and text whole; the header info
        // counts them.
        const std::string jhr = sb.read_file("msg/j.jhr"), jdt = sb.read_file("msg/j.jdt"),
                          jdx = sb.read_file("msg/j.jdx");
        ASSERT_EQ(jdx.size(), 8u * (c.records + 1));
        EXPECT_EQ(rd32(jhr, 12), c.kept + 1);
        for (unsigned i = 0; i <= c.records; ++i) {
            const std::uint32_t at = rd32(jdx, 8 * i + 4);
            if (at == 0xffffffffu) continue;
            ASSERT_LE(at + 76u, jhr.size());
            EXPECT_LE(rd32(jhr, at + 60) + std::size_t(rd32(jhr, at + 64)), jdt.size());
        }
        // No other header points at the new message's text.
        const std::uint32_t new_at = rd32(jdx, 8 * c.records + 4);
        const std::uint32_t from = rd32(jhr, new_at + 60), to = from + rd32(jhr, new_at + 64);
        for (const StoredHeader& h : walk_headers(jhr)) {
            if (h.at == new_at || h.txt_len == 0) continue;
            EXPECT_TRUE(h.txt_offset + h.txt_len <= from || h.txt_offset >= to)
                << "the header at " << h.at << " points at the new text";
        }
    }
}

// jamnntpd, a jamlib peer, serves a mended base with the messages added
// after the cut. It steps through the index as if records were 16 bytes
// long: of the six messages it serves the first, the third and the fifth,
// the first of those added.
TEST(JamTail, JamnntpdServesTheMendedBase) {
    NEED_PEERS("jamnntpd");
    const BaseBytes four = first(4), six = first(6);
    Sandbox sb;
    home_with_base(sb, six.jhr, four.jdt, six.jdx);
    sb.write_script("t.pl", "sub t { for my $n (1, 2) { CreateMail('J', '@2:5020/7 Joe',"
                            " \"-s \\@New $n\", \"-l \\@New text $n\") } }\n");
    RunResult r = sb.run({"t"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    EXPECT_EQ(count_equal(sb.log_lines(), "   5 created in J"), 1) << sb.log();

    Jamnntpd server(sb.root(), "TEST.J", sb.path("msg/j"));
    EXPECT_EQ(0u, server.connect().find("200"));
    const std::string group = server.command("GROUP TEST.J", false);
    EXPECT_EQ(0u, group.find("211 3 1 3 TEST.J")) << group;
    std::string article = server.command("ARTICLE 2", true);
    EXPECT_NE(std::string::npos, article.find("Subject: M3")) << article;
    EXPECT_NE(std::string::npos, article.find("Text of message 3")) << article;
    article = server.command("ARTICLE 3", true);
    EXPECT_NE(std::string::npos, article.find("Subject: New 1")) << article;
    EXPECT_NE(std::string::npos, article.find("New text 1")) << article;
    server.command("QUIT", false);
}

// Bases that share a directory, looked up again and again while the run
// creates some of them: those made a moment ago are found under another case
// and those that another program wrote in capitals are used, never twinned.
TEST(JamArea, BasesSharingADirectoryAreMadeOnceAndFoundInAnyCase) {
    Sandbox sb;
    const std::vector<std::string> theirs = {"OLD.JDT", "OLD.JDX", "OLD.JHR", "OLD.JLR",
                                             "UP.SQD", "UP.SQI"};
    for (const std::string& f : theirs) sb.write_file("msg/" + f, "their " + f);
    sb.write_config(minimal_config("LOGFILE qordep.log\nCHAT OFF\n"
                                   "JAMAREA msg/a A\nJAMAREA msg/old OLD\nSQUISHAREA msg/sq SQ\n"
                                   "JAMAREA msg/b B\nJAMAREA msg/A A2\nSQUISHAREA msg/SQ SQ2\n"
                                   "SQUISHAREA msg/Up UP\nJAMAREA msg/OLD OLD2\n"));
    sb.write_script("t.pl", "sub t { Log(0, 'defined'); }\n");
    RunResult r = sb.run({"t"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    EXPECT_EQ(sb.list_dir("msg"),
              (std::vector<std::string>{"OLD.JDT", "OLD.JDX", "OLD.JHR", "OLD.JLR", "UP.SQD",
                                        "UP.SQI", "a.jdt", "a.jdx", "a.jhr", "a.jlr", "b.jdt",
                                        "b.jdx", "b.jhr", "b.jlr", "sq.sqd", "sq.sqi"}));
    for (const std::string& f : theirs) EXPECT_EQ(sb.read_file("msg/" + f), "their " + f);
}

// A run killed at any change while it makes a new base leaves what the
// next run takes up: that run makes the base whole and adds its mail.
TEST(NewBase, AMakingKilledAtAnyChangeIsFinishedByTheNextRun) {
    struct Kind {
        const char* area;
        const char* header_file;  // the base's header, and the new message's subject
        std::size_t header_size;
        std::string signature;    // the header's first bytes, where it has one
    };
    for (const Kind& k : {Kind{"JAMAREA msg/j J\n", "msg/j.jhr", 1024, std::string("JAM\0", 4)},
                          Kind{"SQUISHAREA msg/j J\n", "msg/j.sqd", 256, ""}}) {
        SCOPED_TRACE(k.area);
        const std::string cfg =
            minimal_config(std::string("LOGFILE qordep.log\nCHAT OFF\n") + k.area);
        const char* const script = "sub t { CreateMail('J', '@2:5020/7 All', '-s @hello') }\n";
        long changes = 0;
        {
            Sandbox sb;
            sb.make_dir("msg");
            sb.write_config(cfg);
            sb.write_script("t.pl", script);
            sb.inject_faults(sb.path("msg"), 0, "kill", sb.root() + "count");
            ASSERT_EQ(0, sb.run({"t"}).exit_code) << sb.log();
            changes = std::stol(sb.read_file(sb.root() + "count"));
        }
        ASSERT_GT(changes, 1);
        for (long at = 1; at <= changes; ++at) {
            SCOPED_TRACE("killed at change " + std::to_string(at));
            Sandbox sb;
            sb.make_dir("msg");
            sb.write_config(cfg);
            sb.write_script("t.pl", script);
            sb.inject_faults(sb.path("msg"), at, "kill", sb.root() + "count");
            sb.run({"t"});
            sb.clear_faults();
            const RunResult r = sb.run({"t"});
            ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
            const std::string header = sb.read_file(k.header_file);
            ASSERT_GE(header.size(), k.header_size);
            EXPECT_EQ(header.substr(0, k.signature.size()), k.signature);
            EXPECT_NE(header.find("hello"), std::string::npos) << sb.log();
        }
    }
}

// What a run killed while it made a base left, made the way earlier runs
// made bases (the header written into a file already named), is made whole
// too, and takes mail.
TEST(NewBase, EmptyFilesOfABaseThatWasNeverMadeAreMadeWhole) {
    struct Case {
        const char* name;
        const char* area;
        std::map<std::string, std::string> files;
        const char* header_file;
    };
    const std::string cut_jam("JAM\0 cut short", 14);
    const Case cases[] = {
        {"jam: text", "JAMAREA msg/j J\n", {{"j.jdt", ""}}, "msg/j.jhr"},
        {"jam: text and index", "JAMAREA msg/j J\n", {{"j.jdt", ""}, {"j.jdx", ""}}, "msg/j.jhr"},
        {"jam: empty header", "JAMAREA msg/j J\n",
         {{"j.jdt", ""}, {"j.jdx", ""}, {"j.jhr", ""}}, "msg/j.jhr"},
        {"jam: header cut short", "JAMAREA msg/j J\n",
         {{"j.jdt", ""}, {"j.jdx", ""}, {"j.jhr", cut_jam}}, "msg/j.jhr"},
        {"squish: index", "SQUISHAREA msg/j J\n", {{"j.sqi", ""}}, "msg/j.sqd"},
        {"squish: empty data", "SQUISHAREA msg/j J\n", {{"j.sqi", ""}, {"j.sqd", ""}},
         "msg/j.sqd"},
        {"squish: data cut short", "SQUISHAREA msg/j J\n",
         {{"j.sqi", ""}, {"j.sqd", std::string(100, '\0')}}, "msg/j.sqd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.make_dir("msg");
        for (const auto& [name, bytes] : c.files) sb.write_file("msg/" + name, bytes);
        sb.write_config(minimal_config(std::string("LOGFILE qordep.log\nCHAT OFF\n") + c.area));
        sb.write_script("t.pl", "sub t { CreateMail('J', '@2:5020/7 All', '-s @hello') }\n");
        sb.write_script("r.pl", "sub r { Scan('J');"
                                " while (ReadMsg()) { Log(0, 'READ ' . GetSubject()) } }\n");
        RunResult r = sb.run({"t"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_NE(sb.read_file(c.header_file).find("hello"), std::string::npos) << sb.log();
        sb.write_file("qordep.log", "");
        r = sb.run({"r"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(1, count_equal(sb.log_lines(), "READ hello")) << sb.log();
    }
}

// ---- Writing a message back ----

// A write-back whose subfields did not change keeps the header where it is:
// the index and the header file stay as they were (a grown text goes to the
// end of ".jdt"); a header whose subfields grew is put behind the others.
TEST(JamArea, WriteBackKeepsTheHeaderInPlaceUnlessItsSubfieldsChange) {
    Sandbox sb;
    sb.make_dir("msg");
    sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\nJAMAREA msg/net NET\n"));
    // Netmail made here ends in our Via line: reading it adds none.
    sb.write_script("mk.pl", "sub mk { for my $s (qw(one two)) {"
                             " CreateMail('NET', '@2:5020/7 Joe', '-s @' . $s,"
                             " '-l @Body of ' . $s) } }\n");
    RunResult r = sb.run({"mk"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    sb.write_script("ed.pl", "sub ed { Scan('NET'); while (ReadMsg()) {"
                             " next unless GetSubject() eq 'one'; my $how = $_[0];"
                             " AddLine('A line added by the script', -1) if $how eq 'text';"
                             " SetAttribute('@attr SENT') if $how eq 'attr';"
                             " AddLine(\"\\x01X-EXTRA: a kludge that grows the header\", 0)"
                             " if $how eq 'kludge'; } }\n");
    sb.write_script("show.pl", "sub show { Scan('NET'); while (ReadMsg()) {"
                               " Log(0, 'TEXT ' . GetSubject() . ' '"
                               " . join('|', GetKludges(), GetText())) } }\n");
    auto texts = [&] {
        sb.write_file("qordep.log", "");
        RunResult shown = sb.run({"show"});
        EXPECT_EQ(0, shown.exit_code) << shown.err << sb.log();
        std::vector<std::string> out;
        for (const std::string& line : sb.log_lines())
            if (line.rfind("TEXT ", 0) == 0) out.push_back(line);
        return out;
    };
    const std::string jdx = sb.read_file("msg/net.jdx");
    const std::size_t jhr_size = sb.read_file("msg/net.jhr").size();
    const std::uint32_t first_at = rd32(jdx, 4);
    ASSERT_EQ(1024u, first_at);

    for (const char* how : {"text", "attr"}) {
        SCOPED_TRACE(how);
        const std::size_t jdt_size = sb.read_file("msg/net.jdt").size();
        r = sb.run({"-1", how, "ed"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(jdx, sb.read_file("msg/net.jdx"));
        EXPECT_EQ(jhr_size, sb.read_file("msg/net.jhr").size());
        const std::string jhr = sb.read_file("msg/net.jhr");
        EXPECT_EQ(0u, rd32(jhr, first_at + 52) & 0x80000000u) << "the header was given up";
        if (std::string(how) == "text") {
            EXPECT_GT(sb.read_file("msg/net.jdt").size(), jdt_size);
            EXPECT_EQ(jdt_size, rd32(jhr, first_at + 60)) << "the new text is not the one read";
        } else {
            EXPECT_EQ(jdt_size, sb.read_file("msg/net.jdt").size());
            EXPECT_NE(0u, rd32(jhr, first_at + 52) & 0x10u) << "SENT not stored";
        }
    }
    std::vector<std::string> shown = texts();
    ASSERT_EQ(2u, shown.size()) << sb.log();
    EXPECT_NE(std::string::npos, shown[0].find("TEXT one ")) << shown[0];
    EXPECT_NE(std::string::npos, shown[0].find("Body of one|A line added by the script"))
        << shown[0];

    // A kludge more: the header no longer fits and moves behind the others.
    r = sb.run({"-1", "kludge", "ed"});
    ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
    const std::string jdx_after = sb.read_file("msg/net.jdx");
    const std::string jhr = sb.read_file("msg/net.jhr");
    EXPECT_EQ(jhr_size, rd32(jdx_after, 4));
    EXPECT_EQ(jdx.substr(8), jdx_after.substr(8));
    EXPECT_NE(0u, rd32(jhr, first_at + 52) & 0x80000000u) << "the old header was not given up";
    shown = texts();
    ASSERT_EQ(2u, shown.size()) << sb.log();
    EXPECT_NE(std::string::npos, shown[0].find("|X-EXTRA: a kludge that grows the header|")) << shown[0];
    EXPECT_NE(std::string::npos, shown[0].find("A line added by the script")) << shown[0];
}

// Mail tossed from a packet and then changed in its text only keeps its
// header in place: the toss and the write-back give the same subfields (the
// origin with the domain of our AKA, echomail's Origin-line address too), so
// the index and the length of the header file stay; only the text moves.
TEST(JamArea, TossedMailChangedInItsTextKeepsItsHeaderInPlace) {
    struct Case {
        const char* name;
        const char* areas;  // the packet area and the JAM area T
        std::string text;
    };
    const Case cases[] = {
        {"echomail", "PKTAREA in IN echomail\nJAMAREA msg/t T echomail\n",
         "AREA:T\r\x01MSGID: 2:5020/2 1a2b3c4d\r\x01PID: Other 1.0\rBody line.\r--- \r"
         " * Origin: o (2:5020/2)\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r"},
        {"netmail", "PKTAREA in IN\nJAMAREA msg/t T\n",
         "\x01INTL 2:5020/1 2:5020/2\r\x01MSGID: 2:5020/2 1a2b3c4d\rBody line.\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.make_dir("msg");
        sb.write_config(minimal_config(std::string("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                                   "TOUCHECHOMAIL NO\n") +
                                       c.areas));
        const std::string msg =
            packed_msg({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}, .to = "All",
                        .from = "Jane Echo", .subject = "Hi", .text = c.text});
        sb.write_file("in/0000000a.pkt",
                      packet(packet_header({.orig = {2, 5020, 2, 0}, .dest = {2, 5020, 1, 0}}),
                             {msg}));
        sb.write_script("toss.pl", "sub toss { Scan('IN'); while (ReadMsg()) { Move('T') } }\n");
        sb.write_script("ed.pl", "sub ed { Scan('T'); ReadMsg(); AddLine('Added line') }\n");
        RunResult r = sb.run({"toss"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        const std::string jdx = sb.read_file("msg/t.jdx"), jhr = sb.read_file("msg/t.jhr");
        ASSERT_EQ(8u, jdx.size());
        const std::uint32_t at = rd32(jdx, 4);
        const std::string header = jhr.substr(at, 76 + rd32(jhr, at + 8));
        // The origin as our AKA's domain gives it.
        EXPECT_EQ(0, header.compare(76, 24, subfield(0, "2:5020/2@fidonet")));

        r = sb.run({"ed"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(1, count_equal(sb.log_lines(), "   1 updated in T")) << sb.log();
        EXPECT_EQ(jdx, sb.read_file("msg/t.jdx"));
        const std::string after = sb.read_file("msg/t.jhr");
        EXPECT_EQ(jhr.size(), after.size());
        // The same header and subfields; only the date processed and where
        // the text is may differ.
        std::string now = after.substr(at, header.size()), then = header;
        for (std::string* h : {&now, &then}) {
            le32(*h, 44, 0);
            le32(*h, 60, 0);
            le32(*h, 64, 0);
        }
        EXPECT_EQ(then, now);
        const std::string jdt = sb.read_file("msg/t.jdt");
        EXPECT_EQ(jdt.size(), rd32(after, at + 60) + std::size_t(rd32(after, at + 64)));
        EXPECT_NE(std::string::npos, jdt.find("Added line\rBody line.\r", rd32(after, at + 60)))
            << jdt;
    }
}

}  // namespace
}  // namespace qordep::test
