#include "program/kind_table.h"

#include "area/area_ops.h"
#include "kinds/jam/jam_area.h"
#include "kinds/msg/msg_area.h"
#include "kinds/outbound/outbound_area.h"
#include "kinds/packet/packet_area.h"
#include "kinds/squish/squish_area.h"
#include "kinds/text/text_area.h"
#include "session/macro_source.h"

namespace qordep {

void wire_subsystems() {
    set_macro_source(&run_macro_source());
    // One row a kind of area.
    install_area_kind(AREA_MSG, make_msg_kind());
    install_area_kind(AREA_TEXT, make_text_kind());
    register_pkt_area();
    register_squish();
    register_jam();
    register_outbound_area();
}

}  // namespace qordep
