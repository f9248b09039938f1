/*
 * Builds the header of a new packet from the configuration, the message's route-to address and the
 * sending address. fill_pkt_hdr_at drives the work: it finds the area's password block tag, has
 * fetch_passw turn tag and destination into eight password bytes, then sets addresses, time,
 * product code and fixed fields. A password that cannot be found does not stop it: the header is
 * returned with those bytes zero.
 */
#include "packet/packet_header.h"

#include <cstring>
#include <ctime>

#include "config/config.h"
#include "config/areas.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

// The password of the area `area_tag` of kind `kind`, from its options.
template <typename Options>
bool area_passwtag(const Config& cfg, int kind, const std::string& area_tag, std::string& out,
                   const char* who) {
    // Cleared first, so a tag from an earlier lookup cannot pass for this one: an unknown area,
    // missing options and an empty password option all end in the false return.
    out.clear();
    if (const AreaDef* a = cfg.areas.list(kind).find(area_tag))
        if (const Options* o = a->options_as<Options>()) out = o->password;
    if (!out.empty()) {
        write_log(4, "%s: password block `%s' found for binkarea `%s'\n", who, out.c_str(),
                  area_tag.c_str());
        return true;
    }
    write_log(4, "%s: no password block defined for binkarea `%s'\n", who, area_tag.c_str());
    return false;
}

}  // namespace

bool binkarea_to_passwtag(const Config& cfg, const std::string& area_tag, std::string& out) {
    return area_passwtag<OutboundOptions>(cfg, AREA_OUTBOUND, area_tag, out,
                                          "binkarea_to_passwtag");
}

bool pktarea_to_passwtag(const Config& cfg, const std::string& area_tag, std::string& out) {
    return area_passwtag<PacketOptions>(cfg, AREA_PKT, area_tag, out, "pktarea_to_passwtag");
}

void find_passw_for_addr(const Block<PasswordAddressDef>& block, const Addr& addr,
                         std::array<char, 8>& out) {
    const std::string wanted = addr_to_str(addr);
    for (const PasswordAddressDef& line : block.items) {
        write_log(4, "addr->passw: compare `%s' and `%s'\n", wanted.c_str(),
                  addr_to_str(line.address).c_str());
        if (!addr_equal(addr, line.address)) continue;
        // Zeroed before the copy, so a short password leaves no old bytes behind it: "ABC" gives
        // three letters and five zeros, while ten characters keep their first eight.
        out.fill('\0');
        std::memcpy(out.data(), line.password.data(), std::min<std::size_t>(line.password.size(), 8));
        write_log(4, "addr->passw: password found for `%s'\n", wanted.c_str());
        return;
    }
}

void fetch_passw(const Config& cfg, const MsgRec& rec, const std::string& block_tag,
                 std::array<char, 8>& out) {
    out.fill('\0');
    for (const auto& block : cfg.address.passwordaddress) {
        write_log(4, "fetch_passw: passaddr tag search, compare `%s' and `%s'\n", block_tag.c_str(),
                  block.name.c_str());
        // The first block of this name decides: the return below is taken even when no address in
        // it matched, so a second block of the same name is not consulted.
        if (!iequals(block.name, block_tag)) continue;
        write_log(4, "fetch_passw: PasswordAddress tag found: `%s'\n", block.name.c_str());
        find_passw_for_addr(block, rec.route_to, out);
        return;
    }
    write_log(0, "fetch_password error: can`t find password data block `%s' for current binkarea\n",
              block_tag.c_str());
}

void force_pkt_hdr_constants(PktHdr& hdr) {
    hdr.baud = 0;
    hdr.pkt_type = 2;
    hdr.cap_word = kCapWord;
    hdr.cw_copy = kCapWordCopy;
}

void set_pkt_addresses(PktHdr& h, const Addr& orig, const Addr& dest) {
    h.orig_zone = h.orig_zone_q = orig.zone;
    h.orig_node = orig.node;
    h.orig_point = orig.point;
    // For example, 2:5020/100.7 is stored as net 0xFFFF, node 100, point 7 and aux_net 5020;
    // without the point, orig_net itself holds 5020.
    if (orig.point != 0) {
        h.orig_net = kPointNet;
        h.aux_net = orig.net;
    } else {
        h.orig_net = orig.net;
    }
    h.dest_zone = h.dest_zone_q = dest.zone;
    h.dest_net = dest.net;
    h.dest_node = dest.node;
    h.dest_point = dest.point;
}

PktHdr fill_pkt_hdr_at(const Config& cfg, const MsgRec& rec, const Addr& aka,
                       const std::string& area_tag, std::time_t now) {
    PktHdr h;
    std::string tag;
    // The packet area is asked only when the outbound lookup gave no tag.
    if (binkarea_to_passwtag(cfg, area_tag, tag) || pktarea_to_passwtag(cfg, area_tag, tag))
        fetch_passw(cfg, rec, tag, h.password);
    // A fresh header: a sender that is no point leaves aux_net 0.
    set_pkt_addresses(h, aka, rec.route_to);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_year counts from 1900, so 124 becomes 2024; tm_mon is stored unshifted, January being 0.
    h.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    h.month = static_cast<std::uint16_t>(tm.tm_mon);
    h.day = static_cast<std::uint16_t>(tm.tm_mday);
    h.hour = static_cast<std::uint16_t>(tm.tm_hour);
    h.minute = static_cast<std::uint16_t>(tm.tm_min);
    h.second = static_cast<std::uint16_t>(tm.tm_sec);
    // The code is split over two separate header bytes: 0x00FE gives 0xFE here and 0 in the high
    // part.
    h.prod_code_lo = kProductCode & 0xff;
    h.prod_code_hi = kProductCode >> 8;
    h.rev_major = kRevisionMajor;
    h.rev_minor = kRevisionMinor;
    h.product_data = 0;
    force_pkt_hdr_constants(h);
    return h;
}

PktHdr fill_pkt_hdr(const Config& cfg, const MsgRec& rec, const Addr& aka,
                    const std::string& area_tag) {
    return fill_pkt_hdr_at(cfg, rec, aka, area_tag, std::time(nullptr));
}

}  // namespace qordep
