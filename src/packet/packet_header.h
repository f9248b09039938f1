// The header of every packet this system starts (an intermediate packet of
// an outbound area, a packet of a packet area): our AKA as origin, the
// route-to address as destination, the present UTC time, and the packet
// password that a PASSWORDADDRESS block holds for the destination.
#pragma once

#include <array>
#include <string>

#include "base/address.h"
#include "config/address_blocks.h"
#include "message/message.h"
#include "packet/pkt_format.h"

namespace qordep {

struct Config;

// A new header for `rec.route_to` from `aka`. The password block is the one
// the outbound area of `area_tag` names, else the one of the packet area of
// that tag; none gives an empty password.
PktHdr fill_pkt_hdr(const Config& cfg, const MsgRec& rec, const Addr& aka,
                    const std::string& area_tag);
// Like fill_pkt_hdr, with the time given (for tests).
PktHdr fill_pkt_hdr_at(const Config& cfg, const MsgRec& rec, const Addr& aka,
                       const std::string& area_tag, std::time_t now);

// The password block tag of the outbound (packet) area of that tag; false
// (with `out` empty) when it names none.
bool binkarea_to_passwtag(const Config& cfg, const std::string& area_tag, std::string& out);
bool pktarea_to_passwtag(const Config& cfg, const std::string& area_tag, std::string& out);
// The password of the first line of block `block_tag` for `rec.route_to`;
// all zero when none. A block that does not exist is logged at level 0.
void fetch_passw(const Config& cfg, const MsgRec& rec, const std::string& block_tag,
                 std::array<char, 8>& out);
// The password of the block's first line whose address (zone, net, node and
// point) equals `addr`; `out` is left alone when none does.
void find_passw_for_addr(const Block<PasswordAddressDef>& block, const Addr& addr,
                         std::array<char, 8>& out);

// Forces the fields that every packet of ours carries whoever chose the
// rest: baud 0, type 2 and the capability words.
void force_pkt_hdr_constants(PktHdr& hdr);
// Puts the two addresses into a header: a point sender goes as net kPointNet
// with its own net in aux_net; for any other sender aux_net stays as it is.
void set_pkt_addresses(PktHdr& hdr, const Addr& orig, const Addr& dest);

}  // namespace qordep
