// Outbound areas read like message areas: Scan collects the node packets and
// flow files of the outbound, ReadMsg gives each packed message, and each
// flow-file line as a pseudo message that stands for its file attach, every
// file read under its node's busy flag. A changed message leaves its file
// for the intermediate directory; the file is rewritten with what was kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/address.h"
#include "message/message.h"
#include "packet/packet.h"

namespace qordep {

// Registers the outbound kind with the area dispatch and its name cache
// with the clean-up.
void register_outbound_area();

// Collects the outbound files of the area at `path` (the outbound area whose
// path equals it without regard to case decides style and options), sorted
// by name within each directory; the state's index goes to the start.
void list_outbound_files(const std::string& path, PktAreaState& st);
// Appends the non-empty files matching `mask` that pass is_bink_name in
// `style`.
void list_outbound_dir(const std::string& mask, int style, std::vector<std::string>& files);
// True for a flow file: extension "List", or "?LO" (any case). A path
// without a dot is fatal.
bool is_flow_file(const std::string& path);
// The destination that an outbound file's path names in `style`.
void outbound_file_address(const std::string& path, int style, Addr& out);
// The flavour bit that an outbound file's name gives: the letter after the
// last dot, or for Brake names the flavour word before ".Mail" or ".List".
std::uint16_t flavour_of_outbound_file(const std::string& path, int style);

// Loads a flow file of the outbound area `tag`; false on failure (logged).
bool load_flow_file(const std::string& tag, const std::string& path, PktAreaState& st);
// The pseudo message of the next flow-file line into `rec` and `text`;
// `line` gets the whole line without its prefix. Lines that name no file to
// send (empty, or marked "~" or "!" by a mailer) are kept as they are and
// passed over; false when no line is left.
bool next_flow_line(PktAreaState& st, TextLines& text, MsgRec& rec, std::string& line);

}  // namespace qordep
