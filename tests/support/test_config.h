// The Config the unit tests run with: one is in use before the first test,
// and a fixture that needs the defaults again starts from a fresh one.
#pragma once

#include <optional>
#include <string>

#include "config/macros.h"

namespace qordep {

// Puts a Config with every default, and the program's kinds of area, in the
// place of the one in use, with the debug level a first load starts from.
void fresh_config();
// Empties the areas of the Config in use; the kinds of area stay.
void fresh_areas();

// What the macro engine sees where no run stands behind it: no message in
// memory and no script global.
class NoRunMacros final : public MacroSource {
public:
    bool has_message() const override { return false; }
    std::optional<std::string> builtin_value(MacroId, bool) override { return std::nullopt; }
    std::optional<std::string> global_value(const std::string&) const override {
        return std::nullopt;
    }
};

}  // namespace qordep
