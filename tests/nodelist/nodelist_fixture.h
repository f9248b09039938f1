// Small nodelists written byte by byte; the expected index bytes come from
// the little-endian helpers of support/bytes.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace qordep::test {

// Lines joined with CR LF, ended by the 0x1A of a distributed nodelist.
inline std::string nodelist(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s + "\x1a";
}

// A segment of zone 2: region 24, net 240 with a hub, a Down node and a Pvt
// node; then zone 3 with net 30 directly under the Zone line.
inline std::string zone2_nodelist() {
    return nodelist({
        ";A Nodelist for Friday",
        "Zone,2,Europe,Somewhere,Zone_Coord,-,300,CM",
        ",1,Zone_Node,Town,Z_Op,-,300",
        "Region,24,Germany,Berlin,R_Coord,-,300",
        "Host,240,Net_240,Berlin,Host_Op,-,300",
        ",1,Node_1,Berlin,Joe_Doe,-,300",
        "Hub,100,Hub_100,Berlin,Hub_Op,-,300",
        ",101,Node_101,Berlin,Al_Bert,-,300",
        "Down,102,Down_102,Berlin,D_Op,-,300",
        "Pvt,103,Pvt_103,Berlin,P_Op,-,300",
        "Host,241,Net_241,Potsdam,Host_Op,-,300",
        ",5,Node_5,Potsdam,X,-,300",
        "Zone,3,Elsewhere,There,Z3,-,300",
        "Host,30,Net_30,There,H30,-,300",
        ",7,Node_7,There,N7,-,300",
    });
}

}  // namespace qordep::test
