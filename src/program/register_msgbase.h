// Plugs the message store into the core: the area kinds it implements and
// the clean-up steps that write the current message back and close the area.
#pragma once

namespace qordep {

void register_msgbase();

}  // namespace qordep
