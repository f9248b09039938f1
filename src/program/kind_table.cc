#include "program/kind_table.h"

#include "base/process.h"
#include "kinds/jam/jam_area.h"
#include "program/register_msgbase.h"
#include "kinds/squish/squish_area.h"
#include "program/register_transport.h"
#include "session/macro_source.h"

namespace qordep {

void wire_subsystems() {
    set_macro_source(&run_macro_source());
    register_msgbase();
    register_squish();
    register_jam();
    register_transport();
}

}  // namespace qordep
