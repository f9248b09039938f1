#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/descriptors.h"

namespace qordep {
namespace {

using test::open_descriptors;

// The size of the process's descriptor table, as the kernel reports it.
long table_size() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// Grown to room for a run into many areas, within the soft limit, and no
// descriptor is left behind.
TEST(FdTable, GrownAtStartWithNothingLeftOpen) {
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    const long want = static_cast<long>(std::min<rlim_t>(now.rlim_cur, 1024));
    const std::size_t before = open_descriptors();
    grow_fd_table();
    EXPECT_GE(table_size(), want);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace qordep
