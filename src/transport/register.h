// Plugs the mail transport into the core: the compress configuration reader,
// the packer-name test of ADDRESSPACKER, the clean-up of the archiver list and
// of the bundle-name cache.
#pragma once

namespace qordep {

void register_transport_basics();

}  // namespace qordep
