// Script arrays named by a text that ends in a dot ("lines." is @main::lines,
// "mod::lines." is @mod::lines), read as message text lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/macros.h"
#include "message/message.h"

namespace qordep {

struct Config;

// Reads the script's array of that full name (package included, no sigil)
// without creating it; nullopt when it does not exist. Elements never set
// come back as empty texts.
using ArrayLookup =
    std::function<std::optional<std::vector<std::string>>(const std::string& name)>;

// The array's full name: the text itself when its first ":" is followed by a
// second one, else the text in the main package; one final "." is dropped.
std::string script_array_name(const std::string& text);

// The array's elements, each expanded by the text macro engine (with
// `macros`) and cut into
// 254-character pieces, each added before any trailing kludge line already
// gathered. Without such an array: the text itself (dot included) cut so.
TextLines array_text_lines(const Config& cfg, MacroSource& macros, const ArrayLookup& lookup,
                           const std::string& text);

}  // namespace qordep
