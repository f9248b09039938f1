/*
 * Plugs the message base code into the program: it registers three area kinds and fills the hooks
 * through which shared code reaches them.
 */
#include "msgbase/register.h"

#include "core/app.h"
#include "core/config_data.h"
#include "msgbase/area_ops.h"
#include "msgbase/fido_area.h"
#include "msgbase/text_area.h"
#include "msgbase/pkt_area.h"

namespace qordep {

namespace {

// The type comes from the current area, so call this while that area is still selected.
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
