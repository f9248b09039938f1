#pragma once

namespace qordep {

// Plugs the subsystems into the core's tables and hooks (data-block
// handlers, area definitions, clean-up steps). Called once at start.
void wire_subsystems();

}  // namespace qordep
