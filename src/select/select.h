// Selection strings: "[!][~][@]<block name or type and item>" tested against
// a message.
#pragma once

#include <string>

#include "base/status.h"
#include "config/macros.h"
#include "message/message.h"

namespace qordep {

// The message a selection string tests: its header (the length rule keeps
// the length it counted there) and its text. `present` is false while there
// is no message: then only the rules that look at none are tested. The
// patterns of blocks expand their macros with `macros`.
struct TestedMessage {
    MsgRec& rec;
    const TextLines& text;
    bool present;
    MacroSource& macros;
};

// Tests `msg` with one selection string; `caller` names the script function
// in messages, `side` is kSideFrom or kSideTo. 0 or 1; malformed strings and
// unknown blocks or types give the status that ends the run.
Result<int> select(const Config& cfg, const std::string& text, const char* caller, int side,
                   const TestedMessage& msg);

}  // namespace qordep
