// Plugs the mail transport into the core: the compress configuration reader,
// the packer-name test of ADDRESSPACKER and the clean-up of the archiver list.
#pragma once

namespace qordep {

void register_transport_basics();

}  // namespace qordep
