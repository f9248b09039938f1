#include "support/test_config.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"

namespace qordep {

void fresh_config() {
    replace_config(std::make_unique<Config>());
    log_state().level = settings().debug_level;
}

namespace {

// Owns the tests' Config for the whole run.
class ConfigOwner : public ::testing::Environment {
public:
    void SetUp() override { use_config(&config_); }
    void TearDown() override { use_config(nullptr); }

private:
    Config config_;
};

::testing::Environment* const owner = ::testing::AddGlobalTestEnvironment(new ConfigOwner);

}  // namespace
}  // namespace qordep
