/*
 * Repeats read() at a growing offset, because one call may deliver less than asked, as from a pipe
 * or after a signal.
 */
#include "base/read_full.h"

#include <cerrno>
#include <unistd.h>

namespace qordep {

std::size_t read_full(int fd, void* data, std::size_t len) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace qordep
