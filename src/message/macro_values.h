// The values of the built-in message macros: FROM ... PKTTO, taken from the
// message in memory and the selected area.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/address.h"
#include "config/macros.h"
#include "message/message.h"

namespace qordep {

struct Config;

// Our own address towards a destination: the AKA that DOMAIN and SYSTEM
// values are taken from.
using AkaFor = std::function<Addr(const Config& cfg, const Addr& dest)>;

// The AKA from the SYSTEM block of the area `tag`, else the main address.
Addr area_aka(const Config& cfg, const std::string& tag, const Addr& dest);

// Where the message in memory stands, as the built-in macros see it.
struct MacroPlace {
    bool current = false;  // it is a message read from the selected area
    // The selected area's packet addresses; null outside packet and outbound
    // areas.
    const PacketAddrs* packet = nullptr;
};

// nullopt for PKTFROM and PKTTO outside a packet: the in-place engine reads
// them in a packet or outbound area, the text engine where they are known
// (PacketAddrs::known). The message length is computed once.
std::optional<std::string> message_macro_value(const Config& cfg, MessageState& st,
                                               const MacroPlace& place, MacroId id,
                                               bool text_engine, const AkaFor& aka);

}  // namespace qordep
