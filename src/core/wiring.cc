#include "core/wiring.h"

#include "core/app.h"

namespace qordep {

void wire_subsystems() {
}

}  // namespace qordep
