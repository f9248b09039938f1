// Names in an outbound area, in its three styles, and the flavour letters and
// words in them. The one place where outbound names are built: the outbound
// reader and writers, the packer and isBusy all come here.
//
//   style      base name                          packet      flow file   request    busy flag
//   Binkley    <outb>[.zzz]/NNNNnnnn[.pnt/PPPPPPPP] base.?ut    base.?lo    base.req   base.bsy
//   Amiga-4D   <outb>/Z.N.n.P                     base.?ut    base.?lo    base.req   base.bsy
//   Brake      <outb>/domain.Z.N.n.P              base.Word.Mail  base.Word.List  base.Request  base.Busy
//
// Every writer uses the lower-case letters; names found in the outbound are
// matched without regard to case.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "base/address.h"
#include "config/areas.h"

namespace qordep {

struct Config;

enum OutboundStyle : int { STYLE_BINKLEY = 0, STYLE_BRAKE = 1, STYLE_AMIGA4D = 2 };

// Base names. The Binkley builder creates the domain, zone and point
// directories when missing (an abort status when it cannot). Each call
// returns its own string.
Result<std::string> bink_out_name(const Config& cfg, const Addr& dest, const AreaDef& area);
std::string get_amiga4d_name(const Addr& dest, const AreaDef& area);
std::string get_brake_name(const Config& cfg, const Addr& dest, const AreaDef& area);
// The base name in the area's own style.
Result<std::string> outbound_base_name(const Config& cfg, const Addr& dest, const AreaDef& area);

// The style of the outbound area of that tag (case-blind), -1 when none.
int get_bink_style(const Config& cfg, const std::string& tag);
// The outbound area of that tag (case-blind; the last defined), or nullptr.
const AreaDef* find_bink_area(const Config& cfg, const std::string& tag);

// Flavour bits (FLAV_* of core/names.h) to letters and words.
char pkt_flavor_char(std::uint16_t flavour);  // h i c d, else o
char flo_flavor_char(std::uint16_t flavour);  // h i c d, else f
const char* flavor_name_of_char(char letter); // Hold Immediate Crash Direct, else Normal
const char* flavor_name_of_attr(std::uint16_t flavour);  // IMM CRASH DIR HOLD order
// The character after the first "." of a name; 0 when there is no dot.
char get_flavor_char(const std::string& name);
// The flavour bit of the letter after the last "." (h c i d); 0 otherwise.
std::uint16_t flavor_of_name(const std::string& path);

// Full names of a node's files from its base name.
std::string outbound_packet_name(const std::string& base, int style, std::uint16_t flavour);
std::string outbound_flow_name(const std::string& base, int style, std::uint16_t flavour);
std::string outbound_request_name(const std::string& base, int style);
std::string outbound_busy_name(const std::string& base, int style);

// The busy flag of the node that a file found in the outbound belongs to: the
// same name that the writers create for that node. Brake names (".Word.Mail",
// ".Word.List", ".Request") give ".Busy"; others get ".bsy" for their last
// extension, a Binkley hexadecimal name in lower case as the writers spell it.
std::string busy_flag_for_file(const std::string& path);

// Name tests of the outbound scan.
bool is_bink_name(const std::string& name, int style);
bool is_zone_dir(const std::string& name);
bool is_domain_zone_dir(const Config& cfg, const std::string& name);
bool is_known_domain(const Config& cfg, const std::string& name);

// The part after the last "/"; the part up to and including it.
std::string strip_dir(const std::string& path);
std::string cut_to_dir(const std::string& path);

}  // namespace qordep
