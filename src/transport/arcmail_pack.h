// Packing the packets of a packet area into arcmail for their destination
// nodes (PackPKT): per packet the destination from its header, the archiver,
// flavour, flow-file flags and bundle limit from an ADDRESSPACKER block, then
// either the packet added to the node's bundle (a new bundle listed in the
// node's flow file first) or the bare packet listed. The target is an
// outbound area in any of its three styles or a packet area used as a file
// box; the node's busy flag is held while its packet is handled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/address.h"
#include "base/durable.h"
#include "base/status.h"
#include "config/address_blocks.h"
#include "config/block_list.h"
#include "transport/bundle_names.h"

namespace qordep {

struct Config;

// 1 and the destination from the first 60 bytes of the packet, else 0.
int read_packet_destination(const std::string& packet, Addr& dest);
// The first item of the block whose pattern matches: packer name ("-" gives
// none), maximum length and attribute text. Nothing changes without a match.
void find_packer_rule(const Config& cfg, const Block<AddressPackerDef>& block, const Addr& dest,
                      PackingState& st, std::string& attributes);
// h, i, c, d from the first HOLD, IMM, CRASH or DIR word; f otherwise.
char packer_flavor_char(const std::string& attributes);
// The FLAGS word after the text's words ("!" clears); an unknown word gives
// its fatal status.
Result<std::uint16_t> parse_attr_flags(const std::string& attributes, std::uint16_t flags);

struct PackRequest {
    std::string pkt_area;   // tag of the packet area packed
    std::string out_area;   // outbound area or file-box packet area
    std::string block;      // ADDRESSPACKER block tag, or empty
    bool nomove = false;    // bundles in the packet area's directory
    std::optional<std::string> fbox_path;  // SetFboxPath's file box, when set
};

// Handles every packet of the area, the bundles named by `bundles`.
// Argument errors stop it with a fatal status, `fn_name` first in its text;
// an unknown attribute in the ADDRESSPACKER block stops it before that
// packet's node is marked busy.
// What was written is noted in `ledger` before a packet goes.
Status pack_pkt(const Config& cfg, const PackRequest& req, const char* fn_name,
                BundleNamer& bundles, DurableLedger& ledger);

// Parses the script arguments (as passed) into a request; a fatal status on
// errors.
Result<PackRequest> pack_request_from_args(const Config& cfg, const std::vector<std::string>& args,
                                           const char* fn_name);

}  // namespace qordep
