// The run as the macro engine sees it: the message in memory, the selected
// area's AKA and the script globals.
#pragma once

#include "config/macros.h"
#include "message/macro_values.h"

namespace qordep {

// The AKA from the SYSTEM block of the selected area, else the main address.
Addr selected_area_aka(const Config& cfg, const Addr& dest);

class RunMacroSource final : public MacroSource {
public:
    explicit RunMacroSource(AkaFor aka = selected_area_aka) : aka_(aka) {}
    bool has_message() const override;
    std::optional<std::string> builtin_value(const Config& cfg, MacroId id,
                                             bool text_engine) override;
    std::optional<std::string> global_value(const std::string& name) const override;

private:
    AkaFor aka_;
};

// The source the program hands to the engine at start-up.
RunMacroSource& run_macro_source();

}  // namespace qordep
