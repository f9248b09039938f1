#include "program/register_transport.h"

#include "config/config_data.h"
#include "transport/bundle_names.h"
#include "outbound/busy_flags.h"
#include "config/archivers.h"
#include "kinds/outbound/intermediate.h"
#include "kinds/outbound/outbound_area.h"

namespace qordep {

namespace {

void free_name_caches() {
    free_arcname_cache();
    free_oip_cache();
}

}  // namespace

void register_transport() {
    config_data_hooks().free_archivers = free_archivers;
    config_data_hooks().free_name_caches = free_name_caches;
    register_busy_cleanup();
    register_outbound_area();
}

}  // namespace qordep
