// Time-stamp files with the real binary: each file holds its own stamps. An
// area that a file has no record of starts from 0 in that file, whatever an
// earlier Scan of the run (with another file, or none) read. A later scan
// with the same file reads every message that came after a scan looked at
// the area, and every message whose handling failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "support/bytes.h"
#include "support/msg_file.h"

namespace qordep::test {
namespace {

struct Kind {
    const char* name;
    const char* area;  // the configuration line of FIDO.TEST
};

const Kind kKinds[] = {
    {"jam", "JAMAREA areas/jam/base FIDO.TEST\n"},
    {"squish", "SQUISHAREA areas/sq/base FIDO.TEST\n"},
    {"msg", "FIDOAREA areas/msg FIDO.TEST\n"},
};

// Mail made here ends in our Via line: reading it changes nothing.
const char* const kScripts =
    "sub make { CreateMail('FIDO.TEST', '@2:5020/7 All', '-s @' . $_) for qw(m1 m2 m3) }\n"
    "sub touch { Scan('FIDO.TEST'); ReadMsg(); AddLine('touched'); }\n"
    "sub export { Scan('FIDO.TEST', 'export.ts'); my $n = 0; $n++ while ReadMsg();"
    " Log(0, \"EXPORTED $n\"); }\n";

// A second on the wall clock that no file of the test has reached: even, as
// Squish dates count in steps of two seconds.
std::time_t future_even_second() {
    return (std::time(nullptr) + 7200) & ~std::time_t(1);
}

// The stamp stored for `tag` in a time-stamp file; -1 when it holds none.
long long stored_stamp(const std::string& file, const std::string& tag) {
    for (std::size_t at = 0; at + 24 <= file.size(); at += 24)
        if (file.compare(at, tag.size() + 1, tag.c_str(), tag.size() + 1) == 0)
            return rd32(file, at + 20);
    return -1;
}

// Gives the file `path` the last-write time `t`.
void set_mtime(const std::string& path, std::time_t t) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// The subjects the "export" script logged, in the order read.
std::vector<std::string> exported(const Sandbox& sb) {
    std::vector<std::string> out;
    for (const std::string& l : sb.log_lines())
        if (l.rfind("READ ", 0) == 0) out.push_back(l.substr(5));
    return out;
}

// A script that scans the area without a file and writes one message back;
// then, in the same run, a Scan with a brand-new time-stamp file: every
// message is exported, and the file keeps the time read for the next run.
TEST(TimeStampFile, NewFileExportsEveryMessageAfterAScanWithoutAFile) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Sandbox sb;
        for (const char* d : {"areas/jam", "areas/sq", "areas/msg"}) sb.make_dir(d);
        sb.write_config(minimal_config(std::string("DEBUG 1\nCHAT OFF\nFIDOAREA areas/msg/net NET\n") +
                                       k.area));
        sb.make_dir("areas/msg/net");
        for (const char* s : {"make.pl", "touch.pl", "export.pl"}) sb.write_script(s, kScripts);
        // Each run in a second of its own: mail of the seconds a scan ran
        // in may be read once more.
        const std::time_t x = future_even_second();
        sb.freeze_clock(x);
        RunResult r = sb.run({"make"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();

        sb.write_file("qordep.log", "");
        sb.freeze_clock(x + 10);
        r = sb.run({"touch", "export"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        std::vector<std::string> log = sb.log_lines();
        EXPECT_EQ(1, count_containing(log, "   1 updated in FIDO.TEST")) << sb.log();
        EXPECT_EQ(1, count_equal(log, "EXPORTED 3")) << sb.log();
        const std::string ts = sb.read_file(sb.work() + "export.ts");
        EXPECT_EQ(0, stored_stamp(ts, "NET"));
        EXPECT_GT(stored_stamp(ts, "FIDO.TEST"), 0);

        // The file's own stamp holds: nothing new, nothing exported.
        sb.write_file("qordep.log", "");
        sb.freeze_clock(x + 20);
        r = sb.run({"export"});
        ASSERT_EQ(0, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(1, count_equal(sb.log_lines(), "EXPORTED 0")) << sb.log();
    }
}

const char* const kRescanScripts =
    "sub makea { CreateMail('FIDO.TEST', '@2:5020/7 All', '-s @a') }\n"
    "sub makeb { CreateMail('FIDO.TEST', '@2:5020/7 All', '-s @b') }\n"
    "sub touch { Scan('FIDO.TEST', 'export.ts'); while (ReadMsg()) { AddLine('touched') } }\n"
    "sub export { Scan('FIDO.TEST', 'export.ts');"
    " while (ReadMsg()) { Log(0, 'READ ' . GetSubject()) } }\n";

void prepare_rescan_home(Sandbox& sb, const Kind& k) {
    for (const char* d : {"areas/jam", "areas/sq", "areas/msg"}) sb.make_dir(d);
    sb.write_config(minimal_config(std::string("DEBUG 1\nCHAT OFF\n") + k.area));
    for (const char* s : {"makea.pl", "makeb.pl", "touch.pl", "export.pl"})
        sb.write_script(s, kRescanScripts);
}

void run_ok(Sandbox& sb, const std::string& script) {
    sb.write_file("qordep.log", "");
    const RunResult r = sb.run({script});
    ASSERT_EQ(0, r.exit_code) << script << "\n" << r.err << sb.log();
}

// Message a is made and exported, then message b is made in the very second
// the export ran (the clock stands still): the next export reads b. Messages
// of the seconds a scan ran in may be read once more, but once the clock has
// moved on, a scan reads nothing again.
TEST(TimeStampFile, MailWrittenInTheSecondAScanRanIsReadByTheNextScan) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Sandbox sb;
        prepare_rescan_home(sb, k);
        const bool msg = std::string(k.name) == "msg";
        // *.MSG messages are dated by the kernel's clock, which the test
        // cannot stop: it sets their times, to a second that has passed (a
        // file counts as written no later than its status last changed).
        const std::time_t x = future_even_second() - 3 * 7200;
        sb.freeze_clock(x);
        run_ok(sb, "makea");
        if (msg) set_mtime(sb.path("areas/msg/1.msg"), x);
        run_ok(sb, "export");
        EXPECT_EQ(std::vector<std::string>{"a"}, exported(sb)) << sb.log();

        run_ok(sb, "makeb");
        if (msg) set_mtime(sb.path("areas/msg/2.msg"), x);
        run_ok(sb, "export");
        const std::vector<std::string> second = exported(sb);
        EXPECT_EQ(1, std::count(second.begin(), second.end(), "b")) << sb.log();

        sb.freeze_clock(x + 10);
        run_ok(sb, "export");
        sb.freeze_clock(x + 20);
        run_ok(sb, "export");
        EXPECT_TRUE(exported(sb).empty()) << sb.log();
    }
}

// A message changed and written back by a scan with a time-stamp file keeps
// the time it was read with: the change is no new mail, and the next scan
// with the file does not read it again.
TEST(TimeStampFile, AMessageWrittenBackIsNotReadAgain) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Sandbox sb;
        prepare_rescan_home(sb, k);
        const std::time_t x = future_even_second();
        sb.freeze_clock(x);
        run_ok(sb, "makea");
        run_ok(sb, "makeb");
        sb.freeze_clock(x + 10);
        run_ok(sb, "touch");
        EXPECT_EQ(2, count_containing(sb.log_lines(), "updated in FIDO.TEST")) << sb.log();
        sb.freeze_clock(x + 20);
        run_ok(sb, "export");
        EXPECT_TRUE(exported(sb).empty()) << sb.log();
    }
}

// A message dated a day ahead of the clock (a writer whose clock was
// wrong) is read, and passes over nothing written after it. A *.MSG file
// counts as written when its status last changed, so it is read once; in
// Squish and JAM bases, whose dates are the writers', it is read again
// until the clock reaches its date.
TEST(TimeStampFile, AMessageDatedAheadOfTheClockPassesOverNothing) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Sandbox sb;
        prepare_rescan_home(sb, k);
        const bool msg = std::string(k.name) == "msg";
        const std::time_t ahead = future_even_second() + 86400;
        sb.freeze_clock(ahead);
        run_ok(sb, "makea");
        if (msg) {
            set_mtime(sb.path("areas/msg/1.msg"), ahead);
            // The write-back must fall into a later second than the file's
            // status change, which dates it.
            const std::time_t changed = std::time(nullptr);
            while (std::time(nullptr) == changed) ::usleep(10000);
        }
        sb.freeze_clock(0);
        // Read and changed: written back, it keeps the time it was read with.
        run_ok(sb, "touch");
        EXPECT_EQ(1, count_containing(sb.log_lines(), "updated in FIDO.TEST")) << sb.log();
        run_ok(sb, "export");
        EXPECT_EQ(msg ? std::vector<std::string>{} : std::vector<std::string>{"a"}, exported(sb))
            << sb.log();

        run_ok(sb, "makeb");
        run_ok(sb, "export");
        const std::vector<std::string> second = exported(sb);
        EXPECT_EQ(1, std::count(second.begin(), second.end(), "b")) << sb.log();
        if (msg) {
            EXPECT_EQ(std::vector<std::string>{"b"}, second) << sb.log();
        }
    }
}

// Netmail 1.msg ... `count`.msg ("mail 1" ...), written an hour ago, a
// second apart in that order.
void write_netmail(Sandbox& sb, int count) {
    const std::time_t hour_ago = std::time(nullptr) - 3600;
    for (int i = 1; i <= count; ++i) {
        const std::string name = "netmail/" + std::to_string(i) + ".msg";
        sb.write_file(name, msg_file("Sysop", "Someone", "mail " + std::to_string(i),
                                     NetAddr{2, 5020, 7, 0}, NetAddr{2, 5020, 1234, 0}, 0x0100,
                                     "\x01INTL 2:5020/7 2:5020/1234\rtext\r"));
        set_mtime(sb.path(name), hour_ago + i);
    }
}

struct FailedCase {
    const char* name;
    const char* handle;     // what the script does with each message
    const char* full_dir;   // the directory that has no room in the first run
    const char* done_line;  // logged once per message handled
};

const FailedCase kFailedCases[] = {
    {"move", "Move('J')", "areas/jam", "Moved to area J"},
    {"copy", "CopyArea('J')", "areas/jam", "Copied to area J"},
    {"write-back", "AddLine('seen')", "netmail", "updated in NETMAIL"},
};

// Netmail routed with a time-stamp file onto a full file system: nothing
// is handled and the run exits 2. The next run, with room again, reads and
// handles every message.
TEST(TimeStampFile, MailWhoseHandlingFailedIsReadAgainByTheNextScan) {
    for (const FailedCase& c : kFailedCases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.make_dir("areas/jam");
        sb.make_dir("netmail");
        sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA netmail NETMAIL\n"
                                       "JAMAREA areas/jam/base J\n"));
        sb.write_script("route.pl", std::string("sub route { Scan('NETMAIL', 'route.ts');"
                                                " while (ReadMsg()) { ") +
                                        c.handle + " } }\n");
        write_netmail(sb, 3);
        sb.write_script("nothing.pl", "sub nothing { }\n");
        run_ok(sb, "nothing");  // the JAM base is made while there is room

        sb.inject_faults(sb.path(c.full_dir), 1, "full", sb.root() + "count");
        sb.write_file("qordep.log", "");
        RunResult r = sb.run({"route"});
        EXPECT_EQ(2, r.exit_code) << r.err << sb.log();
        EXPECT_EQ(0, count_containing(sb.log_lines(), c.done_line)) << sb.log();

        sb.clear_faults();
        run_ok(sb, "route");
        EXPECT_EQ(3, count_containing(sb.log_lines(), c.done_line)) << sb.log();
    }
}

// A script that dies, or a run that ends on a fatal error, while a message
// is in memory leaves it half handled: the next scan with the file reads it
// again, with the message after it.
TEST(TimeStampFile, AMessageLeftInTheMiddleOfItsHandlingIsReadAgain) {
    struct Case {
        const char* name;
        const char* after_read;
        int exit_code;
    };
    for (const Case& c : {Case{"script dies", "die('stopped')", 2},
                          Case{"fatal error", "Move('NOWHERE')", 1}}) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.make_dir("netmail");
        sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nFIDOAREA netmail NETMAIL\n"));
        sb.write_script("stop.pl", std::string("sub stop { Scan('NETMAIL', 'net.ts'); ReadMsg(); ") +
                                       c.after_read + " }\n");
        sb.write_script("export.pl", "sub export { Scan('NETMAIL', 'net.ts');"
                                     " while (ReadMsg()) { Log(0, 'READ ' . GetSubject()) } }\n");
        write_netmail(sb, 2);
        const RunResult r = sb.run({"stop"});
        EXPECT_EQ(c.exit_code, r.exit_code) << r.err << sb.log();
        run_ok(sb, "export");
        EXPECT_EQ((std::vector<std::string>{"mail 1", "mail 2"}), exported(sb)) << sb.log();
    }
}

}  // namespace
}  // namespace qordep::test
