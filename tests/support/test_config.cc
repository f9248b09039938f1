#include "support/test_config.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "program/kind_table.h"

namespace qordep {

void fresh_config() {
    auto fresh = std::make_unique<Config>();
    fresh->areas = AreaTable(kind_config_rows());
    replace_config(std::move(fresh));
    log_state().level = settings().debug_level;
}

void fresh_areas() { config().areas = AreaTable(kind_config_rows()); }

namespace {

// Owns the tests' Config for the whole run.
class ConfigOwner : public ::testing::Environment {
public:
    void SetUp() override {
        config_.areas = AreaTable(kind_config_rows());
        use_config(&config_);
    }
    void TearDown() override { use_config(nullptr); }

private:
    Config config_;
};

::testing::Environment* const owner = ::testing::AddGlobalTestEnvironment(new ConfigOwner);

}  // namespace
}  // namespace qordep
