#include "session/session.h"

#include <utility>

namespace qordep {

Session::Session(std::unique_ptr<Config> config) : config_(std::move(config)) {
    use_config(config_.get());
}

Session::~Session() { use_config(nullptr); }

void Session::replace_config(std::unique_ptr<Config> fresh) {
    config_ = std::move(fresh);
    use_config(config_.get());
}

}  // namespace qordep
