// Routing netmail: the route-to address (the node that carries a message
// further) by a ROUTING block with hub and region rules, and the flavour
// words of the matching line.
#pragma once

#include <string>

#include "base/address.h"
#include "base/status.h"
#include "config/address_blocks.h"
#include "message/message.h"

namespace qordep {

struct Config;

// Whether the destination matches one <target> pattern of a ROUTING line
// ("*" any part, a node "#" a region given by the net, a point "#" the
// segment of the hub given by zone, net and node). A nodelist that vanished
// gives its fatal status.
Result<bool> route_pattern_matches(const Config& cfg, const Addr& dest, const Addr& pattern);
// The route-to address that a line's <dest> gives for `dest`: "*" parts
// taken from the destination, a node "#" the destination's hub.
Result<Addr> route_target(const Config& cfg, const Addr& dest, const Addr& via);

// Routes `rec` by the ROUTING block of that name (a fatal status when there
// is none, and then `rec` is unchanged):
// sets its route-to address and, for a matching line, its flavour; sets or
// clears ZaLoop against `vias` and the SYSTEM block `system`. Marks Changed
// when ZaLoop changed, or, with `mark_route_change`, when route-to or
// flavour changed.
Status route_by_block(const Config& cfg, const std::string& block, MsgRec& rec,
                      const TextLines& vias, const std::string& system, bool mark_route_change);

// The address of a RouteTo argument: an address, else the first address of
// the ADDRESS block of that name. A fatal status ("<caller> no such <Data
// Address> : `<text>'") when neither, or when that address has wildcard parts.
Result<Addr> resolve_route_addr(const Config& cfg, const std::string& text,
                                const std::string& caller);

}  // namespace qordep
