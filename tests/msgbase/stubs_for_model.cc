// Test-only stand-ins for the data-block registry, which the configuration
// reader links against. Delete this file once the registry is merged.
#include "core/datablock.h"

namespace qordep {

std::vector<DataType>& data_types() {
    static std::vector<DataType> none;
    return none;
}
int find_datablock_type(const std::string&) { return -1; }
bool tag_is_free(const std::string&) { return true; }

}  // namespace qordep
