// Parsing a message read from an area: zones and points from the kludges,
// echomail, the Via lines and loop checks, and our own Via line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/address.h"
#include "message/message.h"

namespace qordep {

struct Config;

// The values of the kludges that complete the header; each holds the last
// line of its name. FMPT and TOPT also remember whether they were present, so
// that a point the base reader set survives a message without them.
struct KludgeBuffers {
    std::string intl, fmpt, topt, msgid, reply;
    bool has_fmpt = false;
    bool has_topt = false;
};

// What parsing needs to know of the area a message was read from.
struct ParseContext {
    bool echo_area = false;  // the area is defined as an echomail area
    // The facts of the area's kind (see KindTraits) that parsing asks.
    bool echo_tag_outside_text = false;
    bool origin_line_sender = false;
    std::string system;      // the SYSTEM block name of the area, empty for none
};

// The context of the area `tag` of kind `kind` as the configuration defines it.
ParseContext parse_context_for(const Config& cfg, int kind, const std::string& tag,
                               std::string system);

// Completes the record from the text; appends to the Via list and may append
// our Via line to the text (which marks the message Changed).
void parse_msg(const Config& cfg, MsgRec& msg, TextLines& text, TextLines& vias,
               const ParseContext& area);

// Fills zones and points; returns the Intl and Interzone bits that apply. An
// invalid INTL is emptied in `k`.
std::uint32_t parse_kludges(const Config& cfg, KludgeBuffers& k, Addr& orig, Addr& dest);

// Seen, Loop, Loop2 and Lastvia; sets vias_after_us and last_via_time in `msg`.
std::uint32_t check_vias(const TextLines& vias, const Addr& aka, MsgRec& msg);

// True when the route-to address occurs in a Via line after one naming our AKA.
bool check_zaloop(const Config& cfg, const TextLines& vias, const Addr& route_to,
                  const std::string& system);

// "^AVia <aka> @<stamp> qordep <version>\r".
std::string make_via_line(const Addr& aka);
void add_via_line(TextLines& text, const Addr& aka);

// The text of the last Origin line; `out` is left alone when there is none.
void copy_origin_line(const TextLines& text, std::string& out);
// The address in parentheses at the end of an Origin line.
bool get_echo_from(const std::string& line, Addr& out);
std::uint16_t attr_to_flavor(std::uint16_t attr, std::uint16_t flags);
// The first word (blanks and commas separate words) that is an address.
bool parse_first_address(const std::string& text, Addr& out);

// The echo tag of the AREA: line that follows the leading kludges.
std::optional<std::string> find_area_line(const TextLines& text);

}  // namespace qordep
