// The Config the unit tests run with: one is in use before the first test,
// and a fixture that needs the defaults again starts from a fresh one.
#pragma once

namespace qordep {

// Puts a Config with every default, and the program's kinds of area, in the
// place of the one in use, with the debug level a first load starts from.
void fresh_config();
// Empties the areas of the Config in use; the kinds of area stay.
void fresh_areas();

}  // namespace qordep
