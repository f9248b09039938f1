// Message templates: finding the template named by the -h message argument
// and reading a template file into lines.
#pragma once

#include <string>

#include "base/status.h"
#include "message/message.h"
#include "compose/script_arrays.h"

namespace qordep {

struct Config;

// Finds the template `name` (TEMPLATEPATH + name + ".tpl", the bare name,
// then the same with ".TPL"; a name with a dot is used as it stands) and
// reads it. A template that cannot be opened gives a fatal status.
Result<TextLines> find_template(const Config& cfg, MacroSource& macros, const std::string& name,
                                const ArrayLookup& lookup);

// Reads a template file: each line macro-expanded; a line holding %name.%
// or %%name.%% takes the lines of that script array in its place. A fatal
// status when the file cannot be opened.
Result<TextLines> read_template(const Config& cfg, MacroSource& macros, const std::string& path,
                                const ArrayLookup& lookup);

}  // namespace qordep
