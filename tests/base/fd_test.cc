#include "base/fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::TempDir;

// A pipe hands its bytes over in the pieces they were written in: the reader
// must put the pieces together, and stop short only when the writer is gone.
TEST(ReadFull, GathersShortReadsUntilEndOfFile) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd rd(p[0]);
    std::thread writer([w = p[1]] {
        for (const char* piece : {"ab", "cde", "f"}) {
            ASSERT_TRUE(::write(w, piece, std::char_traits<char>::length(piece)) > 0);
        }
        ::close(w);
    });
    char buf[4];
    EXPECT_EQ(read_full(rd.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(read_full(rd.get(), buf, sizeof buf), 2);  // the writer closed
    EXPECT_EQ(std::string(buf, 2), "ef");
    writer.join();
}

TEST(PreadFull, ShortAtEndOfFileAndMinusOneOnError) {
    TempDir dir;
    const std::string path = dir.path() + "f";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(pwrite_all(fd.get(), "0123456789", 10, 0));
    char buf[8];
    EXPECT_TRUE(pread_all(fd.get(), buf, 4, 6));
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(pread_full(fd.get(), buf, 8, 6), 4);
    EXPECT_FALSE(pread_all(fd.get(), buf, 8, 6));
    EXPECT_EQ(pread_full(fd.get(), buf, 8, 20), 0);

    const int bad = fd.release();
    ::close(bad);
    errno = 0;
    EXPECT_EQ(pread_full(bad, buf, 8, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(fd);
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd w(p[1]);
    {
        UniqueFd r(p[0]);
        UniqueFd moved = std::move(r);
        EXPECT_FALSE(r);
        EXPECT_EQ(moved.get(), p[0]);
    }
    // The read end is closed: writing now fails with EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(w.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

// A caller that must know whether a close went well (a write-back error may
// surface only there) closes at once; the owner holds nothing afterwards
// either way, so the descriptor is never closed twice.
TEST(UniqueFd, CloseNowReportsItsResultOnce) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd w(p[1]);
    UniqueFd r(p[0]);
    EXPECT_EQ(r.close(), 0);
    EXPECT_FALSE(r);
    errno = 0;
    EXPECT_EQ(r.close(), -1);
    EXPECT_EQ(errno, EBADF);
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(w.get(), "x", 1), -1);  // the read end went at the first close
}

// With standard input closed, the next open takes number 0: the file moves
// above 2, and the low number is free again.
TEST(AboveStdio, MovesALowDescriptorUp) {
    const int saved_in = ::dup(0);
    ASSERT_GE(saved_in, 0);
    ::close(0);
    UniqueFd low(::open("/dev/null", O_RDONLY));
    const int low_number = low.get();
    UniqueFd moved = above_stdio(std::move(low));
    const bool zero_free = ::fcntl(0, F_GETFD) < 0 && errno == EBADF;
    ::dup2(saved_in, 0);
    ::close(saved_in);
    EXPECT_EQ(low_number, 0);
    EXPECT_GT(moved.get(), 2);
    EXPECT_TRUE(::fcntl(moved.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(zero_free);
    UniqueFd high(::open("/dev/null", O_RDONLY));
    const int high_number = high.get();
    EXPECT_EQ(above_stdio(std::move(high)).get(), high_number);  // left as it is
}

}  // namespace
}  // namespace qordep
