#include "base/self_pid.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace qordep {

namespace {

std::atomic<int> cached{0};

void refresh() { cached.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }

}  // namespace

int self_pid() {
    int pid = cached.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, refresh) == 0; }();
        // Without the handler a child could not be told from its parent.
        if (!registered) return static_cast<int>(::getpid());
        refresh();
        pid = cached.load(std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace qordep
