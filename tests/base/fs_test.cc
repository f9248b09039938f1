/*
 * Except for the wildcard and byte-order tables, the tests run on real files in a temporary
 * directory and check what is on disk afterwards as well as what was returned. Scans pass through
 * one mask matcher that minds case, while the scan and the name lookup built around it are
 * case-blind and report names as they stand on disk. Failure shows as an empty list, nullopt,
 * false or -1. Several tests change state of the whole process, such as descriptor 0, the umask or
 * the working directory, and must put it back. Names that differ only in case are taken to be
 * different files, so a case-sensitive file system is needed.
 */
#include "base/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/datetime.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::ChangeDir;
using test::slurp;
using test::TempDir;
namespace sfs = std::filesystem;

// Keeps the order of the entries, so comparing the result with a list checks the sorting too.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// The matcher itself minds case ("abc" does not match "ABC"). A star may stand for nothing, a
// question mark needs exactly one character, and the mask must cover the whole name. After a
// partial match the star has to take one more character and try again: for "AAAB" and "*AAB" an
// empty star fails at the third letter, and a star holding one A succeeds. A star in the name is
// an ordinary character.
TEST(WildMatch, StarAndQuestionMark) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"ABC", "A*C", true},   {"ABC", "A?C", true},   {"ABC", "*", true},
        {"ABC", "?BC", true},   {"ABC", "AB?", true},   {"ABC", "A?", false},
        {"ABC", "AB", false},   {"ABC", "*D", false},   {"", "", true},
        {"A", "", false},       {"", "*", true},        {"", "?", false},
        {"ABC", "ABC", true},   {"abc", "ABC", false},  {"ABC", "***", true},
        {"ABC", "*?", true},    {"AB", "*??", true},    {"A", "*??", false},
        {"AXBXC", "*X*C", true}, {"AXBXD", "*X*C", false}, {"X.PKT", "*.PKT", true},
        {"X.PKT.TMP", "*.PKT", false}, {"0064000A.OUT", "*.?UT", true},
        {"AAAB", "*AAB", true}, {"ABAB", "*AB", true},  {"ABA", "*AB", false},
        {"A*B", "A?B", true},   {"MISSISSIPPI", "M*SS*PP?", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wild_match(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

// The directory dir.pkt fits the mask but is left out because directories were not asked for.
// x.pkt.tmp fails because the mask must reach the end of the name.
TEST(FindFiles, MatchesWithoutRegardToCaseAndKeepsDiskNames) {
    TempDir t;
    t.write("0064000a.out", "1234");
    t.write("ABC.PKT", "");
    t.write("def.pkt", "");
    t.write("x.pkt.tmp", "");
    t.mkdir("dir.pkt");
    auto found = find_files(t.path() + "*.PKT");
    EXPECT_EQ(names(found), (std::vector<std::string>{"ABC.PKT", "def.pkt"}));
    for (const auto& e : found) EXPECT_FALSE(e.is_dir);

    found = find_files(t.path() + "*.?UT");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "0064000a.out");
    EXPECT_EQ(found[0].size, 4u);
}

TEST(FindFiles, DirectoryPartMatchesCaseBlindToo) {
    TempDir t;
    t.mkdir("Out");
    t.write("Out/a.flo", "");
    // The mask's directory is opened as written; its case only matters to
    // the file system, the match itself is case-blind over the full path.
    EXPECT_EQ(names(find_files(t.path() + "Out/*.FLO")), std::vector<std::string>{"a.flo"});
    // Only the last part of the mask is matched; the part before it is a path to open, and "OUT"
    // is not "Out" on disk.
    EXPECT_TRUE(find_files(t.path() + "OUT/*.FLO").empty());  // no such directory
}

// The second argument adds directories to the files, and with them the entries "." and "..", which
// a caller that walks down a tree has to skip.
TEST(FindFiles, DirectoriesOnlyWhenWanted) {
    TempDir t;
    t.mkdir("sub");
    t.write("file", "");
    EXPECT_EQ(names(find_files(t.path() + "*")), std::vector<std::string>{"file"});
    auto all = find_files(t.path() + "*", true);
    std::vector<std::string> expect{".", "..", "file", "sub"};
    EXPECT_EQ(names(all), expect);
    for (const auto& e : all) EXPECT_EQ(e.is_dir, e.name != "file") << e.name;
    // A mask without wildcards still goes through the scan, so "SUB" finds "sub".
    auto one = find_files(t.path() + "SUB", true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].is_dir);
}

// Plain byte order would put "B0.pkt" before "b.pkt". With case set aside the first letters are
// equal and the next character decides: '.' comes before '0' and before '_', so "b.pkt" precedes
// "B0.pkt" and "A.pkt" precedes "a_.pkt".
TEST(FindFiles, SortedCaseBlind) {
    TempDir t;
    for (const char* n : {"b.pkt", "A.pkt", "c.PKT", "a_.pkt", "B0.pkt"}) t.write(n, "");
    EXPECT_EQ(names(find_files(t.path() + "*.pkt")),
              (std::vector<std::string>{"A.pkt", "a_.pkt", "b.pkt", "B0.pkt", "c.PKT"}));
}

// The entry carries the bare name, with no "./" in front.
TEST(FindFiles, MaskWithoutDirectoryScansTheWorkingDirectory) {
    TempDir t;
    t.write("one.pkt", "");
    ChangeDir cd(t.path());
    EXPECT_EQ(names(find_files("*.PKT")), std::vector<std::string>{"one.pkt"});
}

// A missing directory gives the same empty list as one without matches, so a caller cannot tell
// them apart by the result. A link whose target is gone has a name that fits but no file behind
// it.
TEST(FindFiles, MissingDirectoryAndDanglingLinksGiveNothing) {
    TempDir t;
    EXPECT_TRUE(find_files(t.path() + "nodir/*").empty());
    ASSERT_EQ(symlink((t / "gone").c_str(), (t / "link.pkt").c_str()), 0);
    EXPECT_TRUE(find_files(t.path() + "*.pkt").empty());
}

TEST(FindFiles, CarriesTheModificationTimeAsDosWords) {
    TempDir t;
    std::string p = t.write("f", "");
    std::time_t when = 1005665400;  // 2001-11-13 15:30:00 UTC
    // Access and modification time are both set, with no fraction of a second. The 16-bit time
    // word cannot tell all 86400 seconds of a day apart, so the way back at the end is exact only
    // because this time falls on an even second.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto found = find_files(t.path() + "F");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mtime, when);
    std::uint16_t tw, dw;
    unix_to_stamp_words(tw, dw, when);
    EXPECT_EQ(found[0].dos_time, tw);
    EXPECT_EQ(found[0].dos_date, dw);
    EXPECT_EQ(fdate_to_unix(found[0].dos_time, found[0].dos_date), when);
}

// The directory part must exist as written; only the last part is looked up without regard to
// case, and it comes back in its spelling on disk. With both "twin" and "TWIN" present, "Twin" has
// two candidates and no exact one, so the answer is nullopt, not an arbitrary pick.
TEST(FindName, ExactFirstThenUniqueCaseBlindMatch) {
    TempDir t;
    t.write("Area.SQD", "");
    t.write("twin", "");
    t.write("TWIN", "");
    EXPECT_EQ(find_name(t / "Area.SQD"), t / "Area.SQD");
    EXPECT_EQ(find_name(t / "area.sqd"), t / "Area.SQD");
    EXPECT_EQ(find_name(t / "twin"), t / "twin");     // exact wins
    EXPECT_EQ(find_name(t / "Twin"), std::nullopt);   // ambiguous
    EXPECT_EQ(find_name(t / "missing"), std::nullopt);
    EXPECT_EQ(find_name(t / "nodir/x"), std::nullopt);
    ChangeDir cd(t.path());
    EXPECT_EQ(find_name("AREA.sqd"), "Area.SQD");
}

// Creating a file under the returned name reuses "base.JLR" where a variant exists, so no second
// file differing only in case appears. With no variant the path comes back unchanged.
TEST(CreationName, UsesAnExistingCaseVariant) {
    TempDir t;
    t.write("base.JLR", "");
    EXPECT_EQ(creation_name(t / "base.jlr"), t / "base.JLR");
    EXPECT_EQ(creation_name(t / "new.jlr"), t / "new.jlr");
}

TEST(OpenFd, AboveStandardDescriptorsAndCloseOnExec) {
    TempDir t;
    std::string p = t.write("f", "x");
    // With descriptor 0 closed, the next open would get number 0, which forces open_fd to move the
    // file up. Standard input is put back before the result is checked, so a failed assertion
    // cannot leave later tests without it.
    int saved_in = dup(0);
    ASSERT_GE(saved_in, 0);
    close(0);
    int fd = open_fd(p, O_RDONLY).release();
    dup2(saved_in, 0);
    close(saved_in);
    ASSERT_GE(fd, 0);
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(open_fd(t / "missing", O_RDONLY).get(), -1);
}

// Classic record locks belong to the process: two descriptors in one process would never conflict,
// and closing any descriptor of the file would drop them all. The refusal for b, and its
// persistence after c is closed, show that the lock belongs to the open file behind a.
TEST(Locks, ExclusiveAndHeldPerOpenFile) {
    TempDir t;
    std::string p = t.write("base.jhr", std::string(16, '\0'));
    int a = open_fd(p, O_RDWR).release();
    int b = open_fd(p, O_RDWR).release();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(lock_region(a, 0, 1), 0);
    EXPECT_EQ(lock_region(b, 0, 1), -1);  // another open of the same file
    EXPECT_EQ(lock_region(b, 1, 1), 0);   // a different range is free
    // Closing another descriptor of the file must not drop the lock.
    int c = open_fd(p, O_RDONLY).release();
    close(c);
    EXPECT_EQ(lock_region(b, 0, 1), -1);
    EXPECT_EQ(unlock_region(a, 0, 1), 0);
    EXPECT_EQ(lock_region(b, 0, 1), 0);
    close(a);
    close(b);
}

TEST(Locks, ConflictWithClassicRecordLocksOfOtherProcesses) {
    TempDir t;
    std::string p = t.write("base.sqd", std::string(16, '\0'));
    int fd = open_fd(p, O_RDWR).release();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lock_region(fd, 0, 1), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens the file anew because the inherited fd shares the parent's open file,
        // and with it the lock.
        int cfd = open(p.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        // F_SETLK does not wait, so a held lock shows at once as -1 and becomes exit status 0.
        // _exit skips destructors and the test framework; a normal return would let the child's
        // copy of t remove the directory under the parent.
        _exit(fcntl(cfd, F_SETLK, &fl) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer took a held lock";
    close(fd);
}

TEST(FileSize, TruncateExtendAndLength) {
    TempDir t;
    std::string p = t.write("f", "0123456789");
    int fd = open_fd(p, O_RDWR).release();
    ASSERT_GE(fd, 0);
    // The position is set off zero so that a length taken by seeking to the end without going back
    // would show.
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    EXPECT_EQ(file_length(fd), 10);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);  // position unchanged
    EXPECT_EQ(set_file_size(fd, 4), 0);
    EXPECT_EQ(file_length(fd), 4);
    // Growing from 4 to 6 bytes must give zero bytes, not the "45" that stood there before the
    // cut.
    EXPECT_EQ(set_file_size(fd, 6), 0);
    close(fd);
    EXPECT_EQ(slurp(p), std::string("0123\0\0", 6));
}

// 258 is 1 * 256 + 2, so the low byte 2 comes first. The larger values have bytes of 0x80 and
// above, which would come back wrong if they were widened as signed numbers.
TEST(ByteOrder, LittleEndian) {
    unsigned char b[4];
    put_le32(b, 258);
    EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{2, 1, 0, 0}));
    put_le16(b, 258);
    EXPECT_EQ(std::vector<int>(b, b + 2), (std::vector<int>{2, 1}));
    put_le32(b, 0xA1B2C3D4u);
    EXPECT_EQ(get_le32(b), 0xA1B2C3D4u);
    EXPECT_EQ(b[0], 0xD4);
    put_le16(b, 0xFFEE);
    EXPECT_EQ(get_le16(b), 0xFFEE);
}

TEST(ReadFile, WholeFileOrNothing) {
    TempDir t;
    // The length is given because the data holds a NUL, and the literal is split so that 'c' is
    // not read as another hex digit. Line ends and 0x1a come back untouched, unlike with
    // read_text_file.
    std::string data("a\0b\r\n\x1a" "c", 7);
    EXPECT_EQ(read_file(t.write("f", data)), data);
    EXPECT_EQ(read_file(t / "missing"), std::nullopt);
    EXPECT_EQ(read_file(t.path()), std::nullopt);  // a directory
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
    TempDir t;
    std::string p = t.write("stamps", "old contents");
    ASSERT_TRUE(write_file_atomic(p, "new"));
    EXPECT_EQ(slurp(p), "new");
    ASSERT_TRUE(write_file_atomic(t / "fresh", std::string("\0\1", 2)));
    EXPECT_EQ(slurp(t / "fresh"), std::string("\0\1", 2));
    int count = 0;
    for (auto& e : sfs::directory_iterator(t.path())) {
        (void)e;
        ++count;
    }
    // Just "stamps" and "fresh" remain; a temporary left behind would make it three.
    EXPECT_EQ(count, 2);
}

TEST(WriteFileAtomic, ModeIsMaskedByTheUmask) {
    TempDir t;
    // The umask belongs to the whole process, so it is restored before the first assertion that
    // can leave the test. 0666 without the bits of 027 is 0640; 0600 has none of those bits and
    // stays.
    mode_t old = umask(027);
    bool ok = write_file_atomic(t / "a", "x", 0666);
    bool ok2 = write_file_atomic(t / "b", "x", 0600);
    umask(old);
    ASSERT_TRUE(ok && ok2);
    struct stat st;
    ASSERT_EQ(stat((t / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((t / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, FailureReplacesNothing) {
    TempDir t;
    EXPECT_FALSE(write_file_atomic(t / "nodir/f", "x"));
    // A directory in the way cannot be replaced by a file.
    t.mkdir("busy");
    EXPECT_FALSE(write_file_atomic(t / "busy", "x"));
    EXPECT_TRUE(sfs::is_directory(t / "busy"));
    int count = 0;
    for (auto& e : sfs::directory_iterator(t.path())) {
        (void)e;
        ++count;
    }
    // Only the directory "busy" is there: the temporary written before the replacement failed must
    // be removed again.
    EXPECT_EQ(count, 1);
}

// A message is written whole under a temporary name first: that name sits
// beside the final one, hidden, and matches no mask a scan of the directory
// uses.
TEST(WriteTempFile, HiddenBesideThePathAndMatchedByNoMask) {
    TempDir t;
    std::optional<std::string> tmp = write_temp_file(t / "12.msg", "whole message");
    ASSERT_TRUE(tmp);
    EXPECT_EQ(slurp(*tmp), "whole message");
    const std::string name = sfs::path(*tmp).filename().string();
    // The path of t ends in a slash, so its parent_path is the directory itself. Being in the same
    // directory keeps a later rename within one file system.
    EXPECT_EQ(sfs::path(*tmp).parent_path(), sfs::path(t.path()).parent_path());
    EXPECT_EQ(name[0], '.');
    for (const char* mask : {"*.MSG", "*.PKT", "*.?UT", "*.?LO", "*.BSY", "*.JHR"})
        EXPECT_TRUE(find_files(t / mask).empty()) << mask;
    // The final name appears only once the caller renames the temporary, which is therefore the
    // caller's to rename or remove.
    EXPECT_FALSE(sfs::exists(t / "12.msg"));
    EXPECT_FALSE(write_temp_file(t / "nodir/1.msg", "x"));
}

// A plain rename would silently replace the target. Here a taken target gives -1 with EEXIST and
// both files keep their contents, so a caller can go on to try another name.
TEST(RenameNoreplace, NeverOverwrites) {
    TempDir t;
    std::string a = t.write("a.pkt", "A");
    std::string b = t.write("a.bad", "B");
    errno = 0;
    EXPECT_EQ(rename_noreplace(a, b), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(a), "A");
    EXPECT_EQ(slurp(b), "B");
    EXPECT_EQ(rename_noreplace(a, t / "a.ba0"), 0);
    EXPECT_FALSE(sfs::exists(a));
    EXPECT_EQ(slurp(t / "a.ba0"), "A");
    EXPECT_EQ(rename_noreplace(t / "missing", t / "x"), -1);
}

// CR LF becomes LF, a CR without LF after it stays, and 0x1a ends the text wherever it stands. In
// "a\rb\r\r\n" the first two CRs stay and only the third joins the LF, giving "a\rb\r\n".
TEST(ReadTextFile, TextModeOfOldSystems) {
    TempDir t;
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\nb", "a\nb"},
        {"a\rb\r\r\n", "a\rb\r\n"},
        {"one\r\n\x1atwo\r\n", "one\n"},
        {"\x1a", ""},
        {"x\r", "x\r"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string p = t.write("f", c.bytes);
        EXPECT_EQ(read_text_file(p), c.text);
    }
    EXPECT_EQ(read_text_file(t / "missing"), std::nullopt);
    t.mkdir("d");
    EXPECT_EQ(read_text_file(t / "d"), std::nullopt);
}

}  // namespace
}  // namespace qordep
