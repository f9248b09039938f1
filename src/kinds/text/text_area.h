// Text areas: plain files to which the bodies of messages are appended. They
// are never scanned, read, killed or rewritten.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "area/area.h"
#include "area/msg_numbers.h"
#include "message/message.h"

namespace qordep {

struct Config;

// The file a message for the text area `tag` goes to, after checking that it
// can be opened for appending (it is created then). The file name of the
// area's path decides: stem "#" the next free number with that extension,
// ">" destination "net_node.point", "<" origin "net_node.point", anything
// else the path itself. nullopt when the tag is no text area, the name is a
// directory, or no name could be opened.
std::optional<std::string> make_textarea_name(const Config& cfg, const std::string& tag,
                                              const MsgRec& rec, MsgNumbers& numbers);

// Appends every node that is no kludge line, a final CR followed by LF;
// number 1 and the file written (listed as a new name: it may be), or
// number 0 on failure.
AddResult add_text_msg(const Config& cfg, const std::string& tag, const MsgRec& rec,
                       const TextLines& text, MsgNumbers& numbers);

extern const KindTraits kTextTraits;
std::unique_ptr<AreaKind> make_text_kind();
// Defines an area of the kind from the words after its keyword; every
// error is fatal with its own text.
Result<AreaDef> define_text_area(const Config& cfg, std::string& words,
                                 const std::string& position);

}  // namespace qordep
