// The kinds of message area the program knows: one row a kind.
#pragma once

#include <vector>

#include "config/areas.h"

namespace qordep {

// The configuration's half of the rows: what load_config needs to read the
// area lines.
std::vector<KindConfigRow> kind_config_rows();

// Installs the macro engine's source of message values and the kinds of
// area. Called once at start.
void wire_subsystems();

}  // namespace qordep
