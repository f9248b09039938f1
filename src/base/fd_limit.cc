#include "base/fd_limit.h"

#include <algorithm>
#include <sys/resource.h>

namespace qordep {

namespace {

// Far more than a run needs (512 bases at most are kept open); a hard limit
// of a million would only make the kernel's descriptor table larger.
constexpr rlim_t kMostFds = 65536;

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

void restore_started_fd_limit() {
    if (raised) ::setrlimit(RLIMIT_NOFILE, &started);
}

}  // namespace qordep
