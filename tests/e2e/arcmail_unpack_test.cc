// Unpack end to end with real bundles of zip, arj, 7z and lha: recognition by
// signature, packets extracted into the work directory, bundles from outside
// with hostile member names and bundle names, PATH blocks, failures, and
// crashmail tossing what PackPKT packed and Unpack extracted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/crashmail_prefs.h"
#include "e2e/harness.h"
#include "support/lha_file.h"
#include "support/packet_file.h"
#include "support/peers.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;
using namespace std::string_literals;

// Going by the command line the first test expects in the log, %a becomes the bundle, %f the mask
// *.pkt and %d the work directory. The masks are lower case, so unzip needs -C and 7z needs -ssc-
// to match names such as 0000AAAA.PKT. The extraction options also drop stored directories (-j for
// unzip, "e" for arj and 7z, "i" for lha).
const char* kCompress =
    "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -j -q %a %f\n"
    "Extract unzip -o -j -qq -C %a %f -d %d\nEnd Archiver\n"
    // Without "%d": runs inside the work directory.
    "Archiver ARJ\nExtension arj\nIdent 0,60ea\nAdd arj a -e -y %a %f\n"
    "Extract arj e -y %a *.* %f\nEnd Archiver\n"
    "Archiver 7Z\nExtension 7z\nIdent 0,377abcaf271c\nAdd 7z a -bd -y %a %f\n"
    "Extract 7z e -y -ssc- %a %f -o%d\nEnd Archiver\n"
    "Archiver LHA\nExtension lzh\nIdent 2,2d6c68\nAdd lha a %a %f\n"
    "Extract lha xfiqw=%d %a %f\nEnd Archiver\n";

// gtest builds a new fixture for each test, so each one has its own sandbox. SetUp writes the
// archiver definitions but no main configuration: a test calls config() before its first unpack().
class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_PEERS("zip", "unzip", "arj", "7z", "lha", "python3");
        for (const char* d : {"in", "in3", "work", "src"}) sb.make_dir(d);
        // The exit status 2 comes back in the log as "packer reported 2".
        sb.write_file("fail.sh", "exit 2\n");
        // The FAIL archiver claims files by a signature of its own, so a test can pick a failing
        // unpacker through the content of a bundle alone.
        sb.write_file("compress.cfg",
                      string(kCompress) + "Archiver FAIL\nExtension xx\nIdent 0,46414b45\nAdd " +
                          sb.home() + "fail.sh %a %f\nExtract " + sb.home() +
                          "fail.sh %a %f\nEnd Archiver\n");
    }
    // Replaces the whole configuration. The extra text goes last, which leaves room for DATA
    // blocks and areas that only one test needs.
    void config(const string& extra = "") {
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 4\nCHAT OFF\n"
                                       "COMPRESSFILE compress.cfg\n" + extra));
    }
    RunResult unpack(const string& args) {
        // The argument is one or more Perl statements, not only Unpack calls: the last test sends
        // PackPKT through here too. Emptying the log first makes the counts in a test speak of
        // this run alone.
        sb.write_script("u.pl", "sub u { " + args + " }\n1;\n");
        sb.write_file("qordep.log", "");
        return sb.run({"u"});
    }
    // Runs a shell command inside src/ (archivers making fixtures).
    void in_src(const string& cmd) {
        // The cd lets the archivers store bare member names. A failed ASSERT leaves only this
        // helper, so the calling test goes on and fails again at its own checks.
        const string full = "cd '" + sb.path("src") + "' && " + cmd + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
    }
    // A zip made by python with any member names; ("name", "->target")
    // makes a symlink member.
    void py_zip(const string& path, const vector<std::pair<string, string>>& members) {
        // Python's zipfile stores names like "../../escape.pkt" as they are given. The archive
        // path travels as an argument, not in the script text.
        string py = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
        for (const auto& [name, data] : members) {
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            if (data.rfind("->", 0) == 0) {
                // System 3 means Unix, which makes the upper 16 bits of external_attr a file mode;
                // 0120777 is a symbolic link with all permissions. The member's data is then the
                // link's target, here the text after "->".
                py += "i=zipfile.ZipInfo(" + quote(name) + ")\ni.create_system=3\n"
                      "i.external_attr=0o120777<<16\nz.writestr(i," + quote(data.substr(2)) + ")\n";
            } else {
                py += "z.writestr(" + quote(name) + "," + quote(data) + ")\n";
            }
        }
        // close() writes the central directory, without which unzip cannot read the file.
        py += "z.close()\n";
        sb.write_file("src/mk.py", py);
        in_src("python3 mk.py '" + sb.path(path) + "'");
    }
    // Nothing is escaped, so names and data given to py_zip must hold no single quote, backslash
    // or line break.
    static string quote(const string& s) { return "'" + s + "'"; }
    vector<string> dir_entries(const string& d) { return sb.list_dir(d); }
    Sandbox sb;
};

// The bundle names say nothing about the archiver (.Mo0, .TU1, .we2 and .th3 are a day and a
// digit), so each type has to come from the signature inside. The other files in the directory
// each stand for one reason to leave a file where it is.
TEST_F(Unpack, BundlesOfEveryArchiverAreRecognisedAndUnpacked) {
    config();
    sb.write_file("src/0000AAAA.PKT", "zip packet");
    sb.write_file("src/0000bbbb.pkt", "arj packet");
    sb.write_file("src/0000CCCC.PKT", "7z packet");
    in_src("zip -q '" + sb.path("in/11111111.Mo0") + "' 0000AAAA.PKT");
    in_src("arj a -e -y '" + sb.path("in/22222222.TU1") + "' 0000bbbb.pkt");
    // The extension .we2 gives 7z no hint of the format, hence -t7z.
    in_src("7z a -bd -y -t7z '" + sb.path("in/33333333.we2") + "' 0000CCCC.PKT");
    // An lha archive ends with a zero byte where the next header's size would stand.
    sb.write_file("in/44444444.th3", lha_member("0000DDDD.PKT", "lha packet") + '\0');
    sb.write_file("in/0000ABCD.FR5", "");             // empty: passed over
    // The content does match the ZIP signature, so the name alone keeps this file from being
    // unpacked.
    sb.write_file("in/0000ABCD.XY0", "PK\x03\x04");  // no arcmail name
    sb.write_file("in/55555555.Sa0", "no archive");   // unknown type
    sb.write_file("in/77777777.Mo0", "FAKE archive"); // its archiver fails
    sb.make_dir("in/66666666.Mo0");                   // a directory
    RunResult r = unpack("Unpack('@path in', '@P work');");
    // The unknown type and the failed archiver are logged, but they do not make the run fail.
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    // The expected list is in byte order, capitals before small letters. The lha member was stored
    // as 0000DDDD.PKT and arrives in lower case, while the zip and 7z names keep their capitals.
    EXPECT_EQ(dir_entries("work"),
              (vector<string>{"0000AAAA.PKT", "0000CCCC.PKT", "0000bbbb.pkt", "0000dddd.pkt"}))
        << sb.log();
    EXPECT_EQ(sb.read_file("work/0000AAAA.PKT"), "zip packet");
    EXPECT_EQ(sb.read_file("work/0000bbbb.pkt"), "arj packet");
    EXPECT_EQ(sb.read_file("work/0000CCCC.PKT"), "7z packet");
    EXPECT_EQ(sb.read_file("work/0000dddd.pkt"), "lha packet");
    // The four unpacked bundles are gone; the five entries that gave no packets are still there.
    EXPECT_EQ(dir_entries("in"), (vector<string>{"0000ABCD.FR5", "0000ABCD.XY0", "55555555.Sa0",
                                                 "66666666.Mo0", "77777777.Mo0"}));
    const vector<string> log = sb.log_lines();
    const string in = sb.home() + "in/", work = sb.home() + "work/";
    EXPECT_EQ(count_equal(log, "Unpacking archive: " + in + "11111111.Mo0 into workdir: " + work +
                                   " - ok"),
              1) << sb.log();
    EXPECT_EQ(count_equal(log, "Unpack: executing: `/usr/bin/unzip -o -j -qq -C " + in +
                                   "11111111.Mo0 *.pkt -d " + work + "'"),
              1);
    EXPECT_EQ(count_equal(log, "Unpack: error fetching arcer for file `" + in + "55555555.Sa0'"), 1);
    EXPECT_EQ(count_equal(log, "Unpacking archive: " + in + "77777777.Mo0 into workdir: " + work +
                                   " - error: packer reported 2"),
              1);
    // The empty file and the one with a foreign name are passed over without a word in the log.
    EXPECT_EQ(count_containing(log, "0000ABCD"), 0);
    EXPECT_NE(r.out.find("scanning " + in + "\n"), string::npos) << r.out;
}

TEST_F(Unpack, HostileMembersNeverEscapeNorOverwrite) {
    config();
    // Differs from the bundle's member 0000AAAA.PKT only in the case of the extension. The test
    // counts that as the same name: the newcomer has to get another one.
    sb.write_file("work/0000AAAA.pkt", "waiting packet");
    const string abs_target = sb.root() + "/abs-escape.pkt";
    // Three members must arrive as plain files: the one with "..", the one whose name is taken,
    // and the nested one. The text file and the link must not, and leaving them out does not keep
    // the bundle.
    py_zip("in/11111111.Mo0", {{"../../escape.pkt", "up"},
                               {"0000AAAA.PKT", "same name, new mail"},
                               {"notes.txt", "not a packet"},
                               {"9999AAAA.pkt", "->/etc/hostname"},
                               {"sub/dir/nested.PKT", "nested"}});
    // unzip warns about an absolute name (exit code 1): the bundle stays.
    py_zip("in/33333333.Mo0", {{abs_target, "absolute"}});
    // 7z reports success when no member matched: still kept.
    sb.write_file("src/readme.txt", "only text");
    in_src("7z a -bd -y -t7z '" + sb.path("in/22222222.Mo0") + "' readme.txt");
    RunResult r = unpack("Unpack('@path in', '@path work');");
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();

    EXPECT_FALSE(sb.exists(sb.root() + "/escape.pkt"));
    EXPECT_FALSE(sb.exists(abs_target));
    EXPECT_EQ(sb.read_file("work/0000AAAA.pkt"), "waiting packet");
    vector<string> contents;
    string renamed;
    for (const string& n : dir_entries("work")) {
        struct stat st;
        // lstat looks at the entry itself; stat would follow a link to a regular file and let it
        // pass.
        ASSERT_EQ(::lstat(sb.path("work/" + n).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << n;  // no links, no staging left
        contents.push_back(sb.read_file("work/" + n));
        // Eight characters plus ".pkt" make 12. The other new arrivals, escape.pkt and nested.PKT,
        // have 10, so only the packet that was given a new name fits.
        if (n.size() == 12 && n != "0000AAAA.pkt" && n.substr(8) == ".pkt") renamed = n;
    }
    // The new name is not known beforehand, so contents are compared, sorted to be independent of
    // the names.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (vector<string>{"nested", "same name, new mail", "up", "waiting packet"}))
        << sb.log();
    EXPECT_EQ(sb.read_file("work/" + renamed), "same name, new mail");
    // The bundle with nothing to toss is kept.
    EXPECT_EQ(dir_entries("in"), (vector<string>{"22222222.Mo0", "33333333.Mo0"}));
    EXPECT_EQ(count_equal(sb.log_lines(), "Unpacking archive: " + sb.home() +
                                              "in/22222222.Mo0 into workdir: " + sb.home() +
                                              "work/ - error: no packets extracted"),
              1) << sb.log();
}

// Read as patterns, "mo*" and "mo?" would also cover 0000ABCD.mo0. Each bundle holds a different
// packet, so three packets and an empty inbound show that each one was opened and removed under
// its own name.
TEST_F(Unpack, WildcardsInABundleNameTouchNoOtherBundle) {
    config();
    py_zip("in/0000ABCD.mo*", {{"00000001.pkt", "star"}});
    py_zip("in/0000ABCD.mo0", {{"00000002.pkt", "zero"}});
    py_zip("in/0000ABCD.mo?", {{"00000003.pkt", "question"}});
    RunResult r = unpack("Unpack('@path in', '@path work');");
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    EXPECT_EQ(dir_entries("work"), (vector<string>{"00000001.pkt", "00000002.pkt", "00000003.pkt"}))
        << sb.log();
    EXPECT_TRUE(dir_entries("in").empty());
    // The log gives the bundle's real name, wildcard included.
    EXPECT_EQ(count_containing(sb.log_lines(), "Unpacking archive: " + sb.home() +
                                                   "in/0000ABCD.mo* into workdir:"),
              1);
}

TEST_F(Unpack, PathBlocksWorkDirectoriesAndErrors) {
    // Each block mixes directories that exist with one that does not, to show that a missing one
    // is logged and the rest are still used.
    config("DATA PATH INB\nin\nmissing\nin3\n#END#\nDATA PATH WB\nnothere\nwork\n#END#\n");
    sb.write_file("src/00000001.pkt", "one");
    sb.write_file("src/00000003.pkt", "three");
    in_src("zip -q '" + sb.path("in/11111111.Mo0") + "' 00000001.pkt");
    in_src("zip -q '" + sb.path("in3/33333333.Mo0") + "' 00000003.pkt");
    // Each directory into itself, also after a call that named a work
    // directory.
    RunResult r = unpack("Unpack('@path src', 'WB'); Unpack('inb');");
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    // With one argument the packets land beside their bundle. The WB of the call before must not
    // carry over, and 'inb' finds the block INB in spite of its case.
    EXPECT_EQ(dir_entries("in"), vector<string>{"00000001.pkt"});
    EXPECT_EQ(dir_entries("in3"), vector<string>{"00000003.pkt"});
    const vector<string> log = sb.log_lines();
    EXPECT_EQ(count_equal(log, "perl_Unpack Path not found : `" + sb.home() + "missing'"), 1)
        << sb.log();
    EXPECT_EQ(count_equal(log, "perl_Unpack Path not found : `" + sb.home() + "nothere'"), 1);
    // A block tag that names nothing does nothing.
    EXPECT_EQ(unpack("Unpack('NOBLOCK');").exit_code, 0);

    // A missing directory inside a block is only logged, but one named directly in the call ends
    // the run with exit code 1, like the syntax errors.
    struct Case {
        const char* call;
        string message;
    } cases[] = {
        {"Unpack('@path');", "perl_Unpack syntax: `@path'"},
        {"Unpack('@path nodir');", "perl_Unpack Path not found : `" + sb.home() + "nodir'"},
        {"Unpack();", "perl_Unpack argument count (need 1 or 2, exist 0)"},
    };
    for (const Case& c : cases) {
        r = unpack(c.call);
        EXPECT_EQ(r.exit_code, 1) << c.call;
        EXPECT_NE(sb.log().find(c.message), string::npos) << c.call << "\n" << sb.log();
    }
    // compress.cfg is still on disk, but without a COMPRESSFILE line Unpack has no archivers and
    // must give up.
    sb.write_config(minimal_config("LOGFILE qordep.log\n"));
    r = unpack("Unpack('@path in');");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(sb.log().find("perl_Unpack compress configuration not defined"), string::npos)
        << sb.log();
}

// A packet from 2:5020/1 to 2:345/6 holding one netmail.
string netmail_packet(const string& text) {
    // The password below has to equal the one given to netmail_prefs in the test that uses this
    // packet. INTL names the destination first, then the origin.
    const NetAddr from{2, 5020, 1, 0}, to{2, 345, 6, 0};
    return packet(packet_header({.orig = from, .dest = to, .password = "SECRET"}),
                  {packed_msg({.orig = from, .dest = to, .attr = 0x0001, .to = "Joe Remote",
                               .from = "Pat Sender", .subject = "Through arcmail",
                               .text = "\x01INTL 2:345/6 2:5020/1\r" + text + "\r"})});
}

TEST_F(Unpack, CrashmailTossesWhatPackPktPackedAndUnpackExtracted) {
    NEED_PEERS("crashmail");
    for (const char* d : {"pkt", "out", "cm/out", "cm/inb", "cm/tmp", "cm/pkt", "cm/bad", "cm/net"})
        sb.make_dir(d);
    // Mail for 2:345/6 is packed with arj, whose Extract line has no %d, so this round trip also
    // covers extraction from inside the work directory.
    config("DATA ADDRESSPACKER AP\n2:345/6 arj 0\n#END#\nPKTAREA " + sb.home() +
           "pkt PKT\nBINKAREA " + sb.home() + "out OUT\n");
    sb.write_file("pkt/00000001.pkt", netmail_packet("Hello through arj"));
    RunResult r = unpack("PackPKT('PKT', 'OUT', 'AP');");
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    vector<string> bundles;
    // Files named after the node begin with its net in hex: 345 is 0159. A 12-character name with
    // any other start is the bundle.
    for (const string& n : dir_entries("out"))
        if (n.size() == 12 && n.rfind("0159", 0) != 0) bundles.push_back(n);
    ASSERT_EQ(bundles.size(), 1u) << sb.log();
    // The bundle travels to the other system's inbound.
    sb.write_file("in/" + bundles[0], sb.read_file("out/" + bundles[0]));
    r = unpack("Unpack('@path in', '@path cm/inb');");
    ASSERT_EQ(r.exit_code, 0) << r.err << sb.log();
    // The packet comes back under the name it had before packing.
    ASSERT_EQ(dir_entries("cm/inb"), vector<string>{"00000001.pkt"}) << sb.log();

    sb.write_file("cm/cm.prefs", netmail_prefs(sb, "SECRET"));
    const string cmd = crashmail_command(sb, "cm.prefs", "TOSS");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sb.read_file("cm/stdout");
    string found;
    // The message is looked for by its text, so the test does not depend on the file name
    // crashmail gives it.
    for (const string& f : dir_entries("cm/net")) {
        const string m = sb.read_file("cm/net/" + f);
        if (m.find("Hello through arj") != string::npos) found = m;
    }
    ASSERT_FALSE(found.empty()) << sb.read_file("cm/cm.log");
    // In a *.MSG header the sender starts at byte 0, the addressee at 36 and the subject at 72.
    EXPECT_EQ(found.substr(0, 10), "Pat Sender");
    EXPECT_EQ(found.substr(36, 10), "Joe Remote");
    EXPECT_EQ(found.substr(72, 15), "Through arcmail");
}

}  // namespace
}  // namespace qordep::test
