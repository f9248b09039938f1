// The address pattern test and the text comparison that all matchers share.

#include "select/matchers.h"

#include <cstdint>

#include "base/process.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

NodelistLookups& nodelist_lookups() {
    static NodelistLookups lookups;
    return lookups;
}

namespace {

[[noreturn]] void no_nodelist(const char* who, const char* lookup, const std::string& what) {
    fatal(strprintf("%s: nodelist look-ups not available (%s needed): `%s'\n", who, lookup,
                    what.c_str()));
}

// A pattern as written: "*" and "#" parts.
std::string pattern_text(const Addr& p) {
    auto part = [](std::uint16_t v) {
        return v == kAddrAny ? std::string("*") : v == kAddrNodelist ? std::string("#") : std::to_string(v);
    };
    std::string s = part(p.zone) + ":" + part(p.net) + "/" + part(p.node);
    if (p.point != 0) s += "." + part(p.point);
    return s;
}

}  // namespace

bool matches_addr_pattern(Addr a, Addr p) {
    if (a.zone != p.zone && p.zone != kAddrAny && p.zone != kAddrNodelist) return false;
    const NodelistLookups& nl = nodelist_lookups();
    if (p.net == kAddrNodelist) {
        if (!nl.is_v9_zone_net) no_nodelist("comp_aadrs", "is_v9_zone_net", pattern_text(p));
        return nl.is_v9_zone_net(a);
    }
    if (a.net != p.net && p.net != kAddrAny) return false;
    if (p.node == kAddrNodelist) {
        if (!nl.is_v9_region_net) no_nodelist("comp_aadrs", "is_v9_region_net", pattern_text(p));
        return nl.is_v9_region_net(a);
    }
    if (p.point == kAddrNodelist) {
        Addr hub = p;
        if (hub.zone == kAddrAny) hub.zone = a.zone;
        if (hub.net == kAddrAny) hub.net = a.net;
        if (hub.node == kAddrAny) hub.node = a.node;
        hub.point = 0;
        const std::string a_text = addr_to_str(a), hub_text = addr_to_str(hub);
        write_log(5, "comp_aadrs: check if node %s is in hub segment of %s", a_text.c_str(),
                  hub_text.c_str());
        if (!nl.is_in_hub_segment) no_nodelist("comp_aadrs", "is_in_hub_segment", pattern_text(p));
        const bool ok = nl.is_in_hub_segment(a, hub);
        write_log(5, ok ? "comp_aadrs: addrs match ok" : "comp_aadrs: addrs don`t match");
        return ok;
    }
    return (a.node == p.node || p.node == kAddrAny) && (a.point == p.point || p.point == kAddrAny);
}

bool match_string(const std::string& text, const std::string& pattern, bool relaxed) {
    if (!relaxed) return text == pattern;
    if (pattern.empty()) return true;
    return ifind(cut(text, 255), cut(pattern, 255)) != std::string::npos;
}

bool older_than(long long time, long long age, long long now) {
    const long long bound = now - age;
    if (bound <= 0) return false;
    return static_cast<std::uint64_t>(time) < static_cast<std::uint64_t>(bound);
}

}  // namespace qordep
