// The run: what one invocation holds from the first read of the
// configuration to the clean-up. main owns it, the abort path is handed it,
// and script functions reach it through their Call. Nothing below this
// folder sees the Session: what a function there works on is passed to it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "area/area_dispatcher.h"
#include "area/timestamps.h"
#include "base/durable.h"
#include "base/run_counters.h"
#include "config/config.h"
#include "session/macro_source.h"
#include "session/script_globals.h"
#include "transport/bundle_names.h"

namespace qordep {

class Session {
public:
    // `kinds`: one AreaKind a row of the program's kind table.
    Session(std::unique_ptr<Config> config, std::vector<std::unique_ptr<AreaKind>> kinds);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Config& config() { return *config_; }
    // ReReadConfig: the fresh configuration takes the place of the old one,
    // which is destroyed with it.
    void replace_config(std::unique_ptr<Config> fresh);

    // QordePath: empty or ending in "/"; found at start-up.
    const std::string& home() const { return home_; }
    void set_home(std::string home) { home_ = std::move(home); }

    // The kinds of area, the selected area and the current message.
    AreaDispatcher& areas() { return areas_; }
    ScriptGlobals& globals() { return globals_; }
    // What macros expand with: the current message and the script globals.
    MacroSource& macros() { return macros_; }
    TimeStamps& timestamps() { return timestamps_; }
    RunCounters& counters() { return counters_; }
    BundleNamer& bundles() { return bundles_; }
    // What must reach the disk before the sources of the run's mail go.
    DurableLedger& ledger() { return ledger_; }

private:
    // First: the areas and kinds note into it until they are gone.
    DurableLedger ledger_;
    std::unique_ptr<Config> config_;
    std::string home_;
    ScriptGlobals globals_;
    AreaDispatcher areas_;
    RunMacroSource macros_{areas_, globals_};
    TimeStamps timestamps_;
    RunCounters counters_;
    BundleNamer bundles_;
};

}  // namespace qordep
