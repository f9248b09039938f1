#include "session/cleanup.h"

#include "area/area_ops.h"
#include "area/timestamps.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/process.h"
#include "base/recode.h"
#include "config/config.h"
#include "kinds/packet/packet_area.h"
#include "message/message.h"
#include "outbound/busy_flags.h"
#include "session/script_globals.h"
#include "session/session.h"

namespace qordep {

namespace {

void close_selected_area(TimeStamps& stamps) {
    end_scan(stamps);
    if (PacketKind* packets = packet_kind()) packets->forget_written_packets();
}

}  // namespace

void free_config_data() {
    // SetFboxPath's file box is left alone: it outlives ReReadConfig.
    forget_kind_run_caches();
    free_global_vars();
    release_config_data(config());
}

void clean_up(Session& session) {
    Phase saved = phase();
    set_phase(Phase::Cleaning);
    write_back_if_needed(session.counters());
    close_selected_area(session.timestamps());
    // Mail written during the run is on disk before the run ends and before
    // a mailer is let at the outbound.
    flush_durable();
    remove_held_busy_flags();
    session.bundles().clear_cache();
    free_config_data();
    session.timestamps().clear();
    free_global_vars();
    free_recode_tables(recode_state());
    log_runtime(session.counters());
    release_lock_file();
    set_phase(saved);
}

}  // namespace qordep
