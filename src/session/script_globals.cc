// Script global variables.
#include "session/script_globals.h"

#include "base/text.h"

namespace qordep {

std::vector<GlobalVar>& global_vars() {
    static std::vector<GlobalVar> vars;
    return vars;
}

const GlobalVar* find_global_var(const std::string& name) {
    for (const GlobalVar& var : global_vars())
        if (var.name && iequals(*var.name, name)) return &var;
    return nullptr;
}

bool lookup_global_var(const std::string& name, std::string& value) {
    const GlobalVar* var = find_global_var(name);
    if (!var) return false;
    value = var->value ? cut(*var->value, 255) : std::string();
    return true;
}

void free_global_vars() { global_vars().clear(); }

}  // namespace qordep
