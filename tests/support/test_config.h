// The Config the unit tests run with: one lives for the whole run, and a
// fixture that needs the defaults again starts from a fresh one.
#pragma once

#include "config/config.h"

namespace qordep {

// The tests' Config; the functions under test are handed it.
Config& test_config();
// Puts a Config with every default, and the program's kinds of area, in the
// place of the tests' one, with the debug level a first load starts from.
void fresh_config();
// Empties the areas of the tests' Config; the kinds of area stay.
void fresh_areas();

}  // namespace qordep

namespace {
[[maybe_unused]] qordep::Config& cfg = qordep::test_config();
}  // namespace
