/*
 * Keeps one packer per area kind in a table shared by the whole process, filled by registration
 * and read on a pack request.
 */
#include "msgbase/base_pack.h"

#include <map>

namespace qordep {

namespace {

std::map<int, BasePacker>& packers() {
    static std::map<int, BasePacker> table;
    return table;
}

}  // namespace

void set_base_packer(int kind, const BasePacker& packer) { packers()[kind] = packer; }

const BasePacker* base_packer(int kind) {
    auto it = packers().find(kind);
    // An entry without a pack function counts as unregistered.
    if (it == packers().end() || it->second.pack == nullptr) return nullptr;
    return &it->second;
}

}  // namespace qordep
