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
    register_fido_area();
    register_text_area();
    install_area_kind(AREA_PKT, make_packet_kind());
    register_squish();
    register_jam();
    install_area_kind(AREA_OUTBOUND, make_outbound_kind());
}

}  // namespace qordep
