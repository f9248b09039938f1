#include "program/kind_table.h"

#include "base/process.h"
#include "config/config_data.h"
#include "kinds/jam/jam_area.h"
#include "program/register_msgbase.h"
#include "program/register_nodelist.h"
#include "kinds/squish/squish_area.h"
#include "program/register_transport.h"
#include "session/macro_source.h"

namespace qordep {

void wire_subsystems() {
    set_macro_source(&run_macro_source());
    register_config_data();
    register_msgbase();
    register_squish();
    register_jam();
    register_transport();
    register_nodelist();
}

}  // namespace qordep
