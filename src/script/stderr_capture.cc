#include "script/stderr_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace qordep::script {
namespace {

// Pieces are at most this long, as a 256-byte fgets buffer gives them.
constexpr std::size_t kPieceMax = 255;

// How often the reader looks at the stop flag when no byte on the stop pipe
// wakes it (a script may have closed that pipe's descriptors).
constexpr int kStopCheckMs = 100;

// Which file a descriptor was opened on, so that a descriptor a script
// closed, whose number may now be another file's, is left alone.
struct FdId {
    dev_t dev = 0;
    ino_t ino = 0;
};

FdId fd_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

bool still_ours(int fd, FdId id) {
    if (fd < 0) return false;
    const FdId now = fd_id(fd);
    return now.ino != 0 && now.dev == id.dev && now.ino == id.ino;
}

struct Capture {
    bool active = false;
    int saved_fd = -1;   // the real standard error
    int read_fd = -1;    // read end of the data pipe
    int stop_read = -1;  // the stop request pipe
    int stop_write = -1;
    FdId saved_id, data_id, stop_id;
    std::atomic<bool> stop_requested{false};
    std::thread reader;
};

Capture& capture() {
    static Capture c;
    return c;
}

// Closes our descriptor, unless a script closed it already.
void close_fd(int& fd, FdId id) {
    if (still_ours(fd, id)) ::close(fd);
    fd = -1;
}

// Cuts the byte stream into log lines the way a text stream read with fgets
// into a 256-byte buffer does: CR LF counts as LF, a piece ends after a LF or
// at 255 characters, and the piece's newline is dropped.
class PieceSplitter {
public:
    void feed(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (pending_cr_) {
                pending_cr_ = false;
                if (c == '\n') {
                    put('\n');
                    continue;
                }
                put('\r');
            }
            if (c == '\r') {
                pending_cr_ = true;
            } else {
                put(c);
            }
        }
    }
    void finish() {
        if (pending_cr_) {
            pending_cr_ = false;
            put('\r');
        }
        if (!piece_.empty()) emit();
    }

private:
    void put(char c) {
        piece_.push_back(c);
        if (c == '\n' || piece_.size() >= kPieceMax) emit();
    }
    void emit() {
        std::string text = std::move(piece_);
        piece_.clear();
        const std::size_t nl = text.find('\n');
        if (nl != std::string::npos) text.erase(nl, 1);
        try {
            write_log(0, "PERL: %s", text.c_str());
        } catch (...) {
            // A failing log write must not take the reader thread (and with it
            // the process) down; the main thread meets the same failure.
        }
    }

    std::string piece_;
    bool pending_cr_ = false;
};

// Logs what arrives on `read_fd` until a stop is requested: a byte on the
// stop pipe, or the flag. The byte, or the write end closing, wakes the
// reader at once; the timeout makes it look at the flag anyway, so that the
// stop cannot be missed when a script has broken the stop pipe.
void reader_main(int read_fd, int stop_fd, const std::atomic<bool>* stop_requested) {
    PieceSplitter splitter;
    char buf[4096];
    // poll passes over negative descriptors: one that is gone is dropped.
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(fds, 2, kStopCheckMs);
        if (rc < 0 && errno != EINTR) break;
        // Only we write the byte; a stop pipe that a script closed (either
        // end) is no request, and the flag is still there to be seen.
        const bool byte = rc > 0 && (fds[1].revents & POLLIN);
        if (rc > 0 && !byte && fds[1].revents != 0) fds[1].fd = -1;
        if (byte || stop_requested->load()) {
            // Stop requested: take what is in the pipe now, without waiting
            // for writers that may never close their copies.
            if (fds[0].fd < 0) break;
            const int flags = ::fcntl(read_fd, F_GETFL);
            if (flags >= 0) ::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
            std::size_t drained = 0;
            while (drained < (std::size_t(1) << 20)) {
                const ssize_t n = ::read(read_fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                splitter.feed(buf, std::size_t(n));
                drained += std::size_t(n);
            }
            break;
        }
        if (rc <= 0 || fds[0].revents == 0) continue;
        if (fds[0].revents & POLLNVAL) {
            fds[0].fd = -1;
            continue;
        }
        const ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Every writer is gone (or the pipe broke): wait for the stop
        // request, so that the join happens only when the main thread asks.
        if (n <= 0) fds[0].fd = -1;
        else splitter.feed(buf, std::size_t(n));
    }
    splitter.finish();
}

}  // namespace

bool stderr_capture_active() { return capture().active; }

bool start_stderr_capture() {
    Capture& c = capture();
    if (c.active) return true;
    std::fflush(stderr);

    int data[2];
    int stop[2];
    if (::pipe2(data, O_CLOEXEC) != 0) return false;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(data[0]);
        ::close(data[1]);
        return false;
    }
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        ::close(data[0]);
        ::close(data[1]);
        ::close(stop[0]);
        ::close(stop[1]);
        return false;
    }

    // The reader must never receive the process's signals: they belong to
    // the main thread, which acts on them at safe points.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
        c.stop_requested = false;
        c.reader = std::thread(reader_main, data[0], stop[0], &c.stop_requested);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        ::close(data[0]);
        ::close(data[1]);
        ::close(stop[0]);
        ::close(stop[1]);
        ::close(saved);
        return false;
    }

    // Descriptor 2 itself is inherited by children (their error output is
    // logged too); the other ends are close-on-exec.
    ::dup2(data[1], 2);
    ::close(data[1]);
    c.saved_fd = saved;
    c.read_fd = data[0];
    c.stop_read = stop[0];
    c.stop_write = stop[1];
    c.saved_id = fd_id(saved);
    c.data_id = fd_id(data[0]);
    c.stop_id = fd_id(stop[0]);
    c.active = true;
    set_log_console_fd(saved);
    return true;
}

void stop_stderr_capture() {
    Capture& c = capture();
    if (!c.active) return;
    c.active = false;
    std::fflush(stderr);
    ::dup2(c.saved_fd, 2);
    close_fd(c.saved_fd, c.saved_id);
    set_log_console_fd(2);
    // The flag alone would do; the byte and the closed write end wake the
    // reader at once. A script (or a child of it that forked without exec)
    // may have closed or inherited the stop pipe's descriptors.
    c.stop_requested = true;
    if (still_ours(c.stop_write, c.stop_id)) {
        const char byte = 1;
        while (::write(c.stop_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    close_fd(c.stop_write, c.stop_id);
    if (c.reader.joinable()) c.reader.join();
    close_fd(c.read_fd, c.data_id);
    close_fd(c.stop_read, c.stop_id);
}

}  // namespace qordep::script
