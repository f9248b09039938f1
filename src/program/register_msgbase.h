// Plugs the message store into the core: the area kinds it implements.
#pragma once

namespace qordep {

void register_msgbase();

}  // namespace qordep
