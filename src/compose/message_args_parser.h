// The message arguments of the script functions that make or remake a
// message: "-t @1:23/45 John", "-s Subject block", "-l2 @text", ... parsed
// into a MsgArgs record (msgbase/msg_args.h).
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "message/message_args.h"
#include "compose/script_arrays.h"

namespace qordep {

struct Config;

// Parses each argument string (already stripped, unquoted and expanded by
// the caller) into `args`, whose fields hold the caller's defaults. Every
// error stops the parse with a fatal status, `caller` (the calling
// function's message name) first in its text.
Status parse_message_args(const Config& cfg, MacroSource& macros,
                          const std::vector<std::string>& strings, const std::string& caller,
                          MsgArgs& args, const ArrayLookup& lookup);

// Applies an attribute string (direct) or the ATTRIBUTE block it names, a
// leading "!" inverting the block, to the three words. An unknown name or
// block stops it with a fatal status (the words before it stay applied).
Status parse_attrs(const Config& cfg, const std::string& text, AttrSet& set, bool direct,
                   const std::string& caller);

}  // namespace qordep
