/*
 * Loads the whole file into memory, replaces matching numbers there and writes the buffer back
 * over the same file only when something matched.
 */
#include "area/lastread.h"

#include <fcntl.h>

#include <optional>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"

namespace qordep {

void rewrite_lastread(const std::string& path, const LastreadLayout& layout, std::uint32_t from,
                      std::uint32_t to) {
    std::optional<std::string> data = read_file(path);
    if (!data || data->empty()) return;
    auto* p = reinterpret_cast<unsigned char*>(data->data());
    const std::size_t size = data->size();
    bool changed = false;
    // A tail shorter than a record is not looked at: 40 bytes in 16-byte records give passes at 0
    // and 16, and the last 8 bytes stay.
    for (std::size_t i = 0; i + layout.record <= size; i += layout.record)
        for (std::size_t f = 0; f < layout.count; ++f) {
            unsigned char* at = p + i + layout.fields[f];
            const std::uint32_t value = layout.width == 2 ? get_le16(at) : get_le32(at);
            // A 16-bit field reads as at most 65535, so a larger `from` matches nothing there.
            if (value != from) continue;
            if (layout.width == 2) put_le16(at, static_cast<std::uint16_t>(to));
            else put_le32(at, to);
            changed = true;
        }
    if (!changed) return;
    // Other programs keep this file open: it is changed in place.
    UniqueFd fd = open_fd(path, O_WRONLY);
    if (fd) pwrite_all(fd.get(), p, size, 0);
}

}  // namespace qordep
