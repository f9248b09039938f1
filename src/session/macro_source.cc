/*
 * Answers the macro engine from the run's live state: built-in macros are worked out from the area
 * dispatcher's current message, and script variables are looked up in the globals.
 */
#include "session/macro_source.h"

namespace qordep {

Addr selected_area_aka(const Config& cfg, const CurMsgState& cur, const Addr& dest) {
    return area_aka(cfg, cur.area_tag, dest);
}

bool RunMacroSource::has_message() const { return areas_.has_current_message(); }

std::optional<std::string> RunMacroSource::builtin_value(const Config& cfg, MacroId id,
                                                         bool text_engine) {
    const MacroPlace place{areas_.has_current_message(), areas_.packet_addrs()};
    // An AKA rule given to the constructor wins over the selected area's.
    if (aka_) return message_macro_value(cfg, areas_.state(), place, id, text_engine, aka_);
    const CurMsgState& cur = areas_.cur();
    return message_macro_value(cfg, areas_.state(), place, id, text_engine,
                               [&cur](const Config& c, const Addr& dest) {
                                   return selected_area_aka(c, cur, dest);
                               });
}

std::optional<std::string> RunMacroSource::global_value(const std::string& name) const {
    const GlobalVar* var = globals_.find(name);
    // An unknown variable gives nullopt, one without a value an empty string.
    if (!var) return std::nullopt;
    return var->value ? *var->value : std::string();
}

}  // namespace qordep
