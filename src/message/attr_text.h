// The attribute text of a message: its attribute, FLAGS and status names.
#pragma once

#include <string>

#include "message/message.h"

namespace qordep {

// Attribute names, then the FLAGS names and the status names, each group
// behind one blank when it is not empty; at most 255 characters.
std::string format_attrs(const MsgRec& msg);

}  // namespace qordep
