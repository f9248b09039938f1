// Kill, Move, CopyArea, Bounce and SetAttribute.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/address.h"
#include "area/area_dispatcher.h"
#include "message/message.h"

namespace qordep {
struct Config;
}  // namespace qordep

namespace qordep::script {

// The -u argument: an address sets the route-to address directly; anything
// else names a ROUTING block. `log_format` is the caller's level-4 line for
// the block case (with one %s).
void apply_route(const Config& cfg, AreaDispatcher& areas, const std::string& route, MsgRec& rec,
                 const char* log_format);

// Routes `rec` by the ROUTING block of that name for the selected area: its
// SYSTEM block and the current message's Via lines; a route change marks
// `rec` when it is the current message of an area that keeps unchanged
// messages byte for byte.
void route_by_block(const Config& cfg, AreaDispatcher& areas, const std::string& block,
                    MsgRec& rec);
// In packet and outbound areas an unchanged message is kept byte for byte:
// a new route or flavour must mark it, or it would be dropped.
bool route_kept_in_file(const Config& cfg, AreaDispatcher& areas);

}  // namespace qordep::script

namespace qordep {
struct MsgArgs;
}

namespace qordep::script {

struct Call;

// The message arguments of a call from argument `first` on (at most ten
// arguments of the call count in all), each copied, stripped, unquoted and
// expanded by the text engine, put after `leading` (already prepared) and
// applied to `args`.
void apply_msg_args(const Call& call, std::size_t first, MsgArgs& args,
                    const std::vector<std::string>& leading = {});

}  // namespace qordep::script
