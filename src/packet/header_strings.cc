/*
 * Turns the nine strings of a script's header array into a packet header, and on request into its
 * file image. The addresses and the date are checked first and reject the whole array when wrong;
 * the hexadecimal fields are optional. The header passed in serves as the base, so whatever the
 * strings do not set keeps its value.
 */
#include "packet/header_strings.h"

#include <cstdint>
#include <ctime>

#include "base/address.h"
#include "base/datetime.h"
#include "base/log.h"
#include "base/text.h"
#include "packet/packet_header.h"

namespace qordep {

namespace {

// Reads up to `max_digits` hexadecimal digits after blanks; false when none.
bool read_hex(const std::string& s, int max_digits, std::uint32_t& out) {
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    std::uint32_t v = 0;
    int n = 0;
    // Stops at the limit or at the first other character: "1ff" with two digits gives 0x1f. `out`
    // is written only when at least one digit was read.
    while (i < s.size() && n < max_digits && is_hex(s[i])) {
        char c = ascii_lower(s[i++]);
        v = v * 16 + std::uint32_t(is_digit(c) ? c - '0' : c - 'a' + 10);
        ++n;
    }
    if (n == 0) return false;
    out = v;
    return true;
}

}  // namespace

bool parse_pkt_hdr_array(const std::vector<std::string>& s, const std::string& caller,
                         PktHdr& hdr) {
    if (s.size() != 9) {
        write_log(0, "%s wrong number of elements in pkt hdr array\n", caller.c_str());
        return false;
    }
    Addr orig, dest;
    if (!str_to_addr(s[0], orig)) {
        write_log(0, "%s incorrect %s address: `%s'\n", caller.c_str(), "origin", s[0].c_str());
        return false;
    }
    if (!str_to_addr(s[1], dest)) {
        write_log(0, "%s incorrect %s address: `%s'\n", caller.c_str(), "destination",
                  s[1].c_str());
        return false;
    }
    std::time_t t = fts_date_to_unix(s[2]);
    // Zero is the failure value of the conversion, so it cannot also be accepted as a time.
    if (t == 0) {
        write_log(0, "%s incorrect ftsc date: `%s'\n", caller.c_str(), s[2].c_str());
        return false;
    }
    std::tm tm{};
    if (!localtime_r(&t, &tm)) {
        write_log(0, "%s localtime failed for %08x\n", caller.c_str(), unsigned(t));
        return false;
    }
    // The copy keeps `hdr` whole until every field is set, and carries over the fields that no
    // string covers.
    PktHdr h = hdr;
    set_pkt_addresses(h, orig, dest);
    h.year = std::uint16_t(tm.tm_year + 1900);
    // The header counts months from 0 as struct tm does, so January stays 0; the year above does
    // need its 1900 added.
    h.month = std::uint16_t(tm.tm_mon);
    h.day = std::uint16_t(tm.tm_mday);
    h.hour = std::uint16_t(tm.tm_hour);
    h.minute = std::uint16_t(tm.tm_min);
    h.second = std::uint16_t(tm.tm_sec);
    h.set_password(s[3]);
    std::uint32_t v = 0;
    // A string without hexadecimal digits is no error: the field keeps the value it had in `hdr`.
    if (read_hex(s[4], 2, v)) h.prod_code_hi = std::uint8_t(v);
    if (read_hex(s[5], 2, v)) h.prod_code_lo = std::uint8_t(v);
    if (read_hex(s[6], 2, v)) h.rev_minor = std::uint8_t(v);
    if (read_hex(s[7], 2, v)) h.rev_major = std::uint8_t(v);
    if (read_hex(s[8], 8, v)) h.product_data = v;
    hdr = h;
    return true;
}

bool pkthdr_strings_to_image(const std::vector<std::string>& strings, const std::string& caller,
                             std::string& image) {
    PktHdr h;
    if (!parse_pkt_hdr_array(strings, caller, h)) return false;
    // Must follow the parsing, so that the fixed fields win over anything the strings set.
    force_pkt_hdr_constants(h);
    image = encode_pkt_hdr(h);
    return true;
}

}  // namespace qordep
