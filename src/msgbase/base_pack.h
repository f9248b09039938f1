// Packing a whole message base (Squish, JAM) on request of a script. The
// bases register their packer here, so that the script side does not depend
// on every base format.
#pragma once

#include <string>

namespace qordep {

struct BasePacker {
    // Packs the base of area `tag` at `base_path` (without extension): 1 when
    // packed, 0 on failure.
    int (*pack)(const std::string& tag, const std::string& base_path) = nullptr;
    // The base's error code of the last failure.
    int (*error_code)() = nullptr;
};

// kind: AREA_SQUISH or AREA_JAM.
void set_base_packer(int kind, const BasePacker& packer);
// nullptr while no packer of that kind is registered.
const BasePacker* base_packer(int kind);

}  // namespace qordep
