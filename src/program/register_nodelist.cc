#include "program/register_nodelist.h"

#include "config/config_data.h"
#include "config/nodelist_blocks.h"

namespace qordep {

void register_nodelist() {
    config_data_hooks().free_nodelist_blocks = free_nodelist_blocks;
}

}  // namespace qordep
