// The Config the unit tests run with: one is in use before the first test,
// and a fixture that needs the defaults again starts from a fresh one.
#pragma once

namespace qordep {

// Puts a Config with every default in the place of the one in use, with the
// debug level a first load starts from.
void fresh_config();

}  // namespace qordep
