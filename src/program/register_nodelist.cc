/*
 * Binds the data types DT_NODELIST and DT_VERSION9 to the functions that handle their data.
 */
#include "program/register_nodelist.h"

#include "config/data_blocks.h"
#include "nodelist/nodelist_block.h"

namespace qordep {

void register_nodelist() {
    set_data_handler(DT_NODELIST, def_data_nodelist);
    set_data_handler(DT_VERSION9, def_data_version9);
}

}  // namespace qordep
