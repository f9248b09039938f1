/*
 * Tests an address against a pattern part by part, from zone to point, and returns at the first
 * part that decides. Numbers and wildcards are compared directly, while nodelist parts are
 * answered by lookups.
 */
#include "config/addr_pattern.h"

#include "base/end_run.h"
#include "base/log.h"
#include "config/config.h"
#include "config/nodelist_blocks.h"
#include "nodelist/lookup.h"

namespace qordep {

bool matches_addr_pattern(const Config& cfg, Addr a, Addr p) {
    if (a.zone != p.zone && p.zone != kAddrAny && p.zone != kAddrNodelist) return false;
    // The pattern's node and point no longer count here. This must precede the net comparison,
    // which such a pattern would fail.
    if (p.net == kAddrNodelist) return is_v9_zone_net(cfg.nodelists.version9, a);
    if (a.net != p.net && p.net != kAddrAny) return false;
    if (p.node == kAddrNodelist) return is_v9_region_net(cfg.nodelists.version9, a);
    if (p.point == kAddrNodelist) {
        Addr hub = p;
        if (hub.zone == kAddrAny) hub.zone = a.zone;
        if (hub.net == kAddrAny) hub.net = a.net;
        if (hub.node == kAddrAny) hub.node = a.node;
        hub.point = 0;
        const std::string a_text = addr_to_str(a), hub_text = addr_to_str(hub);
        write_log(5, "comp_aadrs: check if node %s is in hub segment of %s", a_text.c_str(),
                  hub_text.c_str());
        // Reached from many matchers of every layer; a nodelist that vanished
        // since the start-up check ends the run here.
        const bool ok = value_or_end_run(is_in_hub_segment(configured_nodelists(cfg), a, hub));
        write_log(5, ok ? "comp_aadrs: addrs match ok" : "comp_aadrs: addrs don`t match");
        return ok;
    }
    return (a.node == p.node || p.node == kAddrAny) && (a.point == p.point || p.point == kAddrAny);
}

}  // namespace qordep
