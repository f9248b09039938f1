#pragma once

namespace qordep {

// Installs the macro engine's source of message values and the six kinds of
// area. Called once at start.
void wire_subsystems();

}  // namespace qordep
