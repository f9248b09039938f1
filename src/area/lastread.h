// Lastread files of the numbered bases keep message numbers of the readers;
// a kill moves the readers that stood on the killed message back to the one
// before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep {

// Where a lastread file keeps its numbers: records of `record` bytes holding
// `count` little-endian numbers of `width` bytes at the `fields` offsets.
struct LastreadLayout {
    std::size_t record;
    std::size_t width;  // 2 or 4
    std::size_t fields[2];
    std::size_t count;
};
inline constexpr LastreadLayout kMsgLastread{2, 2, {0, 0}, 1};      // LASTREAD: 16-bit numbers
inline constexpr LastreadLayout kSquishLastread{4, 4, {0, 0}, 1};   // 32-bit numbers
inline constexpr LastreadLayout kJamLastread{16, 4, {8, 12}, 2};    // last read and highest read

// Replaces every number `from` by `to` in whole records of the file; a
// missing or empty file, or one without `from`, is left as it is.
void rewrite_lastread(const std::string& path, const LastreadLayout& layout, std::uint32_t from,
                      std::uint32_t to);

}  // namespace qordep
