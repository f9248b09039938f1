// Choosing our own address (AKA) towards a destination from a SYSTEM block.
#pragma once

#include <string>

#include "base/address.h"

namespace qordep {

struct Config;

// Fills `out` with the AKA of the block's best line for `dest`, or the main
// address. True when a SYSTEM block of that name exists, matched or not.
bool match_aka(const Config& cfg, const std::string& system_name, Addr dest, Addr& out);

}  // namespace qordep
