// Plugs the JAM base into the area dispatch (kind 5) and the area
// definitions (creation of a missing base).
#pragma once

#include <string>

namespace qordep {

void register_jam();

// Packs the JAM area of that tag (Renumber on an area that is not the
// selected one); 1 on success, 0 with jam_error() set or for an unknown tag.
int jam_pack_area(const std::string& tag);

}  // namespace qordep
