#pragma once

namespace qordep {

// Once at start-up: the clean-up of the NODELIST and VERSION9 blocks.
void register_nodelist();

}  // namespace qordep
