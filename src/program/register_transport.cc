/*
 * Makes the outbound area kind known through its own registration function.
 */
#include "program/register_transport.h"

#include "kinds/outbound/outbound_area.h"

namespace qordep {

void register_transport() {
    register_outbound_area();
}

}  // namespace qordep
