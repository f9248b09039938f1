/*
 * Picks the address we present to a destination by scoring the lines of one SYSTEM block, falling
 * back to the main address when the name is empty, the block is unknown or no line serves the
 * destination's zone.
 */
#include "config/aka.h"

#include "config/address_blocks.h"
#include "config/config.h"
#include "base/log.h"

namespace qordep {

// `dest` is a copy, so a caller may pass the same object as `out`.
bool match_aka(const Config& cfg, const std::string& system_name, Addr dest, Addr& out) {
    if (system_name.empty()) {
        out = cfg.settings.main_address;
        write_log(4, "Data System not defined for this area, using MainAddress\n");
        return false;
    }
    const Block<SystemDef>* block = cfg.address.system.find(system_name);
    if (!block) {
        write_log(5, "match_aka: data system `%s' not found, using MainAddress\n",
                  system_name.c_str());
        out = cfg.settings.main_address;
        return false;
    }
    write_log(5, "match_aka: data system `%s' found ok\n", system_name.c_str());
    int best = 0;
    int lineno = 0;
    for (const SystemDef& line : block->items) {
        ++lineno;
        write_log(5, "match_aka: seeking match for line %d (address: `%s', domain:`%s')\n", lineno,
                  addr_to_str(line.address).c_str(), line.domain.c_str());
        for (std::uint16_t zone : line.zones) {
            if (zone == 0) break;
            write_log(5, "match_aka: next system zone: %d, compare to address zone: %d\n", zone,
                      dest.zone);
            if (zone != dest.zone) continue;
            // 1 for the zone alone, 2 with the net, 3 with the node, 4 with the point as well. The
            // zone is tested against the line's zone list, not against the zone of its address.
            int score = 1;
            if (dest.net == line.address.net) {
                score = 2;
                if (dest.node == line.address.node) score = dest.point == line.address.point ? 4 : 3;
            }
            // Strictly greater, so among equal scores the earliest line wins.
            if (score > best) {
                best = score;
                out = line.address;
                out.domain = line.domain;
                write_log(5, "match_aka: zones match ok (zone:%d, domain:`%s')\n", zone,
                          line.domain.c_str());
            }
            break;
        }
    }
    if (best == 0) {
        write_log(5, "match_aka: no matching found for zone %d, using MainAddress\n", dest.zone);
        out = cfg.settings.main_address;
    }
    return true;
}

}  // namespace qordep
