// Script global variables.
#include "session/script_globals.h"

#include "base/text.h"

namespace qordep {

const GlobalVar* ScriptGlobals::find(const std::string& name) const {
    // Slots without a name can never match.
    for (const GlobalVar& var : vars_)
        if (var.name && iequals(*var.name, name)) return &var;
    return nullptr;
}

bool ScriptGlobals::lookup(const std::string& name, std::string& value) const {
    const GlobalVar* var = find(name);
    if (!var) return false;
    // A variable without a value still counts as found, while an unknown name leaves `value`
    // untouched.
    value = var->value ? cut(*var->value, 255) : std::string();
    return true;
}

}  // namespace qordep
