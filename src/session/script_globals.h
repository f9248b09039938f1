// Script global variables: they outlive each script's interpreter.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qordep {

struct GlobalVar {
    std::optional<std::string> name;
    std::optional<std::string> value;
};
std::vector<GlobalVar>& global_vars();
// The value of the first variable whose name equals `name` (case-blind).
const GlobalVar* find_global_var(const std::string& name);
bool lookup_global_var(const std::string& name, std::string& value);  // cut to 255
void free_global_vars();

}  // namespace qordep
