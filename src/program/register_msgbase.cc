/*
 * Calls the registration functions of the FIDO, text and packet area kinds in turn.
 */
#include "program/register_msgbase.h"

#include "kinds/msg/msg_area.h"
#include "kinds/text/text_area.h"
#include "kinds/packet/packet_area.h"

namespace qordep {

void register_msgbase() {
    register_fido_area();
    register_text_area();
    register_pkt_area();
}

}  // namespace qordep
