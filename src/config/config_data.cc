#include "config/config_data.h"

#include "config/address_blocks.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "session/script_globals.h"
#include "config/macros.h"
#include "config/text_blocks.h"
#include "area/timestamps.h"

namespace qordep {

namespace {

ConfigDataHooks g_hooks;

}  // namespace

ConfigDataHooks& config_data_hooks() { return g_hooks; }

void register_config_data() {
    cleanup_hooks().free_config = free_config_data;
}

void free_config_data() {
    free_tag_registry();
    free_area_lists();
    if (g_hooks.free_archivers) g_hooks.free_archivers();
    free_echo_areas();
    settings().dupebase_path.reset();
    if (g_hooks.free_name_caches) g_hooks.free_name_caches();
    if (g_hooks.free_filebox_path) g_hooks.free_filebox_path();
    settings().timestamp_path.reset();
    if (g_hooks.free_msg_number_cache) g_hooks.free_msg_number_cache();
    free_global_vars();
    free_tslist();
    free_addr_blocks();
    free_attr_blocks();
    free_text_blocks();
    if (g_hooks.free_nodelist_blocks) g_hooks.free_nodelist_blocks();
    free_user_macros();
}

}  // namespace qordep
