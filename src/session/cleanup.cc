#include "session/cleanup.h"

#include "area/area_ops.h"
#include "area/timestamps.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/process.h"
#include "base/recode.h"
#include "config/address_blocks.h"
#include "config/archivers.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "config/macros.h"
#include "config/nodelist_blocks.h"
#include "config/text_blocks.h"
#include "kinds/outbound/outbound_area.h"
#include "kinds/packet/packet_area.h"
#include "message/message.h"
#include "nodelist/nodelist_block.h"
#include "outbound/busy_flags.h"
#include "session/script_globals.h"
#include "transport/bundle_names.h"

namespace qordep {

namespace {

void close_selected_area() {
    reset_globals(cur_area().area_type);
    if (PacketKind* packets = packet_kind()) packets->forget_written_packets();
}

}  // namespace

void free_config_data() {
    free_tag_registry();
    free_area_lists();
    free_archivers();
    free_echo_areas();
    settings().dupebase_path.reset();
    free_arcname_cache();
    if (OutboundKind* outbound = outbound_kind()) outbound->intermediate_names().clear();
    // SetFboxPath's file box is left alone: it outlives ReReadConfig.
    settings().timestamp_path.reset();
    forget_kind_run_caches();
    free_global_vars();
    free_tslist();
    free_addr_blocks();
    free_attr_blocks();
    free_text_blocks();
    free_nodelist_blocks();
    free_user_macros();
}

void clean_up() {
    Phase saved = phase();
    set_phase(Phase::Cleaning);
    write_back_if_needed();
    close_selected_area();
    // Mail written during the run is on disk before the run ends and before
    // a mailer is let at the outbound.
    flush_durable();
    remove_held_busy_flags();
    free_config_data();
    free_global_vars();
    free_user_macros();
    free_recode_tables();
    log_runtime();
    release_lock_file();
    set_phase(saved);
}

}  // namespace qordep
