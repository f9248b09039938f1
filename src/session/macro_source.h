// The run as the macro engine sees it: the message in memory, the selected
// area's AKA and the script globals.
#pragma once

#include "area/area_dispatcher.h"
#include "config/macros.h"
#include "message/macro_values.h"
#include "session/script_globals.h"

namespace qordep {

// The AKA from the SYSTEM block of the area selected in `cur`, else the main
// address.
Addr selected_area_aka(const Config& cfg, const CurMsgState& cur, const Addr& dest);

class RunMacroSource final : public MacroSource {
public:
    // Without `aka` the AKA is the selected area's.
    RunMacroSource(AreaDispatcher& areas, const ScriptGlobals& globals, AkaFor aka = nullptr)
        : areas_(areas), globals_(globals), aka_(std::move(aka)) {}
    bool has_message() const override;
    std::optional<std::string> builtin_value(const Config& cfg, MacroId id,
                                             bool text_engine) override;
    std::optional<std::string> global_value(const std::string& name) const override;

private:
    AreaDispatcher& areas_;
    const ScriptGlobals& globals_;
    AkaFor aka_;
};

}  // namespace qordep
