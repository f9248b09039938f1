#include "session/session.h"

#include <utility>

namespace qordep {

Session::Session(std::unique_ptr<Config> config) : config_(std::move(config)) {}

Session::~Session() = default;

void Session::replace_config(std::unique_ptr<Config> fresh) {
    config_ = std::move(fresh);
}

}  // namespace qordep
