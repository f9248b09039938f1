#include "session/session.h"

#include <utility>

namespace qordep {

Session::Session(std::unique_ptr<Config> config, std::vector<std::unique_ptr<AreaKind>> kinds)
    : config_(std::move(config)), areas_(std::move(kinds)) {
    use_config(config_.get());
}

Session::~Session() { use_config(nullptr); }

void Session::replace_config(std::unique_ptr<Config> fresh) {
    config_ = std::move(fresh);
    use_config(config_.get());
}

}  // namespace qordep
