// Node look-ups in the NODELIST and VERSION9 blocks: whether an address is
// listed, its uplink (the hub it is listed under) and region, hub segments,
// and a region's or zone's own net. Every look-up reads the index files anew.
#pragma once

#include <cstdint>
#include <string>

#include "base/address.h"

namespace qordep {

struct NodelistBlock;

inline constexpr std::uint16_t kNoUplink = 0xFFFF;

// The nodelist line of the node found by the last successful NODELIST
// look-up, without its line end (at most 255 characters).
std::string& ndl_line();

// NODELIST: 1 when the block lists the address; the uplink is 0 for a net's
// own line or a node under no hub.
bool is_listed(NodelistBlock& block, const Addr& a, std::uint16_t& uplink, std::uint16_t& region);
// VERSION9: the zone, region and hub of the index entry (any may be null).
bool is_v9_listed(NodelistBlock& block, const Addr& a, std::uint16_t* zone,
                  std::uint16_t* region, std::uint16_t* hub);
// VERSION9 blocks first, then NODELIST blocks; the first that lists it.
bool ndl_find(const Addr& a, std::uint16_t& uplink, std::uint16_t& region);
// Whether `a` is listed under the hub `hub` (same zone and net).
bool is_in_hub_segment(const Addr& a, const Addr& hub);
// Whether a VERSION9 block lists `a` under no hub in a region whose number
// is its net (and, for the zone test, in a zone of that number too).
bool is_v9_region_net(const Addr& a);
bool is_v9_zone_net(const Addr& a);

}  // namespace qordep
