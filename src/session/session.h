// The run: what one invocation holds from the first read of the
// configuration to the clean-up. main owns it, the abort path is handed it,
// and script functions reach it through their Call. Nothing below this
// folder sees the Session: what a function there works on is passed to it.
#pragma once

#include <memory>

#include "area/timestamps.h"
#include "base/run_counters.h"
#include "config/config.h"
#include "transport/bundle_names.h"

namespace qordep {

class Session {
public:
    explicit Session(std::unique_ptr<Config> config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Config& config() { return *config_; }
    // ReReadConfig: the fresh configuration takes the place of the old one,
    // which is destroyed with it.
    void replace_config(std::unique_ptr<Config> fresh);

    TimeStamps& timestamps() { return timestamps_; }
    RunCounters& counters() { return counters_; }
    BundleNamer& bundles() { return bundles_; }

private:
    std::unique_ptr<Config> config_;
    TimeStamps timestamps_;
    RunCounters counters_;
    BundleNamer bundles_;
};

}  // namespace qordep
