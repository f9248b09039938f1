#include "session/macro_source.h"

#include "session/script_globals.h"

namespace qordep {

Addr selected_area_aka(const Config& cfg, const Addr& dest) {
    return area_aka(cfg, cur_area().area_tag, dest);
}

bool RunMacroSource::has_message() const { return has_current_message(); }

std::optional<std::string> RunMacroSource::builtin_value(const Config& cfg, MacroId id,
                                                         bool text_engine) {
    return message_macro_value(cfg, ms(), id, text_engine, aka_);
}

std::optional<std::string> RunMacroSource::global_value(const std::string& name) const {
    const GlobalVar* var = find_global_var(name);
    if (!var) return std::nullopt;
    return var->value ? *var->value : std::string();
}

RunMacroSource& run_macro_source() {
    static RunMacroSource source;
    return source;
}

}  // namespace qordep
