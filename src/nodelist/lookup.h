// Node look-ups in the NODELIST and VERSION9 blocks: whether an address is
// listed, its uplink (the hub it is listed under) and region, hub segments,
// and a region's or zone's own net. Every look-up reads the index files anew.
#pragma once

#include <cstdint>
#include <string>

#include "base/address.h"
#include "base/status.h"
#include "nodelist/nodelist_block.h"

namespace qordep {

inline constexpr std::uint16_t kNoUplink = 0xFFFF;

// The blocks to search, and the zone a NODELIST line without one stands for.
struct NodelistSet {
    const NodelistBlocks& nodelist;
    const NodelistBlocks& version9;
    std::uint16_t main_zone;
};

// NODELIST: 1 when the block lists the address; the uplink is 0 for a net's
// own line or a node under no hub. `main_zone` stands for an entry without a
// zone. When the node's line was read, `line` (if given) receives it without
// its line end (at most 255 characters); it is left alone otherwise.
// An index file or a nodelist that vanished since the start-up check ends the
// run: a fatal status with the text.
Result<bool> is_listed(const NodelistBlock& block, std::uint16_t main_zone, const Addr& a,
                       std::uint16_t& uplink, std::uint16_t& region, std::string* line = nullptr);
// VERSION9: the zone, region and hub of the index entry (any may be null).
bool is_v9_listed(const NodelistBlock& block, const Addr& a, std::uint16_t* zone,
                  std::uint16_t* region, std::uint16_t* hub);
// VERSION9 blocks first, then NODELIST blocks; the first that lists it.
Result<bool> ndl_find(const NodelistSet& set, const Addr& a, std::uint16_t& uplink,
                      std::uint16_t& region);
// Whether `a` is listed under the hub `hub` (same zone and net).
Result<bool> is_in_hub_segment(const NodelistSet& set, const Addr& a, const Addr& hub);
// Whether a VERSION9 block lists `a` under no hub in a region whose number
// is its net (and, for the zone test, in a zone of that number too).
bool is_v9_region_net(const NodelistBlocks& version9, const Addr& a);
bool is_v9_zone_net(const NodelistBlocks& version9, const Addr& a);

}  // namespace qordep
