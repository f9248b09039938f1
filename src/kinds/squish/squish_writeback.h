// Writing the current message of a Squish area back, in its frame or in a new one.
#pragma once

#include <string>

#include "kinds/squish/squish_base.h"

namespace qordep {

// Rewrites the current message of `area` from area.xmsg, ctrl and body.
bool update_squish_msg(SquishAreaState& area, const std::string& ctrl, const std::string& body);

}  // namespace qordep
