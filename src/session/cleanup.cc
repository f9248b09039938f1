#include "session/cleanup.h"

#include "area/timestamps.h"
#include "base/durable.h"
#include "base/end_run.h"
#include "base/log.h"
#include "base/process.h"
#include "base/recode.h"
#include "config/config.h"
#include "kinds/packet/packet_area.h"
#include "message/message.h"
#include "outbound/busy_flags.h"
#include "session/session.h"

namespace qordep {

namespace {

void close_selected_area(AreaDispatcher& areas, TimeStamps& stamps) {
    areas.end_scan(stamps);
    if (PacketKind* packets = packet_kind(areas)) packets->forget_written_packets();
}

}  // namespace

void free_config_data(Config& cfg) {
    release_config_data(cfg);
}

void clean_up(Session& session) {
    Config& cfg = session.config();
    Phase saved = phase();
    set_phase(Phase::Cleaning);
    AreaDispatcher& areas = session.areas();
    // A write-back the area cannot take ends the process here and now, as
    // any failure in the clean-up does.
    ok_or_end_run(areas.write_back_if_needed(cfg, session.counters()));
    close_selected_area(areas, session.timestamps());
    // Mail written during the run is on disk before the run ends and before
    // a mailer is let at the outbound.
    session.ledger().flush();
    remove_held_busy_flags();
    // SetFboxPath's file box is left alone: it outlives ReReadConfig.
    session.bundles().clear_cache();
    areas.forget_kind_run_caches();
    session.globals().clear();
    session.timestamps().clear();
    free_config_data(cfg);
    free_recode_tables(cfg.recode);
    log_runtime(session.counters());
    release_lock_file();
    set_phase(saved);
}

}  // namespace qordep
