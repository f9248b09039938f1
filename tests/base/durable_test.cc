// The run's ledger of written mail: what it holds while the mail waits for
// a flush, and that the flush before a source goes leaves every noted file
// on the disk. The sync calls of this test program pass through a recorder
// (below) that, while a test listens, notes which file or file system each
// one was for and answers it without waiting for the disk.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/consumed.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/process.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qordep::test {
namespace {

struct SyncRecord {
    std::mutex mutex;
    bool listening = false;
    int syncfs_to_fail = 0;             // the next ones fail with EIO
    std::vector<std::string> fsynced;   // the files, by name
    std::vector<std::string> whole;     // a directory of each file system synced whole
    int unlink_error = 0;               // every removal fails with it (0: none does)
    std::vector<std::thread::id> removers;  // the thread of each removal
    std::vector<std::thread::id> whole_by;  // the thread of each syncfs
    bool syncfs_held = false;           // a syncfs waits until it is let go
    std::condition_variable let_go;
};

SyncRecord& record() {
    static SyncRecord r;
    return r;
}

std::string name_of(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Listens for the life of the object.
class Listening {
public:
    explicit Listening(int syncfs_to_fail) {
        std::lock_guard<std::mutex> lock(record().mutex);
        record().listening = true;
        record().syncfs_to_fail = syncfs_to_fail;
        record().fsynced.clear();
        record().whole.clear();
        record().unlink_error = 0;
        record().removers.clear();
        record().whole_by.clear();
        record().syncfs_held = false;
    }
    ~Listening() {
        std::lock_guard<std::mutex> lock(record().mutex);
        record().listening = false;
        record().syncfs_held = false;
        record().let_go.notify_all();
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    std::vector<std::string> fsynced() {
        std::lock_guard<std::mutex> lock(record().mutex);
        return record().fsynced;
    }
    std::vector<std::string> whole() {
        std::lock_guard<std::mutex> lock(record().mutex);
        return record().whole;
    }
    void fail_unlink(int error) {
        std::lock_guard<std::mutex> lock(record().mutex);
        record().unlink_error = error;
    }
    std::vector<std::thread::id> removers() {
        std::lock_guard<std::mutex> lock(record().mutex);
        return record().removers;
    }
    std::vector<std::thread::id> whole_by() {
        std::lock_guard<std::mutex> lock(record().mutex);
        return record().whole_by;
    }
    // While held, a syncfs is noted and then waits.
    void hold_syncfs(bool held) {
        std::lock_guard<std::mutex> lock(record().mutex);
        record().syncfs_held = held;
        record().let_go.notify_all();
    }
};

// Waits for `done` (a hang is cut short and fails the test).
template <typename F>
bool wait_for(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether thread `tid` of this process sleeps (blocked, not running).
bool sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace
}  // namespace qordep::test

extern "C" int fsync(int fd) {
    using qordep::test::record;
    {
        std::lock_guard<std::mutex> lock(record().mutex);
        if (record().listening) {
            record().fsynced.push_back(qordep::test::name_of(fd));
            return 0;
        }
    }
    static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

extern "C" int syncfs(int fd) noexcept {
    using qordep::test::record;
    {
        std::unique_lock<std::mutex> lock(record().mutex);
        if (record().listening) {
            record().whole.push_back(qordep::test::name_of(fd));
            record().whole_by.push_back(std::this_thread::get_id());
            record().let_go.wait(lock, [] { return !record().syncfs_held; });
            if (record().syncfs_to_fail > 0) {
                --record().syncfs_to_fail;
                errno = EIO;
                return -1;
            }
            return 0;
        }
    }
    static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
    return next(fd);
}

// A removal is noted once it is done: a test that sees it noted finds the
// file gone.
extern "C" int unlink(const char* path) noexcept {
    using qordep::test::record;
    static auto next = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
    bool listening = false;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(record().mutex);
        listening = record().listening;
        if (listening) error = record().unlink_error;
    }
    const int rc = error ? -1 : next(path);
    if (error) errno = error;
    if (listening) {
        const int saved = errno;
        std::lock_guard<std::mutex> lock(record().mutex);
        record().removers.push_back(std::this_thread::get_id());
        errno = saved;
    }
    return rc;
}

namespace qordep::test {
namespace {

// A toss into many bases in one directory: each add notes the files it
// wrote with a descriptor of each (kept by the base cache, or handed over
// with a file that got its name now), then the packet the mail came from is
// consumed and flushed in the background. With that many files on one file
// system the flush syncs it whole, so the ledger keeps no descriptors for
// them: it copies none and lets those handed over close, and the writer may
// close its own before the flush. When the syncfs fails, the next flush
// syncs each file (and a new name's directory) by name before the packet
// goes.
TEST(DurableLedger, ManyFilesOnOneFileSystemAreFlushedWithoutDescriptorsKeptForThem) {
    struct Case {
        const char* what;
        bool new_names;
        int syncfs_to_fail;
    } cases[] = {
        {"in place, the syncfs succeeds", false, 0},
        {"in place, the syncfs fails", false, 1},
        {"new names, the syncfs succeeds", true, 0},
        {"new names, the syncfs fails", true, 1},
    };
    constexpr int kFiles = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string bases = dir.mkdir("bases");
        const std::string packet = dir.write("00000001.pkt", "packet");
        LogCapture log;
        const bool failed_before = app().mail_write_failed;
        Listening syncs(c.syncfs_to_fail);
        DurableLedger ledger;
        const DurableMark since = ledger.mark();

        std::vector<std::string> names;
        std::vector<int> fds;
        for (int i = 0; i < kFiles; ++i) {
            names.push_back(dir.write("bases/f" + std::to_string(i), "mail"));
            fds.push_back(::open(names.back().c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_GE(fds.back(), 0);
        }
        auto note = [&](int i) {
            if (c.new_names) ledger.note_new(names[i], UniqueFd(fds[i]));
            else ledger.note_file(names[i], fds[i]);
        };
        for (int i = 0; i < kFiles / 2; ++i) note(i);
        const std::size_t held = open_descriptors();
        for (int i = kFiles / 2; i < kFiles; ++i) note(i);
        // Those handed over are closed, those borrowed stay the writer's.
        EXPECT_EQ(open_descriptors(), c.new_names ? held - kFiles / 2 : held);
        if (!c.new_names)
            for (int fd : fds) ::close(fd);

        ASSERT_TRUE(ledger.consume(since, packet, "error %s %s"));
        EXPECT_FALSE(std::filesystem::exists(packet));
        // The background flush; a hang here is the test runner's to catch.
        while (syncs.whole().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ledger.flush());
        const std::string fs_dir = std::filesystem::canonical(bases).string();
        EXPECT_EQ(syncs.whole(), std::vector<std::string>{fs_dir});

        std::vector<std::string> fsynced = syncs.fsynced();
        std::sort(fsynced.begin(), fsynced.end());
        // The packet's directory, for its removal, either way.
        const std::string packet_dir = std::filesystem::canonical(dir.path()).string();
        std::vector<std::string> every{packet_dir};
        for (const std::string& n : names) every.push_back(std::filesystem::canonical(n).string());
        if (c.new_names) every.push_back(fs_dir);
        std::sort(every.begin(), every.end());
        EXPECT_EQ(fsynced, c.syncfs_to_fail ? every : std::vector<std::string>{packet_dir});
        EXPECT_FALSE(std::filesystem::exists(packet));
        std::vector<std::string> logged;
        if (c.syncfs_to_fail)
            logged.push_back("error flushing `" + fs_dir + "' to disk: Input/output error");
        EXPECT_EQ(log.lines(), logged);
        app().mail_write_failed = failed_before;
    }
}

// A name noted again before a flush, written in place or given its name
// again, stays one entry: the flush syncs each file once, the contents
// before the directory that names them, and the descriptors handed over
// with a name already noted are closed at once.
TEST(DurableLedger, ANameNotedAgainBeforeAFlushIsSyncedOnce) {
    TempDir dir;
    const std::string bases = dir.mkdir("bases");
    const std::string base = dir.write("bases/base", "mail");
    const std::string first = dir.write("bases/1.msg", "mail");
    const std::string second = dir.write("bases/2.msg", "mail");
    Listening syncs(0);
    DurableLedger ledger;
    ledger.note_file(base, -1);  // the ledger keeps its directory open from here on
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        ledger.note_new(first, UniqueFd(::open(first.c_str(), O_RDONLY | O_CLOEXEC)));
        ledger.note_file(base, -1);
    }
    EXPECT_EQ(open_descriptors(), before + 1);
    ledger.note_new(second);
    EXPECT_TRUE(ledger.flush());
    EXPECT_EQ(open_descriptors(), before);
    auto real = [](const std::string& name) { return std::filesystem::canonical(name).string(); };
    EXPECT_EQ(syncs.fsynced(),
              (std::vector<std::string>{real(base), real(first), real(second), real(bases)}));
}

// The run's last flush syncs a file system whole as a background flush
// does, when many files wait on it: it covers what the last tenth of a
// second of a toss wrote. Once a syncfs of a file system failed, the run
// syncs that file system file by file: another syncfs through the same
// descriptor would not report the error again.
TEST(DurableLedger, TheLastFlushSyncsManyFilesWholeUntilASyncfsFails) {
    struct Case {
        const char* what;
        int syncfs_to_fail;
    } cases[] = {
        {"the syncfs succeeds", 0},
        {"the syncfs fails", 1},
    };
    constexpr int kFiles = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string bases = dir.mkdir("bases");
        const std::string fs_dir = std::filesystem::canonical(bases).string();
        LogCapture log;
        const bool failed_before = app().mail_write_failed;
        Listening syncs(c.syncfs_to_fail);
        DurableLedger ledger;

        // Written in two rounds, each flushed by the run itself.
        std::vector<std::string> every;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name =
                    dir.write("bases/r" + std::to_string(round) + "f" + std::to_string(i), "mail");
                ledger.note_new(name, UniqueFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC)));
                every.push_back(std::filesystem::canonical(name).string());
            }
            EXPECT_EQ(ledger.flush(), c.syncfs_to_fail == 0 || round > 0);
        }
        every.push_back(fs_dir);
        every.push_back(fs_dir);  // once a round
        std::sort(every.begin(), every.end());
        std::vector<std::string> fsynced = syncs.fsynced();
        std::sort(fsynced.begin(), fsynced.end());
        if (c.syncfs_to_fail) {
            EXPECT_EQ(syncs.whole(), std::vector<std::string>{fs_dir});
            EXPECT_EQ(fsynced, every);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"error flushing `" + fs_dir +
                                                            "' to disk: Input/output error"});
        } else {
            EXPECT_EQ(syncs.whole(), (std::vector<std::string>{fs_dir, fs_dir}));
            EXPECT_EQ(fsynced, std::vector<std::string>{});
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        }
        app().mail_write_failed = failed_before;
    }
}

// A packet consumed goes with the background flush that covers its mail,
// removed by the flusher: the toss does not wait for the removal (which can
// wait for the disk). A removal that fails is reported by the run, at its
// next call into the ledger, and the packet stays under its consumed name
// for a later run.
TEST(DurableLedger, TheBackgroundFlushRemovesThePacketsItMadeSafe) {
    for (int error : {0, EACCES}) {
        SCOPED_TRACE(error);
        TempDir dir;
        dir.mkdir("bases");
        const std::string packet = dir.write("00000001.pkt", "packet");
        LogCapture log;
        const bool failed_before = app().mail_write_failed;
        Listening syncs(0);
        syncs.fail_unlink(error);
        DurableLedger ledger;
        const DurableMark since = ledger.mark();
        for (int i = 0; i < 24; ++i) {
            const std::string name = dir.write("bases/f" + std::to_string(i), "mail");
            ledger.note_new(name, UniqueFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC)));
        }
        ASSERT_TRUE(ledger.consume(since, packet, "error %s %s"));
        auto consumed = [&] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                if (e.is_regular_file()) names.push_back(e.path().filename().string());
            return names;
        };
        // Renamed at once; the flusher may have removed it already.
        EXPECT_FALSE(std::filesystem::exists(packet));
        const std::string hidden = dir.path() + consumed_name("00000001.pkt");
        // The flusher's removal, waited for without a call into the ledger.
        ASSERT_TRUE(wait_for([&] { return !syncs.removers().empty(); }))
            << "no background flush removed the packet";
        EXPECT_EQ(syncs.removers(), std::vector<std::thread::id>{syncs.removers()[0]});
        EXPECT_NE(syncs.removers()[0], std::this_thread::get_id());
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        if (error == 0) {
            EXPECT_EQ(consumed(), std::vector<std::string>{});
            ledger.mark();
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(consumed(), std::vector<std::string>{consumed_name("00000001.pkt")});
            ledger.mark();
            EXPECT_EQ(log.lines(), std::vector<std::string>{"update_pkt: error deleting pkt/?ut file `" +
                                                            hidden + "': Permission denied"});
            EXPECT_TRUE(app().mail_write_failed);
        }
        // Nothing is removed a second time.
        EXPECT_TRUE(ledger.flush());
        EXPECT_EQ(syncs.removers().size(), 1u);
        app().mail_write_failed = failed_before;
    }
}

// The run's own flush waits for the background flush that is running, but
// for no other: the flusher begins no batch while the run waits, and the run
// syncs what was noted meanwhile itself. Here the second batch is big enough
// that the flusher would begin it at once, not after its usual spacing.
TEST(DurableLedger, TheRunsFlushWaitsForTheRunningFlushAndNoFurther) {
    TempDir dir;
    dir.mkdir("bases");
    const std::string first = dir.write("00000001.pkt", "packet");
    const std::string second = dir.write("00000002.pkt", "packet");
    Listening syncs(0);
    syncs.hold_syncfs(true);
    DurableLedger ledger;
    DurableMark since = ledger.mark();
    for (int i = 0; i < 24; ++i) ledger.note_file(dir.write("bases/a" + std::to_string(i), "mail"), -1);
    ASSERT_TRUE(ledger.consume(since, first, "error %s %s"));
    ASSERT_TRUE(wait_for([&] { return syncs.whole().size() == 1; }));

    since = ledger.mark();
    for (int i = 0; i < 2100; ++i) ledger.note_file(dir.write("bases/b" + std::to_string(i), "mail"), -1);
    ASSERT_TRUE(ledger.consume(since, second, "error %s %s"));
    std::atomic<pid_t> tid{0};
    bool flushed = false;
    std::thread run([&] {
        tid = static_cast<pid_t>(::gettid());
        flushed = ledger.flush();
    });
    ASSERT_TRUE(wait_for([&] { return tid != 0 && sleeping(tid); }));
    syncs.hold_syncfs(false);
    const std::thread::id run_id = run.get_id();
    run.join();
    EXPECT_TRUE(flushed);

    const std::vector<std::thread::id> by = syncs.whole_by();
    ASSERT_EQ(by.size(), 2u);
    EXPECT_NE(by[0], run_id);
    EXPECT_EQ(by[1], run_id) << "the second batch was begun by the flusher";
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
}

}  // namespace
}  // namespace qordep::test
