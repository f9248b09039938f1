#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep {

// Raw register update, reflected polynomial 0xEDB88320, no inversion.
std::uint32_t crc32_update(std::uint32_t reg, const void* data, std::size_t len);
// The standard CRC-32 of a file, 0 when it cannot be opened (logged).
std::uint32_t crc32_file(const std::string& path);

}  // namespace qordep
