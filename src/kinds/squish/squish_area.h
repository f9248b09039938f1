// Plugs Squish areas into the area dispatch and the area definitions.
#pragma once

namespace qordep {

// Registers area kind 1 and the creation of missing bases.
void register_squish();

}  // namespace qordep
