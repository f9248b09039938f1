// The descriptors the test process has open, as the kernel lists them.
#pragma once

#include <cstddef>
#include <filesystem>

namespace qordep::test {

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace qordep::test
