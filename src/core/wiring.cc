/*
 * Calls the registration function of each subsystem once, in a fixed order: configuration data
 * first, nodelist last.
 */
#include "core/wiring.h"

#include "core/app.h"
#include "core/config_data.h"
#include "jam/register.h"
#include "msgbase/register.h"
#include "nodelist/register.h"
#include "squish/register.h"
#include "transport/register.h"

namespace qordep {

void wire_subsystems() {
    register_config_data();
    register_msgbase();
    register_squish();
    register_jam();
    register_transport();
    register_nodelist();
}

}  // namespace qordep
