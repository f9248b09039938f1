// The message arguments of one call of Move, CopyArea, Bounce, CreateMail or
// ChangeMail: what the new message overrides and adds. Filled by the parser
// of the script side (perl/msg_args.h), read by the composer (compose.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/address.h"
#include "message/message.h"

namespace qordep {

// The three attribute words, in this order everywhere.
struct AttrSet {
    std::uint16_t attr = 0;    // FTS-0001 attribute word
    std::uint16_t flags = 0;   // FLAGS kludge word
    std::uint32_t status = 0;  // processing status
};

struct MsgArgs {
    Addr orig;              // -f
    std::string from;       // -f, at most 35
    Addr dest;              // -t
    std::string to;         // -t, at most 35
    std::string subject;    // -s, at most 71
    AttrSet attr;           // -a
    std::optional<TextLines> tpl;    // -h: template lines
    std::optional<TextLines> lines;  // -l: further lines
    std::int32_t tno = 0;   // body line before which `tpl` goes
    std::int32_t lno = 0;   // body line before which `lines` goes
    std::optional<std::string> origin;  // -o, at most 63
    std::optional<std::string> tear;    // -r, at most 63
    std::optional<std::string> echo;    // -e, at most 63
    std::time_t date = 0;   // -d; 0 keeps the date
    std::string route;      // -u, at most 63; empty: none
    std::optional<std::string> pkthdr;  // -p: packet-header image
};

}  // namespace qordep
