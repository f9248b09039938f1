// The kinds of message area the program knows: one row a kind.
#pragma once

#include <memory>
#include <vector>

#include "area/area.h"
#include "config/areas.h"

namespace qordep {

// The configuration's half of the rows: what load_config needs to read the
// area lines.
std::vector<KindConfigRow> kind_config_rows();

// The kinds' halves: one AreaKind a row, by kind number, for the Session.
std::vector<std::unique_ptr<AreaKind>> make_area_kinds();

}  // namespace qordep
