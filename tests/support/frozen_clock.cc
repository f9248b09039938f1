// A clock that stands still, preloaded into the binary with LD_PRELOAD: the
// wall clock reads QORDEP_FROZEN_CLOCK (seconds since the epoch) whenever it
// is asked, so that two runs of a test fall into one second, or into seconds
// the test chooses. The clocks that only measure intervals keep running.
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/time.h>

namespace {

bool g_frozen = false;
time_t g_now = 0;

__attribute__((constructor)) void init() {
    const char* at = getenv("QORDEP_FROZEN_CLOCK");
    if (!at || !*at) return;
    g_now = static_cast<time_t>(std::strtoll(at, nullptr, 10));
    g_frozen = true;
}

bool wall(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) {
    if (g_frozen && wall(id)) {
        ts->tv_sec = g_now;
        ts->tv_nsec = 0;
        return 0;
    }
    using Real = int (*)(clockid_t, struct timespec*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real(id, ts);
}

time_t time(time_t* out) {
    if (!g_frozen) {
        using Real = time_t (*)(time_t*);
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "time"));
        return real(out);
    }
    if (out) *out = g_now;
    return g_now;
}

int gettimeofday(struct timeval* tv, void* tz) {
    if (!g_frozen) {
        using Real = int (*)(struct timeval*, void*);
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
        return real(tv, tz);
    }
    tv->tv_sec = g_now;
    tv->tv_usec = 0;
    return 0;
}

}  // extern "C"
