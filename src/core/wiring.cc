#include "core/wiring.h"

#include "core/app.h"
#include "core/config_data.h"
#include "msgbase/register.h"

namespace qordep {

void wire_subsystems() {
    register_config_data();
    register_msgbase();
}

}  // namespace qordep
