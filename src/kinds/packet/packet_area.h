// Packet areas (PKTAREA): a directory of type 2+ packets read message by
// message like any other area, written back with the kept messages and the
// unread rest, and added to packet by packet per destination, with size
// limits per destination (PKTLENGTH) and optional per-node sub-directories
// (file boxes). Also the whole-packet operations behind the script functions
// ReadPkt, GetPktHdr, SetPktHdr, CopyPkt, MovePkt, KillPkt and SetFboxPath.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "message/message.h"
#include "packet/packet.h"

namespace qordep {

// Registers the packet-area kind with the area dispatch.
void register_pkt_area();

// Packet names: eight hexadecimal digits and ".pkt" (any case when found,
// written in lower case).
bool is_pkt_name(const std::string& name);
// Appends the packets of a packet-area directory (or, for a box area, those
// of its box sub-directories) to `files`, sorted by name.
void select_pkt(const std::string& dir, std::vector<std::string>& files);

// The per-selection cache of packets written per destination; emptied when a
// packet area is selected and by the clean-up.
void clear_pkt_name_cache();

// The file-box path (SetFboxPath): while set, every packet area writes into
// that sub-directory of its path.
void set_fbox_path(std::optional<std::string> path);
const std::optional<std::string>& fbox_path();

// The sub-directory (without "/") of the packet area `tag` for packets to
// `dest` with flavour `flavour`; nullopt for none.
std::optional<std::string> packet_box_subdir(const std::string& tag, const Addr& dest,
                                           std::uint16_t flavour);
std::optional<std::string> box_subdir(int box, const std::string& tag, const Addr& dest,
                                            std::uint16_t flavour);
// The PKTLENGTH limit for `dest` of the packet area whose path is
// `area_path`; 0 for none.
std::uint32_t packet_size_limit(const Addr& dest, const std::string& area_path);

// Appends a message (the state's header and packed-message part filled) to
// the packet of the area for the state's destination and origin; 1 or 0.
int write_pkt_msg(const std::string& tag, const PktAreaState& st, const TextLines& text,
                  std::uint16_t flavour);

// The whole-packet operations; the selected area must be a packet area.
int read_next_pkt();                                       // ReadPkt
std::optional<std::vector<std::string>> get_pkt_hdr();     // GetPktHdr
void set_pkt_hdr(const std::vector<std::string>& strings, const std::string& caller);
int copy_pkt(const std::string& tag);                      // CopyPkt
int move_pkt(const std::string& tag);                      // MovePkt
int kill_pkt();                                            // KillPkt

}  // namespace qordep
