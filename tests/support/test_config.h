// The Config the unit tests run with: one lives for the whole run, and a
// fixture that needs the defaults again starts from a fresh one.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "config/macros.h"

namespace qordep {

// The tests' Config; the functions under test are handed it.
Config& test_config();
// Puts a Config with every default, and the program's kinds of area, in the
// place of the tests' one, with the debug level a first load starts from.
void fresh_config();
// Empties the areas of the tests' Config; the kinds of area stay.
void fresh_areas();

// What the macro engine sees where no run stands behind it: no message in
// memory and no script global.
class NoRunMacros final : public MacroSource {
public:
    bool has_message() const override { return false; }
    std::optional<std::string> builtin_value(const Config&, MacroId, bool) override {
        return std::nullopt;
    }
    std::optional<std::string> global_value(const std::string&) const override {
        return std::nullopt;
    }
};

}  // namespace qordep

namespace {
[[maybe_unused]] qordep::Config& cfg = qordep::test_config();
}  // namespace
