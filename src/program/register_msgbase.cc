#include "program/register_msgbase.h"

#include "base/process.h"
#include "config/config_data.h"
#include "area/area_ops.h"
#include "kinds/msg/msg_area.h"
#include "kinds/text/text_area.h"
#include "kinds/packet/packet_area.h"

namespace qordep {

namespace {

void close_selected_area() {
    reset_globals(cur_area().area_type);
    clear_pkt_name_cache();
}

}  // namespace

void register_msgbase() {
    register_fido_area();
    register_text_area();
    register_pkt_area();
    CleanupHooks& hooks = cleanup_hooks();
    hooks.write_back_current = write_back_if_needed;
    hooks.close_area = close_selected_area;
    config_data_hooks().free_msg_number_cache = free_highwater_cache;
}

}  // namespace qordep
