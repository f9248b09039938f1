/*
 * Builds the run's state around the configuration it is given and swaps that configuration when a
 * fresh one arrives.
 */
#include "session/session.h"

#include <utility>

namespace qordep {

Session::Session(std::unique_ptr<Config> config, std::vector<std::unique_ptr<AreaKind>> kinds)
    : config_(std::move(config)), areas_(std::move(kinds), ledger_) {}

Session::~Session() = default;

void Session::replace_config(std::unique_ptr<Config> fresh) {
    config_ = std::move(fresh);
}

}  // namespace qordep
