#include "transport/register.h"

#include "core/addrblock.h"
#include "core/config.h"
#include "core/config_data.h"
#include "transport/compress_cfg.h"

namespace qordep {

namespace {

bool is_packer_name(const std::string& name) { return find_archiver(name) != nullptr; }

}  // namespace

void register_transport_basics() {
    set_compress_reader(read_compress_cfg);
    set_packer_checker(is_packer_name);
    config_data_hooks().free_archivers = free_archivers;
}

}  // namespace qordep
