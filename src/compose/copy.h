// What the functions that copy or remake the current message compose:
// the arguments a copy starts from, and Bounce's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/address.h"
#include "message/message.h"
#include "message/message_args.h"

namespace qordep {

// Message arguments that start from a record (Move, CopyArea, ChangeMail):
// its addresses, names, subject and attribute bits.
void args_from_record(const MsgRec& m, MsgArgs& args);

struct CopyDraft {
    MsgRec rec;
    TextLines text;
    std::uint16_t flags = 0;            // the FLAGS the arguments asked for
    std::string route;                  // -u
    std::optional<std::string> pkthdr;  // -p
};

// `cur` with its text `cur_text` remade by `args` (Move, CopyArea,
// ChangeMail): the record and the text, not yet adapted to the target.
CopyDraft compose_copy(const MsgRec& cur, const TextLines& cur_text, MsgArgs& args);

// Bounce's arguments before the script's: from this program to the sender
// of `cur`, its subject, local, and private unless `echo`.
MsgArgs bounce_args(const MsgRec& cur, bool echo);

struct BounceReply {
    MsgRec rec;
    TextLines text;     // kludges, the bounced text, tear and Origin lines, our Via line
    std::string route;  // -u
};

// The reply to `cur` dated now: it goes back to the sender, from `aka`,
// whatever -t and -f said; its body is `cur_text` with its Via lines
// hidden.
BounceReply compose_bounce(const MsgRec& cur, const TextLines& cur_text, MsgArgs& args,
                           const Addr& aka, bool echo);

}  // namespace qordep
