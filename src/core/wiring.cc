#include "core/wiring.h"

#include "core/app.h"
#include "core/config_data.h"
#include "jam/register.h"
#include "msgbase/register.h"
#include "nodelist/register.h"
#include "squish/register.h"
#include "transport/register.h"
#include "transport/busy.h"
#include "transport/outbound_area.h"

namespace qordep {

void wire_subsystems() {
    register_config_data();
    register_msgbase();
    register_squish();
    register_jam();
    register_transport_basics();
    register_nodelist();
    register_busy_cleanup();
    register_outbound_area();
}

}  // namespace qordep
