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

class ScriptGlobals {
public:
    // Newest first; UnSetGlobalVar leaves an empty slot behind.
    std::vector<GlobalVar>& vars() { return vars_; }
    // The value of the first variable whose name equals `name` (case-blind).
    const GlobalVar* find(const std::string& name) const;
    bool lookup(const std::string& name, std::string& value) const;  // cut to 255
    void clear() { vars_.clear(); }

private:
    std::vector<GlobalVar> vars_;
};

}  // namespace qordep
