// Plugs the mail transport into the core: the compress configuration reader,
// the packer-name test of ADDRESSPACKER, the outbound area kind, and the
// clean-up of the archiver list, the name caches and this run's busy flags.
#pragma once

namespace qordep {

void register_transport();

}  // namespace qordep
