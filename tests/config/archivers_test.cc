// The compress configuration: reading definitions, the exact fatal messages,
// signatures, ratios, the program look-up, the look-up by name and the
// recognition of real archives by signature.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "base/log.h"
#include "support/lha_file.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "config/archivers.h"
#include "support/test_config.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

using Bytes = vector<unsigned char>;

// Sets PATH for one test.
class PathEnv {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid afterwards.
    explicit PathEnv(const string& value) {
        const char* old = std::getenv("PATH");
        // Tells an unset PATH from an empty one, so that the destructor can restore either state
        // exactly.
        had_ = old != nullptr;
        if (old) saved_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    // Restoring in the destructor also covers the case where reading ends in an exception.
    ~PathEnv() {
        if (had_) ::setenv("PATH", saved_.c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    bool had_ = false;
    string saved_;
};

// Gives each test a temporary directory with small programs, a reader for compress texts and the
// position prefix of the messages. Results land in the shared cfg.archivers, which TearDown
// empties.
class CompressCfg : public ::testing::Test {
protected:
    void SetUp() override {
        // The closing slash lets expected paths be written as bin + "zip". The programs just exit
        // with 0, since reading a configuration looks them up without needing their work.
        bin = dir.mkdir("bin") + "/";
        exe("bin/zip");
        exe("bin/unzip");
        exe("bin/arj");
    }
    void TearDown() override { cfg.archivers.clear(); }
    // Sets the execute bits after writing, because the program look-up rejects an ordinary file
    // without them.
    string exe(const string& name, const string& body = "#!/bin/sh\nexit 0\n") const {
        string p = dir.write(name, body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // Reads the text as a compress file; what went to standard error, and
    // whether the read ended in a fatal error.
    string read(const string& text, bool* failed = nullptr, const string& name = "c.cfg") {
        const string path = dir.write(name, text);
        // PATH holds nothing but bin while reading, so the resolved paths do not depend on the
        // programs installed on the machine.
        PathEnv env(bin);
        ::testing::internal::CaptureStderr();
        bool f = false;
        // A fatal error is caught here so that the captured standard error is still collected
        // below; the capture would otherwise stay open for the next reader.
        try {
            EXPECT_TRUE(read_compress_cfg(cfg.archivers, path));
        } catch (const Fatal&) {
            f = true;
        }
        if (failed) *failed = f;
        return ::testing::internal::GetCapturedStderr();
    }
    // Builds the prefix of a message, for example the path of c.cfg followed by " -- line #2,".
    // Line numbers count from 1.
    string pos(int line, const string& name = "c.cfg") const {
        return dir / name + " -- line #" + std::to_string(line) + ",";
    }
    TempDir dir;
    string bin;
};

// The two definitions mix the accepted forms: comments, indentation, platform words before a
// keyword, and keywords in any case. The last line shows that End closes a definition with some
// other word after it.
const char* kTwo =
    "; archivers\n"
    "Archiver ZIP\n"
    "  Extension ZIP ; the usual\n"
    "\tIdent 0,504b0304\n"
    "DOS OS2 Add zip -j -q %a %f\n"
    "OS2 Extract unzip -o -j %a %f -d %d\n"
    "View unzip -l %a\n"
    "ratio 3.3\n"
    "End Archiver\n"
    "\n"
    "dos archiver ARJ file\n"
    "Extension arjx\n"
    "IDENT -2,60EA\n"
    "Add arj a %f %a\n"
    "Extract arj e %a %f\n"
    "end x\n";

// Checks each stored field of both definitions, then that a name is matched whole but without
// regard to case.
TEST_F(CompressCfg, ReadsDefinitionsInFileOrder) {
    bool failed = true;
    EXPECT_EQ(read(kTwo, &failed), "");
    ASSERT_FALSE(failed);
    const vector<Archiver>& list = cfg.archivers;
    ASSERT_EQ(list.size(), 2u);
    const Archiver& zip = list[0];
    EXPECT_EQ(zip.name, "ZIP");
    EXPECT_EQ(zip.extension, "ZIP");
    EXPECT_EQ(zip.ident_offset, 0);
    EXPECT_EQ(zip.ident, (Bytes{0x50, 0x4b, 0x03, 0x04}));
    // The command is split at the first blank: the program is replaced by its full path, while the
    // arguments stay as written. text() joins the two again.
    EXPECT_EQ(zip.add.program, bin + "zip");
    EXPECT_EQ(zip.add.rest, "-j -q %a %f");
    EXPECT_EQ(zip.add.text(), bin + "zip -j -q %a %f");
    EXPECT_EQ(zip.extract.text(), bin + "unzip -o -j %a %f -d %d");
    // The View command is stored as written, without the path look-up done for Add and Extract.
    EXPECT_EQ(zip.view, "unzip -l %a");
    // 3.3 is stored as 32, not 33; the single precision value lies just below 3.3 and the product
    // is cut.
    EXPECT_EQ(zip.ratio, 32);
    // The second starts empty: nothing of the first is carried over.
    const Archiver& arj = list[1];
    // The name is the whole rest of the line, blanks included.
    EXPECT_EQ(arj.name, "ARJ file");
    // Extensions are cut to three characters, so "arjx" becomes "arj".
    EXPECT_EQ(arj.extension, "arj");
    // A negative offset is kept as such; it counts from the end of the archive.
    EXPECT_EQ(arj.ident_offset, -2);
    EXPECT_EQ(arj.ident, (Bytes{0x60, 0xea}));
    EXPECT_EQ(arj.view, "");
    EXPECT_EQ(arj.ratio, 0);
    EXPECT_EQ(find_archiver(cfg.archivers, "arj FILE"), &arj);
    EXPECT_EQ(find_archiver(cfg.archivers, "ARJ"), nullptr);
}

TEST_F(CompressCfg, ErrorsAreFatalWithExactTexts) {
    // The four parts that a definition must have. View and Ratio are optional, so a text with
    // these lines can be closed.
    const string ok = "Extension z\nIdent 0,50\nAdd zip %a %f\nExtract unzip %a %f\n";
    struct Case {
        string text;
        string err;
    } cases[] = {
        {"Archiver A\nArchiver B\n", pos(2) + " no `End Archiver' found for `A'\n"},
        {"End Archiver\n", pos(1) + " unexpected `End Archiver' found\n"},
        {"Archiver A\nEnd\n", pos(2) + " syntax error (empty argument): `End'\n"},
        {"Archiver A\nExtension ; none\n", pos(2) + " syntax error (empty argument): `Extension'\n"},
        {"Archiver A\nOS2 DOS Add zip %a %f\n", pos(2) + " unknown keyword: `DOS'\n"},
        {"Archiver A\nExtensions zip\n", pos(2) + " unknown keyword: `Extensions'\n"},
        {"Archiver A\nIdent 0\n", pos(2) + " Ident syntax: `Ident 0'\n"},
        {"Archiver A\nIdent 0,\n", pos(2) + " Ident syntax: `Ident 0,'\n"},
        {"Archiver A\nIdent 0,5x\n", pos(2) + " Ident syntax: `Ident 0,5x'\n"},
        {"Archiver A\nIdent 4294967296,50\n", pos(2) + " Ident syntax: `Ident 4294967296,50'\n"},
        {"Archiver A\nAdd zip %a\n", pos(2) + " %a or %f missing for `Add'\n"},
        {"Archiver A\nExtract unzip %f\n", pos(2) + " %a or %f missing for `Extract'\n"},
        {"Archiver A\nAdd nosuchzip %a %f\n",
         pos(2) + " archiver not found in curdir or PATH: `nosuchzip'\n"},
        // Outside a definition the program is still looked for.
        {"Add nosuchzip %a %f\n", pos(1) + " archiver not found in curdir or PATH: `nosuchzip'\n"},
        {"Archiver A\nRatio much\n", pos(2) + " incorrect ratio `much'\n"},
        {"Archiver A\nRatio -1\n", pos(2) + " incorrect ratio `-1'\n"},
        {"Archiver A\nRatio inf\n", pos(2) + " incorrect ratio `inf'\n"},
        {"Archiver A\nRatio 1e30\n", pos(2) + " incorrect ratio `1e30'\n"},
        {"Archiver A\nIdent 0,50\nAdd zip %a %f\nExtract unzip %a %f\nEnd Archiver\n",
         pos(5) + " no `Extention' defined for `A'\n"},
        {"Archiver A\nExtension z\nIdent 0,50\nExtract unzip %a %f\nEnd Archiver\n",
         pos(5) + " no `Add' defined for `A'\n"},
        {"Archiver A\nExtension z\nIdent 0,50\nAdd zip %a %f\nEnd Archiver\n",
         pos(5) + " no `Extract' defined for `A'\n"},
        {"Archiver A\nExtension z\nAdd zip %a %f\nExtract unzip %a %f\nEnd Archiver\n",
         pos(5) + " no `Ident' defined for `A'\n"},
        // The second definition has no Add of its own.
        {"Archiver A\n" + ok + "End Archiver\nArchiver B\nExtension z\nIdent 0,50\n"
         "Extract unzip %a %f\nEnd Archiver\n",
         pos(11) + " no `Add' defined for `B'\n"},
        {"Archiver A\n" + ok + "\n\n", pos(5) + " unexpected end of file\n"},
    };
    for (const Case& c : cases) {
        bool failed = false;
        // Standard error gets a bell in front and one more newline at the end, which the expected
        // texts leave out.
        EXPECT_EQ(read(c.text, &failed), "\a" + c.err + "\n") << c.text;
        EXPECT_TRUE(failed) << c.text;
        // Drops what a case has stored, so that the next one starts with an empty list.
        cfg.archivers.clear();
    }
}

TEST_F(CompressCfg, ErrorsAreLoggedAtLevelZero) {
    LogCapture log(0);
    bool failed = false;
    read("Archiver A\nWhatever x\n", &failed);
    EXPECT_TRUE(failed);
    // The log line holds the same text without the bell and the newlines.
    EXPECT_EQ(log.lines(), vector<string>{pos(2) + " unknown keyword: `Whatever'"});
}

TEST_F(CompressCfg, RatioIsSinglePrecisionTimesTen) {
    struct Case {
        const char* text;
        std::int32_t ratio;
    } cases[] = {{"3.3", 32}, {"3.5", 35}, {"2", 20}, {"4.1", 40}, {"0.05", 0}, {"2.5x", 25}};
    for (const Case& c : cases) {
        read(string("Archiver A\nExtension z\nIdent 0,50\nAdd zip %a %f\nExtract unzip %a %f\n"
                    "Ratio ") + c.text + "\nEnd Archiver\n");
        ASSERT_EQ(cfg.archivers.size(), 1u) << c.text;
        EXPECT_EQ(cfg.archivers[0].ratio, c.ratio) << c.text;
        cfg.archivers.clear();
    }
}

// Digits are read in pairs and a single last digit forms a byte of its own: ABC gives ab and 0c.
// Blanks may follow the comma but not precede it, and text after the digits is ignored.
// -2147483649 is one below the 32-bit range.
TEST_F(CompressCfg, IdentArguments) {
    struct Case {
        const char* arg;
        bool ok;
        std::int32_t offset;
        Bytes bytes;
    } cases[] = {
        {"0,504b0304", true, 0, {0x50, 0x4b, 0x03, 0x04}},
        {"-22,504b0506", true, -22, {0x50, 0x4b, 0x05, 0x06}},
        {"2,  2d6c68 trailing", true, 2, {0x2d, 0x6c, 0x68}},
        {"+3,ABC", true, 3, {0xab, 0x0c}},
        {"0", false, 0, {}},
        {"0,", false, 0, {}},
        {"0 ,50", false, 0, {}},
        {"x,50", false, 0, {}},
        {",50", false, 0, {}},
        {"0,g0", false, 0, {}},
        {"-2147483649,50", false, 0, {}},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        // Starts at a value that no case expects, so an offset of 0 must really have been written.
        std::int32_t offset = 99;
        EXPECT_EQ(parse_ident(c.arg, bytes, offset), c.ok) << c.arg;
        // After a failure the two outputs are not looked at; callers should not rely on them
        // either.
        if (!c.ok) continue;
        EXPECT_EQ(offset, c.offset) << c.arg;
        EXPECT_EQ(bytes, c.bytes) << c.arg;
    }
}

// The same names exist in two directories, so each result shows which place was searched first and
// which files count as programs.
TEST_F(CompressCfg, ProgramsAreFoundInTheCurrentDirectoryThenAlongPath) {
    const string other = dir.mkdir("other") + "/";
    exe("other/zip");
    exe("other/pack.sh");
    dir.write("other/notexec", "#!/bin/sh\n");
    dir.write("bin/notexec", "#!/bin/sh\n");
    // A script only needs to be readable: it runs through /bin/sh.
    dir.write("other/unpack.cmd", "exit 0\n");
    {
        ChangeDir cd(other);
        // PATH holds a directory that does not exist and an empty entry before bin. Neither may
        // end the search, since unzip is found in bin.
        PathEnv env("/nonexistent::" + bin);
        // zip exists in both places and the one in the current directory wins.
        EXPECT_EQ(find_program("zip"), other + "zip");
        EXPECT_EQ(find_program("unzip"), bin + "unzip");
        EXPECT_EQ(find_program("unpack.cmd"), other + "unpack.cmd");
        // A name that already has a full path is returned unchanged.
        EXPECT_EQ(find_program(bin + "arj"), bin + "arj");
        // A file that cannot be run is no program, here or along PATH.
        EXPECT_EQ(find_program("notexec"), std::nullopt);
        // The suffix is part of the name: zip.exe does not fall back to zip.
        EXPECT_EQ(find_program("zip.exe"), std::nullopt);
        // A directory is no program, although it exists and can be entered.
        EXPECT_EQ(find_program(bin), std::nullopt);
    }
    {
        // A relative PATH entry lies below the current directory.
        ChangeDir cd(dir.path());
        PathEnv env("other");
        // The result is a full path even though the PATH entry is relative, so it stays usable
        // after a change of directory.
        EXPECT_EQ(find_program("pack.sh"), dir / "other/pack.sh");
    }
}

// The old list is given up when the new file delivers a definition, not when the file is opened.
// One new definition therefore replaces both old ones.
TEST_F(CompressCfg, ASecondFileReplacesTheListWithItsFirstDefinition) {
    read(kTwo);
    ASSERT_EQ(cfg.archivers.size(), 2u);
    // A file without definitions leaves the list as it was.
    read("; nothing\n", nullptr, "empty.cfg");
    EXPECT_EQ(cfg.archivers.size(), 2u);
    read("Archiver Z7\nExtension 7z\nIdent 0,377abcaf271c\nAdd zip %a %f\nExtract unzip %a %f\n"
         "End Archiver\n", nullptr, "other.cfg");
    ASSERT_EQ(cfg.archivers.size(), 1u);
    EXPECT_EQ(cfg.archivers[0].name, "Z7");
}

TEST_F(CompressCfg, LongLinesAreReadInPiecesAndCrLfEndsALine) {
    // 254 characters of one line form a piece of their own; the rest is the
    // next line.
    const string view = "View " + string(249, 'v');
    bool failed = false;
    // "View " and 249 letters make 254 characters, so "Extension z" is read as a line of its own
    // although no newline stands between them.
    string err = read("Archiver A\r\n" + view + "Extension z\r\nIdent 0,50\nAdd zip %a %f\n"
                      "Extract unzip %a %f\nEnd A\n", &failed);
    EXPECT_FALSE(failed) << err;
    ASSERT_EQ(cfg.archivers.size(), 1u);
    // The view command is cut to 127 characters, well short of the 249 given.
    EXPECT_EQ(cfg.archivers[0].view, string(127, 'v'));
    EXPECT_EQ(cfg.archivers[0].extension, "z");
}

TEST_F(CompressCfg, ListingAtLevelFive) {
    LogCapture log(5);
    read("Archiver ZIP\nExtension zip\nIdent -22,504B0506\nAdd zip %a %f\nExtract unzip %f %a\n"
         "Ratio 2\nEnd Archiver\n");
    // Signature bytes are listed in hexadecimal without leading zeros, so 05 06 appears as "5 6",
    // and a blank follows the last one. A missing View still gets its line, and %f may come before
    // %a.
    EXPECT_EQ(log.lines(), (vector<string>{
                               "Archiver: ZIP",
                               "                Ext:     zip",
                               "                Add:     " + bin + "zip %a %f",
                               "                Extract: " + bin + "unzip %f %a",
                               "                View:    ",
                               "                Ratio:   20",
                               "                Ident:   off=-22  50 4b 5 6 ",
                           }));
}

// A file that cannot be opened is reported by the return value and a log line, not by the fatal
// error that a bad line causes.
TEST_F(CompressCfg, UnreadableFileGivesFalse) {
    LogCapture log(3);
    EXPECT_FALSE(read_compress_cfg(cfg.archivers, dir / "missing.cfg"));
    EXPECT_EQ(log.lines(), vector<string>{"can`t open compress config `" + dir / "missing.cfg'"});
}

// The returned reference points into the list itself. The ratio argument is both input and output:
// a stored ratio overwrites it, and a stored 0 leaves it alone.
TEST_F(CompressCfg, ReadCompressBlockSetsTheRatioOrIsFatal) {
    read(kTwo);
    LogCapture log(4);
    long ratio = 32;
    EXPECT_EQ(&read_compress_block(cfg.archivers, "zip", ratio), &cfg.archivers[0]);
    EXPECT_EQ(ratio, 32);  // 3.3 stored as 32
    ratio = 50;
    EXPECT_EQ(&read_compress_block(cfg.archivers, "ARJ FILE", ratio), &cfg.archivers[1]);
    EXPECT_EQ(ratio, 50);  // no Ratio line: the ratio in force stays
    // Entry 1 belongs to the second call, as each successful call logs one line here.
    EXPECT_EQ(log.lines()[1], "read_compress_block: got ratio:50, addstr:`" + bin + "arj a %f %a'");
    ::testing::internal::CaptureStderr();
    // The definition is sought by name after reading is over, so this message has neither the bell
    // nor a file position.
    EXPECT_THROW(read_compress_block(cfg.archivers, "RAR", ratio), Fatal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "read_compress_block error: packer undefined : `RAR'\n");
}

// ---- signatures ----

class Signatures : public CompressCfg {
protected:
    // Defines archivers through the normal reader, so the signatures pass through the same parsing
    // as in a real file.
    void define(const string& defs) {
        bool failed = false;
        string err = read(defs, &failed);
        ASSERT_FALSE(failed) << err;
    }
    // Varies the name and signature alone; the other lines are there because a definition without
    // them is fatal.
    static string def(const string& name, const string& ident) {
        return "Archiver " + name + "\nExtension x\nIdent " + ident +
               "\nAdd zip %a %f\nExtract unzip %a %f\nEnd Archiver\n";
    }
    // Returns a pointer into the archiver's own name, valid until the list is changed. "none"
    // stands for no match, so that the texts can be compared directly.
    const char* name_of(const string& path) {
        const Archiver* a = detect_arctype(cfg.archivers, path);
        return a ? a->name.c_str() : "none";
    }
};

TEST_F(Signatures, OffsetsFromStartAndEndAndFirstMatchWins) {
    // Order matters: the first two files also begin with a zero byte and would match ANY if it
    // came before LHA and ZIPEND.
    define(def("LHA", "2,2d6c68") + def("ZIPEND", "-4,504b0506") + def("ANY", "0,00") +
           def("ALSO", "0,00"));
    // The length is given because the text contains zero bytes. The bytes 2d 6c 68 are "-lh",
    // found at offset 2.
    EXPECT_STREQ(name_of(dir.write("a", string("\0\0-lh5-", 7))), "LHA");
    // The file has 8 bytes, so offset -4 leads to position 4, where PK begins.
    EXPECT_STREQ(name_of(dir.write("b", string("\0\0\0\0PK\x05\x06", 8))), "ZIPEND");
    EXPECT_STREQ(name_of(dir.write("c", string("\0\0\0\0\0\0\0\0", 8))), "ANY");
}

TEST_F(Signatures, AShortFileEndsTheSearch) {
    // SHORT would match, since 41 is the letter A that the file begins with; the result "none"
    // therefore proves that the search stopped at LONG.
    define(def("LONG", "10,01") + def("SHORT", "0,41"));
    LogCapture log(4);
    // The first signature lies outside the file: the second is not tried.
    EXPECT_STREQ(name_of(dir.write("short", "AB")), "none");
    // Seeking past the end of a file is allowed, so the forward case fails at the read. Going back
    // 10 bytes in a 2-byte file would lead before its start, so there the seek itself fails.
    EXPECT_EQ(log.lines(), (vector<string>{"detect_arctype: seeking 10 bytes forward",
                                           "detect_arctype: read error"}));
    cfg.archivers.clear();
    define(def("BACK", "-10,01") + def("SHORT", "0,41"));
    EXPECT_STREQ(name_of(dir.write("short", "AB")), "none");
    EXPECT_EQ(log.lines().back(), "detect_arctype: seek error");
}

// Both failures give a null result and a log line; the missing file also has its path on standard
// error. The system's reason after the path is not compared.
TEST_F(Signatures, MissingOrNonRegularArchivesAreReported) {
    define(def("ANY", "0,00"));
    LogCapture log(0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(detect_arctype(cfg.archivers, dir / "none.zip"), nullptr);
    const string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without writer would block an ordinary open.
    EXPECT_EQ(detect_arctype(cfg.archivers, fifo), nullptr);
    const string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir / "none.zip: "), string::npos) << err;
    EXPECT_EQ(log.lines(), (vector<string>{"error opening archive `" + dir / "none.zip'",
                                           "error opening archive `" + fifo + "'"}));
}

TEST_F(Signatures, RealArchivesAreRecognised) {
    NEED_PEERS("zip", "arj", "7z", "lha");
    // The packet is packed by each program in turn, so the archives differ in format and not in
    // content.
    const string pkt = dir.write("0000abcd.pkt", string(200, 'p'));
    const string d = dir.path();
    // Output is discarded; the exit status alone tells whether the command worked.
    auto sh = [](const string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
    ASSERT_EQ(sh("cd " + d + " && zip -q -j bundle.zip 0000abcd.pkt"), 0);
    ASSERT_EQ(sh("cd " + d + " && arj a -y bundle.arj 0000abcd.pkt"), 0);
    ASSERT_EQ(sh("cd " + d + " && 7z a -bd bundle.7z 0000abcd.pkt"), 0);
    // The added zero byte marks the end of the archive, where the next member header would start.
    dir.write("bundle.lzh", lha_member("0000ABCD.PKT", string(200, 'p')) + '\0');
    // The hand-made archive is one that lha itself reads.
    ASSERT_EQ(sh("cd " + d + " && lha t bundle.lzh"), 0);
    dir.write("plain.txt", "just some text, no archive at all");
    (void)pkt;

    // A zip file matches both ZIP and ZIPEND, and gets ZIP because that one is defined first.
    define(def("ZIP", "0,504b0304") + def("ARJ", "0,60ea") + def("LHA", "2,2d6c68") +
           def("7Z", "0,377abcaf271c") + def("ZIPEND", "-22,504b0506"));
    EXPECT_STREQ(name_of(d + "bundle.zip"), "ZIP");
    EXPECT_STREQ(name_of(d + "bundle.arj"), "ARJ");
    EXPECT_STREQ(name_of(d + "bundle.lzh"), "LHA");
    EXPECT_STREQ(name_of(d + "bundle.7z"), "7Z");
    EXPECT_STREQ(name_of(d + "plain.txt"), "none");
    // The end-of-archive record of a zip without comment, 22 bytes from the end.
    cfg.archivers.clear();
    // With ZIPEND alone, the same zip is recognised from its end, while the arj file has no such
    // record and stays unknown.
    define(def("ZIPEND", "-22,504b0506"));
    EXPECT_STREQ(name_of(d + "bundle.zip"), "ZIPEND");
    EXPECT_STREQ(name_of(d + "bundle.arj"), "none");
}

}  // namespace
}  // namespace qordep::test
