// Plugs the mail transport into the core: the compress configuration reader,
// the packer-name test of ADDRESSPACKER and the outbound area kind.
#pragma once

namespace qordep {

void register_transport();

}  // namespace qordep
