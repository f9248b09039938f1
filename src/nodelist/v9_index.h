// The version-9 index: compiling nodelists into "ver9idx.<ext>", its control
// file "ver9inc.<ext>", loading a compiled image and searching it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace qordep {

inline constexpr std::uint16_t kNoDefault = 0xFFFF;

std::string v9_index_path(const std::string& dir, const std::string& ext);    // ver9idx
std::string v9_control_path(const std::string& dir, const std::string& ext);  // ver9inc

// Compiles the files (names inside `dir`) and writes both files, each under a
// temporary name renamed into place, the control file last. False when a
// nodelist could not be compiled; a write failure is logged and gives a fatal
// status. `chat` prints the writing of the control file on stdout.
Result<bool> v9_build(const std::vector<std::string>& files, const std::string& dir,
                      const std::string& ext, std::uint16_t default_zone,
                      std::uint16_t default_region, bool chat);

// The whole index file, or nullopt when it is missing, short or inconsistent
// (every count and offset is checked against the file).
std::optional<std::string> v9_load_index(const std::string& path);

struct V9Found {
    std::uint16_t zone = 0, region = 0, hub = 0;
};
// 0 found, 1 found where several net records carry that net number (zone 0
// asked), -2 the net is there but not the node, -1 invalid image, net 0 or
// no such net. Zone 0 means any zone.
int v9_lookup(const std::string* image, std::uint16_t zone, std::uint16_t net,
              std::uint16_t node, V9Found* found);

}  // namespace qordep
