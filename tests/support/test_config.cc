/*
 * Builds the shared Config on first use and resets it by assigning into it, so references bound
 * earlier, such as cfg, stay valid.
 */
#include "support/test_config.h"

#include <utility>

#include "base/log.h"
#include "program/kind_table.h"

namespace qordep {

Config& test_config() {
    static Config config = [] {
        Config c;
        c.areas = AreaTable(kind_config_rows());
        return c;
    }();
    return config;
}

void fresh_config() {
    Config fresh;
    fresh.areas = AreaTable(kind_config_rows());
    test_config() = std::move(fresh);
    // The log keeps its own level, separate from the Config's, so both are reset.
    log_state().level = test_config().settings.debug_level;
}

void fresh_areas() { test_config().areas = AreaTable(kind_config_rows()); }

}  // namespace qordep
