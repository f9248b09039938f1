#pragma once

namespace qordep {

// Once at start-up: the NODELIST and VERSION9 data-line handlers and the
// clean-up of their blocks.
void register_nodelist();

}  // namespace qordep
