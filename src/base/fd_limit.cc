#include "base/fd_limit.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qordep {

namespace {

// Far more than a run needs (512 bases at most are kept open); a hard limit
// of a million would only make the kernel's descriptor table larger.
constexpr rlim_t kMostFds = 65536;

// The table's size grown to at start: 500 areas with a lock or a base each
// open, and the descriptors a flush holds.
constexpr rlim_t kTableFds = 1024;

// Set once, before any child can be started.
rlimit started{};
bool raised = false;

}  // namespace

void raise_fd_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
    // RLIM_INFINITY is the largest value: an unlimited hard limit is capped
    // and an unlimited soft one left as it is.
    const rlim_t want = std::min(now.rlim_max, kMostFds);
    if (now.rlim_cur >= want) return;
    rlimit up = now;
    up.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &up) != 0) return;
    started = now;
    raised = true;
}

void grow_fd_table() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
    const rlim_t size = std::min(now.rlim_cur, kTableFds);
    if (size < 2) return;
    // A descriptor at the table's last place makes the kernel grow it; the
    // table keeps its size when the descriptor goes.
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int last = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(size - 1));
    if (last >= 0) ::close(last);
    ::close(fd);
}

void restore_started_fd_limit() {
    if (raised) ::setrlimit(RLIMIT_NOFILE, &started);
}

}  // namespace qordep
