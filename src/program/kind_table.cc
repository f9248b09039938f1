#include "program/kind_table.h"

#include "area/area_ops.h"
#include "config/areas.h"
#include "kinds/jam/jam_area.h"
#include "kinds/msg/msg_area.h"
#include "kinds/outbound/outbound_area.h"
#include "kinds/packet/packet_area.h"
#include "kinds/squish/squish_area.h"
#include "kinds/squish/squish_pack.h"
#include "kinds/text/text_area.h"
#include "session/macro_source.h"

namespace qordep {

void wire_subsystems() {
    set_macro_source(&run_macro_source());
    // One row a kind of area.
    install_area_kind(AREA_MSG, make_msg_kind());
    install_area_kind(AREA_TEXT, make_text_kind());
    install_area_kind(AREA_PKT, make_packet_kind());
    install_area_kind(AREA_SQUISH, make_squish_kind());
    set_squish_base_creator(create_squish_base);
    install_area_kind(AREA_JAM, make_jam_kind());
    set_jam_base_creator([](const std::string& base_path) { create_jam_base(base_path); });
    install_area_kind(AREA_OUTBOUND, make_outbound_kind());
}

}  // namespace qordep
