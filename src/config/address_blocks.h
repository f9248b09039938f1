// Data blocks whose items are built around FidoNet addresses: ADDRESS,
// ROUTING, READDRESSLIST, PASSWORDADDRESS, PASSWORDNAME, SYSTEM, ADDRESSNAME,
// ADDRESSPACKER, LENGTHADDRESS and PKTLENGTH.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/address.h"
#include "config/block_list.h"
#include "base/text.h"

namespace qordep {

struct Config;

struct AddressDef {
    Addr pattern;
};

inline constexpr std::uint16_t kRouteNegated = 0x1000;  // flavour word written with "!"

struct RouteRule {
    // Flavour bits in line order, kRouteNegated added for "!"; 0 when unused.
    std::array<std::uint16_t, 10> flavours{};
    Addr dest;
    std::vector<Addr> targets;
};

struct ReaddressListDef {
    Addr from;
    Addr to;
};

struct PasswordAddressDef {
    std::string password;  // at most 8
    Addr address;
};

struct PasswordNameDef {
    std::string password;  // at most 8
    std::string name;      // at most 35
};

struct SystemDef {
    Addr address;        // the AKA of this line
    std::string domain;  // at most 63
    // The zones served, in the order written; 0 after the last unless all
    // 20 are used.
    std::array<std::uint16_t, 20> zones{};
};

struct AddressNameDef {
    Addr pattern;
    std::string name;  // at most 35
    Regex rx;          // compiled only when regular expressions were on
};

struct AddressPackerDef {
    Addr pattern;
    std::string packer;      // as written, "-" included; at most 19
    std::int32_t max_size = 0;
    std::string attributes;  // the words after the size, as written
};

struct LengthAddressDef {
    std::int32_t length = 0;
    Addr pattern;
};
using PktLengthDef = LengthAddressDef;

// The ten lists of the address-based types, as the configuration holds them.
struct AddressBlocks {
    BlockList<AddressDef> address;
    BlockList<RouteRule> routing;
    BlockList<ReaddressListDef> readdresslist;
    BlockList<PasswordAddressDef> passwordaddress;
    BlockList<PasswordNameDef> passwordname;
    BlockList<SystemDef> system;
    BlockList<AddressNameDef> addressname;
    BlockList<AddressPackerDef> addresspacker;
    BlockList<LengthAddressDef> lengthaddress;
    BlockList<PktLengthDef> pktlength;
};

void def_data_address(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position);
void def_data_routing(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position);
void def_data_readdresslist(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position);
void def_data_passwordaddress(Config& cfg, std::string& tag, const std::string& line,
                              const std::string& position);
void def_data_passwordname(Config& cfg, std::string& tag, const std::string& line,
                           const std::string& position);
void def_data_system(Config& cfg, std::string& tag, const std::string& line,
                     const std::string& position);
void def_data_addressname(Config& cfg, std::string& tag, const std::string& line,
                          const std::string& position);
void def_data_addresspacker(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position);
void def_data_lengthaddress(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position);
void def_data_pktlength(Config& cfg, std::string& tag, const std::string& line,
                        const std::string& position);

// A size word: "512", "512k", "2m" (any case); false when it is no size or
// does not fit a signed 32-bit number.
bool parse_size(const std::string& word, std::int32_t& out);

}  // namespace qordep
