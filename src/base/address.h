// FidoNet addresses and address patterns.
#pragma once

#include <cstdint>
#include <string>

namespace qordep {

inline constexpr std::uint16_t kAddrAny = 0xffff;      // written "*"
inline constexpr std::uint16_t kAddrNodelist = 0xfffe; // written "#"

struct Addr {
    std::uint16_t zone = 0;
    std::uint16_t net = 0;
    std::uint16_t node = 0;
    std::uint16_t point = 0;
    std::string domain;  // at most 63 characters
};

// Plain address "zone:net/node[.point][@domain]". The domain is stored even
// when the text is refused; the numbers only when it is accepted.
bool str_to_addr(const std::string& text, Addr& out);
// Pattern: a part may be "*" or "#".
bool str_to_addr_mask(const std::string& text, Addr& out);
// Text form without the domain; "*" for 0xffff parts; ".point" only when set.
std::string addr_to_str(const Addr& a);
// zone, net, node and point equal; the domain is not compared.
bool addr_equal(const Addr& a, const Addr& b);
inline bool is_wildcard(std::uint16_t part) { return part == kAddrAny || part == kAddrNodelist; }

}  // namespace qordep
