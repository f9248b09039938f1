#include "transport/register.h"

#include "core/addrblock.h"
#include "core/config.h"
#include "core/config_data.h"
#include "transport/bundle_names.h"
#include "transport/compress_cfg.h"

namespace qordep {

namespace {

bool is_packer_name(const std::string& name) { return find_archiver(name) != nullptr; }

// The clean-up frees every file-name cache through one hook; whatever was
// installed there before keeps being run.
void (*g_other_name_caches)() = nullptr;

void free_name_caches() {
    free_arcname_cache();
    if (g_other_name_caches) g_other_name_caches();
}

}  // namespace

void register_transport_basics() {
    set_compress_reader(read_compress_cfg);
    set_packer_checker(is_packer_name);
    config_data_hooks().free_archivers = free_archivers;
    if (config_data_hooks().free_name_caches != free_name_caches) {
        g_other_name_caches = config_data_hooks().free_name_caches;
        config_data_hooks().free_name_caches = free_name_caches;
    }
}

}  // namespace qordep
