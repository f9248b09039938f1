// The data side of the configuration: data blocks, areas, the AKA choice and
// the time-stamp list, wired into the configuration reader and the clean-up.
#pragma once

namespace qordep {

// Once at start-up, before the configuration is read: installs the clean-up
// hook.
void register_config_data();

// Clean-up steps 3 to 9: the tag registry, the areas, the archivers, the echo
// areas, the name caches and paths, the script globals, the time-stamp list,
// every data-block list and the macros.
void free_config_data();

// What other subsystems free in between; each is skipped while unset.
struct ConfigDataHooks {
    void (*free_archivers)() = nullptr;         // compress configuration
    void (*free_name_caches)() = nullptr;       // the three file-name caches
    void (*free_filebox_path)() = nullptr;      // packet areas' file box
    void (*free_msg_number_cache)() = nullptr;  // *.MSG next-number cache
    void (*free_nodelist_blocks)() = nullptr;   // NODELIST and VERSION9 blocks
};
ConfigDataHooks& config_data_hooks();

}  // namespace qordep
