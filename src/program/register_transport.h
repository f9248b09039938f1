// Plugs the outbound area kind in.
#pragma once

namespace qordep {

void register_transport();

}  // namespace qordep
