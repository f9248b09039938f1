#include "base/address.h"

#include <string_view>

#include "base/text.h"

namespace qordep {

namespace {

struct AddrTexts {
    std::string zone, net, node, point;
};

// Splits at the first ":", then "/", then "@", then the node at its first
// ".": the parts are cut to their field widths, and the domain is stored in
// the record before anything is checked.
AddrTexts split_address(const std::string& text, Addr& out) {
    std::string work = cut(text, 255);
    AddrTexts t;
    std::string zone, net, node, domain;
    std::size_t p = work.find(':');
    if (p == std::string::npos) {
        zone = work;
    } else {
        zone = work.substr(0, p);
        std::string rest = work.substr(p + 1);
        std::size_t q = rest.find('/');
        if (q == std::string::npos) {
            net = rest;
        } else {
            net = rest.substr(0, q);
            std::string rest2 = rest.substr(q + 1);
            std::size_t r = rest2.find('@');
            if (r == std::string::npos) {
                node = rest2;
            } else {
                node = rest2.substr(0, r);
                domain = rest2.substr(r + 1);
            }
        }
    }
    t.zone = cut(zone, 7);
    t.net = cut(net, 7);
    node = cut(node, 11);
    out.domain = cut(domain, 63);
    std::size_t dot = node.find('.');
    if (dot == std::string::npos) {
        t.node = cut(node, 7);
    } else {
        t.node = cut(node.substr(0, dot), 7);
        t.point = cut(node.substr(dot + 1), 7);
    }
    if (t.point.empty()) t.point = "0";
    return t;
}

// Optional leading minus, digits up to the first other character, stored
// modulo 65536 (so "-1" is 0xffff).
std::uint16_t part_value(const std::string& s) {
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

bool mask_part(const std::string& s, std::uint16_t& out) {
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
    AddrTexts t = split_address(text, out);
    if (t.zone.empty() || t.net.empty() || t.node.empty()) return false;
    if (!is_number(t.zone) || !is_number(t.net) || !is_number(t.node) || !is_number(t.point))
        return false;
    out.zone = part_value(t.zone);
    out.net = part_value(t.net);
    out.node = part_value(t.node);
    out.point = part_value(t.point);
    return true;
}

bool str_to_addr_mask(const std::string& text, Addr& out) {
    AddrTexts t = split_address(text, out);
    return mask_part(t.zone, out.zone) && mask_part(t.net, out.net) &&
           mask_part(t.node, out.node) && mask_part(t.point, out.point);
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
