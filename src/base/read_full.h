// Reading a fixed number of bytes from a descriptor.
#pragma once

#include <cstddef>

namespace qordep {

// Reads up to `len` bytes, retrying after interruptions; the count read,
// short at the end of the file or after a failed read (errno tells).
std::size_t read_full(int fd, void* data, std::size_t len);

}  // namespace qordep
