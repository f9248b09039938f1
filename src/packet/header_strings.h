// The packet-header array of the scripts: the strings that GetPktHdr hands
// out and that SetPktHdr and the -p message argument take back.
#pragma once

#include <string>
#include <vector>

#include "packet/pkt_format.h"

namespace qordep {

// The nine strings of a packet-header array (origin, destination, FTS-0001
// date in local time, password, product code high and low, revision minor
// and major, product data; the last five hexadecimal) into `hdr`; false (and
// `hdr` unchanged) when they are invalid, logged with `caller` first.
bool parse_pkt_hdr_array(const std::vector<std::string>& strings, const std::string& caller,
                         PktHdr& hdr);
// The -p message argument: the header image (58 bytes, file form) built from
// the nine strings on a zero header, with our fixed fields forced.
bool pkthdr_strings_to_image(const std::vector<std::string>& strings, const std::string& caller,
                             std::string& image);

}  // namespace qordep
