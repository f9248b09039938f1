/*
 * Decides through which address a message travels, using the rules of a routing block.
 * route_by_block tests the rules with route_pattern_matches, lets route_target fill in the open
 * parts of the matching rule's destination, and then updates route, flavour and status in the
 * record. A failed nodelist look-up returns its status before the record is changed.
 * resolve_route_addr stands apart and turns an address text or block name into one complete
 * address.
 */
#include "compose/routing.h"

#include "config/config.h"
#include "base/log.h"
#include "base/text.h"
#include "message/parse.h"
#include "config/nodelist_blocks.h"
#include "nodelist/lookup.h"

namespace qordep {

namespace {

// One-sided: a wildcard counts in the pattern, not in the address being tested.
bool part_ok(std::uint16_t want, std::uint16_t have) { return want == have || is_wildcard(want); }

void apply_flavours(const RouteRule& rule, std::uint16_t& flavour) {
    for (std::uint16_t w : rule.flavours) {
        // A zero entry ends the list. The others are applied in order, so a bit that is added and
        // later negated ends up cleared.
        if (w == 0) break;
        const std::uint16_t bits = static_cast<std::uint16_t>(w & 0xff);
        if (w & kRouteNegated) flavour = static_cast<std::uint16_t>(flavour & ~bits);
        else flavour = static_cast<std::uint16_t>(flavour | bits);
    }
}

}  // namespace

Result<bool> route_pattern_matches(const Config& cfg, const Addr& d, const Addr& p) {
    if (!part_ok(p.zone, d.zone)) return false;
    // With "#" as the node, the net part holds a region number, so this must come before the net
    // comparison. Pattern 2:24/# matches 2:2410/5 if the nodelist puts that node in region 24,
    // although the nets differ.
    if (p.node == kAddrNodelist && (p.point == kAddrAny || p.point == d.point)) {
        write_log(4, "setrouting: region match requested\n");
        std::uint16_t uplink = 0, region = 0;
        const Result<bool> listed = ndl_find(configured_nodelists(cfg), d, uplink, region);
        if (!listed.ok()) return listed;
        // A destination that is not listed is a plain mismatch, and the search goes on with the
        // next pattern; only a failed look-up is an error.
        if (!listed.value()) {
            write_log(4, "region for %s not found\n", addr_to_str(d).c_str());
            return false;
        }
        write_log(4, "region for %s is %hu\n", addr_to_str(d).c_str(), region);
        if (region == p.net) {
            write_log(4, "region matches ok\n");
            return true;
        }
        write_log(4, "region doesn't match\n");
        return false;
    }
    if (!part_ok(p.net, d.net)) return false;
    if (p.point == kAddrNodelist) {
        Addr hub;
        // With "#" as the point, the pattern names a hub, and its open parts are taken from the
        // destination. The point is set to 0 because the hub is a node.
        hub.zone = is_wildcard(p.zone) ? d.zone : p.zone;
        hub.net = is_wildcard(p.net) ? d.net : p.net;
        hub.node = is_wildcard(p.node) ? d.node : p.node;
        hub.point = 0;
        write_log(4, "setrouting: check if node %s is in hub segment of %s\n",
                  addr_to_str(d).c_str(), addr_to_str(hub).c_str());
        const Result<bool> in_segment = is_in_hub_segment(configured_nodelists(cfg), d, hub);
        if (!in_segment.ok()) return in_segment;
        if (in_segment.value()) {
            write_log(4, "setrouting: check ok\n");
            return true;
        }
        write_log(4, "setrouting: check failed\n");
        return false;
    }
    // The point accepts equality or kAddrAny and no other wildcard; "#" was dealt with above.
    return part_ok(p.node, d.node) && (p.point == d.point || p.point == kAddrAny);
}

Result<Addr> route_target(const Config& cfg, const Addr& d, const Addr& g) {
    Addr r;
    // A "#" outside the node means nothing here; taking the destination's
    // part keeps wildcard numbers out of outbound names.
    r.zone = is_wildcard(g.zone) ? d.zone : g.zone;
    r.net = is_wildcard(g.net) ? d.net : g.net;
    r.point = is_wildcard(g.point) ? d.point : g.point;
    if (g.node == kAddrAny) {
        r.node = d.node;
    } else if (g.node == kAddrNodelist) {
        write_log(4, "setrouting: hubrouting requested by `#'\n");
        std::uint16_t uplink = 0, region = 0;
        const Result<bool> listed = ndl_find(configured_nodelists(cfg), d, uplink, region);
        if (!listed.ok()) return listed.status();
        if (listed.value() && uplink != kNoUplink) {
            write_log(4, "setrouting: uplink found, do hubrouting\n");
            r.node = uplink;
        } else {
            r.node = d.node;
        }
    } else {
        r.node = g.node;
    }
    r.domain = d.domain;
    return r;
}

Status route_by_block(const Config& cfg, const std::string& block_name, MsgRec& rec,
                      const TextLines& vias, const std::string& system, bool mark_route_change) {
    const Block<RouteRule>* block = cfg.address.routing.find(block_name);
    // A missing block is an error, whereas an existing block with no matching rule means direct
    // routing.
    if (!block) return Status::fatal(strprintf("block not defined: `%s'\n", block_name.c_str()));
    const Addr d = rec.dest;
    // Route and flavour are saved before they are overwritten, for the comparison at the end.
    const Addr old_route = rec.route_to;
    const std::uint16_t old_flavour = rec.flavour;
    const RouteRule* found = nullptr;
    for (const RouteRule& rule : block->items) {
        for (const Addr& p : rule.targets) {
            const Result<bool> matches = route_pattern_matches(cfg, d, p);
            if (!matches.ok()) return matches.status();
            if (matches.value()) {
                found = &rule;
                break;
            }
        }
        // The first matching rule wins, so narrow rules must stand before general ones in the
        // block.
        if (found) break;
    }
    Addr r;
    if (found) {
        const Result<Addr> target = route_target(cfg, d, found->dest);
        if (!target.ok()) return target.status();
        r = target.value();
        // Changes the flavour the message already has; bits the rule does not mention stay.
        apply_flavours(*found, rec.flavour);
        write_log(2, "setrouting: message to %s routed to %s\n", addr_to_str(d).c_str(),
                  addr_to_str(r).c_str());
    } else {
        r = d;
        write_log(2, "setrouting: no routing found, do direct routing to %s\n",
                  addr_to_str(r).c_str());
    }
    rec.route_to = r;
    const std::uint32_t old_status = rec.status;
    // Checked against the new route, and the bit is also cleared when no loop is found, so a mark
    // from an earlier routing does not linger.
    if (check_zaloop(cfg, vias, rec.route_to, system)) rec.status |= ST_ZALOOP;
    else rec.status &= ~std::uint32_t(ST_ZALOOP);
    bool changed = rec.status != old_status;
    // A changed loop mark counts as a change in any case; a new route or flavour counts only if
    // the caller asks for it.
    if (mark_route_change &&
        (!addr_equal(old_route, rec.route_to) || old_flavour != rec.flavour))
        changed = true;
    if (changed) rec.status |= ST_CHANGED;
    return Status();
}

Result<Addr> resolve_route_addr(const Config& cfg, const std::string& text,
                                const std::string& caller) {
    Addr a;
    if (str_to_addr(text, a)) return a;
    const Block<AddressDef>* block = cfg.address.address.find(text);
    if (block && !block->items.empty()) {
        const Addr& first = block->items.front().pattern;
        // Only the first entry of the block is considered, and it must be free of wildcards to
        // serve as a real destination; otherwise the result is the same error as for an unknown
        // name.
        if (!is_wildcard(first.zone) && !is_wildcard(first.net) && !is_wildcard(first.node) &&
            !is_wildcard(first.point))
            return first;
    }
    return Status::fatal(
        strprintf("%s no such <Data Address> : `%s'\n", caller.c_str(), text.c_str()));
}

}  // namespace qordep
