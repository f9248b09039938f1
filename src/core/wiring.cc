#include "core/wiring.h"

#include "core/config_data.h"

namespace qordep {

void wire_subsystems() {
    register_config_data();
}

}  // namespace qordep
