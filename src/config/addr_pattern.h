// The address pattern test of the data blocks, the selection rules, the
// readdressing, the packet writer and the arcmail packer.
#pragma once

#include "base/address.h"

namespace qordep {

struct Config;

// 1 when `addr` matches `pattern`: "*" parts match anything; a "#" net asks
// whether the address lies in its zone's own net, a "#" node whether it lies
// in a region's own net, a "#" point whether its hub is the pattern's node.
// The "#" parts search the configured NODELIST and VERSION9 blocks. The
// domain is never compared.
bool matches_addr_pattern(const Config& cfg, Addr addr, Addr pattern);

}  // namespace qordep
