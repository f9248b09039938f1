/*
 * Sums bytes into a CRC-32 through a 256-entry table built on first use. The file sum feeds its
 * reads through the raw update and does both inversions itself.
 */
#include "base/crc32.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/log.h"

namespace qordep {

namespace {

const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // One step per bit, lowest first: 128 shifts down to 1 in seven steps, and the eighth
            // makes entry 128 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t reg, const void* data, std::size_t len) {
    const auto& table = crc_table();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) reg = table[(reg ^ p[i]) & 0xff] ^ (reg >> 8);
    return reg;
}

std::uint32_t crc32_file(const std::string& path) {
    const UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) {
        std::perror(path.c_str());
        write_log(0, "crc32 error: can`t open file `%s'", path.c_str());
        return 0;
    }
    std::uint32_t reg = 0xFFFFFFFFu;
    unsigned char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // An interrupted read is retried, or the sum would end early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what was summed so far
        reg = crc32_update(reg, buf, static_cast<std::size_t>(n));
    }
    // An empty file gives 0 as well: the starting value inverted.
    return ~reg;
}

}  // namespace qordep
