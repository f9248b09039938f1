#include "program/register_transport.h"

#include "config/address_blocks.h"
#include "config/config.h"
#include "config/archivers.h"
#include "kinds/outbound/outbound_area.h"

namespace qordep {

namespace {

bool is_packer_name(const std::string& name) { return find_archiver(name) != nullptr; }

}  // namespace

void register_transport() {
    set_compress_reader(read_compress_cfg);
    set_packer_checker(is_packer_name);
    register_outbound_area();
}

}  // namespace qordep
