#pragma once

namespace qordep {

// Once at start-up: the NODELIST and VERSION9 data-line handlers.
void register_nodelist();

}  // namespace qordep
