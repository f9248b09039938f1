// The message arguments of the script functions that make or remake a
// message: "-t @1:23/45 John", "-s Subject block", "-l2 @text", ... parsed
// into a MsgArgs record (msgbase/msg_args.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "message/message_args.h"
#include "compose/script_arrays.h"

namespace qordep::script {

// Parses each argument string (already stripped, unquoted and expanded by
// the caller) into `args`, whose fields hold the caller's defaults. Every
// error is fatal with `caller` (the calling function's message name) first.
void parse_message_args(const std::vector<std::string>& strings, const std::string& caller,
                    MsgArgs& args, const ArrayLookup& lookup);

// Applies an attribute string (direct) or the ATTRIBUTE block it names, a
// leading "!" inverting the block, to the three words.
void parse_attrs(const std::string& text, AttrSet& set, bool direct, const std::string& caller);

// Finds and reads the template of "-h"; installed by the template code.
// Without one, "-h" inserts no lines.
using TemplateReader = std::function<TextLines(const std::string& name, const ArrayLookup& lookup)>;
void set_template_reader(TemplateReader reader);

// Converts the nine strings of a packet-header array into a header image;
// false (with its own log lines) when they are no valid header. Installed by
// the packet code; without one, "-p" changes nothing.
using PktHdrConverter = std::function<bool(const std::vector<std::string>& strings,
                                           const std::string& caller, std::string& image)>;
void set_pkthdr_converter(PktHdrConverter converter);

}  // namespace qordep::script
