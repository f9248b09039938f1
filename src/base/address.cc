#include "base/address.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace qordep {

namespace {

// Views into the text split: no part is copied, as an address is parsed
// for every message read.
struct AddrTexts {
    std::string_view zone, net, node, point;
    std::string domain;
};

std::string_view first(std::string_view s, std::size_t n) { return s.substr(0, n); }

// Splits at the first ":", then "/", then "@", then the node at its first
// ".": the parts are cut to their field widths. The domain is stored in the
// record whatever the rest holds, once the views are no longer needed (the
// text may be the record's own domain).
AddrTexts split_address(std::string_view text) {
    const std::string_view work = first(text, 255);
    AddrTexts t;
    std::string_view zone, net, node, domain;
    const std::size_t p = work.find(':');
    if (p == std::string_view::npos) {
        zone = work;
    } else {
        zone = work.substr(0, p);
        const std::string_view rest = work.substr(p + 1);
        const std::size_t q = rest.find('/');
        if (q == std::string_view::npos) {
            net = rest;
        } else {
            net = rest.substr(0, q);
            const std::string_view rest2 = rest.substr(q + 1);
            const std::size_t r = rest2.find('@');
            if (r == std::string_view::npos) {
                node = rest2;
            } else {
                node = rest2.substr(0, r);
                domain = rest2.substr(r + 1);
            }
        }
    }
    t.zone = first(zone, 7);
    t.net = first(net, 7);
    node = first(node, 11);
    t.domain = cut(domain, 63);
    const std::size_t dot = node.find('.');
    if (dot == std::string_view::npos) {
        t.node = first(node, 7);
    } else {
        t.node = first(node.substr(0, dot), 7);
        t.point = first(node.substr(dot + 1), 7);
    }
    if (t.point.empty()) t.point = "0";
    return t;
}

// Optional leading minus, digits up to the first other character, stored
// modulo 65536 (so "-1" is 0xffff).
std::uint16_t part_value(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && s[i] == '-') {
        neg = true;
        ++i;
    }
    long long v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) v = v * 10 + (s[i] - '0');
    if (neg) v = -v;
    return static_cast<std::uint16_t>(static_cast<unsigned long long>(v) & 0xffff);
}

bool mask_part(std::string_view s, std::uint16_t& out) {
    if (is_number(s)) {
        out = part_value(s);
        return true;
    }
    if (s == "*") {
        out = kAddrAny;
        return true;
    }
    if (s == "#") {
        out = kAddrNodelist;
        return true;
    }
    return false;
}

std::string part_text(std::uint16_t v) {
    return v == kAddrAny ? std::string("*") : std::to_string(v);
}

}  // namespace

bool str_to_addr(const std::string& text, Addr& out) {
    AddrTexts t = split_address(text);
    const bool ok = !t.zone.empty() && !t.net.empty() && !t.node.empty() && is_number(t.zone) &&
                    is_number(t.net) && is_number(t.node) && is_number(t.point);
    std::uint16_t v[4] = {};
    if (ok) {
        v[0] = part_value(t.zone);
        v[1] = part_value(t.net);
        v[2] = part_value(t.node);
        v[3] = part_value(t.point);
    }
    out.domain = std::move(t.domain);
    if (!ok) return false;
    out.zone = v[0];
    out.net = v[1];
    out.node = v[2];
    out.point = v[3];
    return true;
}

bool str_to_addr_mask(const std::string& text, Addr& out) {
    AddrTexts t = split_address(text);
    std::uint16_t v[4] = {out.zone, out.net, out.node, out.point};
    const bool ok = mask_part(t.zone, v[0]) && mask_part(t.net, v[1]) && mask_part(t.node, v[2]) &&
                    mask_part(t.point, v[3]);
    out.domain = std::move(t.domain);
    out.zone = v[0];
    out.net = v[1];
    out.node = v[2];
    out.point = v[3];
    return ok;
}

std::string addr_to_str(const Addr& a) {
    std::string s = part_text(a.zone) + ":" + part_text(a.net) + "/" + part_text(a.node);
    if (a.point != 0) s += "." + part_text(a.point);
    return s;
}

bool addr_equal(const Addr& a, const Addr& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

}  // namespace qordep
