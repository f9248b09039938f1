// *.MSG areas: a directory of numbered message files, their selection for a
// scan, reading, writing, the next free number, kills with the LASTREAD
// repair, and renumbering.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "area/msg_numbers.h"
#include "base/datetime.h"
#include "kinds/msg/msg_format.h"
#include "message/message.h"

namespace qordep {

struct FidoFileEntry {
    std::string name;      // as on disk, without the directory
    LocalTime mtime = 0;   // last-write time as a local time value
    std::int32_t number = 0;
};

struct FidoAreaState {
    FidoHdr header;  // of the current message, as read
    std::vector<FidoFileEntry> selection;  // sorted by number
    int position = 0;  // index of the next entry to read
    LocalTime since = 0;
    // Every numbered file of the area when it was selected, less those killed
    // since: a kill moves lastread pointers to the next lower message that
    // still exists, whether or not this scan read it.
    std::set<std::int32_t> numbers;
    // The area's LASTREAD file as found by the first kill of the selection.
    bool lastread_known = false;
    std::optional<std::string> lastread;
};

// The message number of a file name: digits then ".msg" (any case); -1 for
// any other name and for numbers beyond the range of a message number.
std::int32_t fido_file_number(const std::string& name);

void list_msg_files(const std::string& dir, FidoAreaState& state);
// Reads header and text; false (with a message on standard error for files
// that cannot be opened) when the file cannot be read or is shorter than a header.
bool read_fido_msg(const std::string& path, FidoHdr& hdr, TextLines& text);
void fido_hdr_to_msg(MsgRec& msg, const FidoHdr& hdr);
void msg_to_fido_hdr(const MsgRec& msg, FidoHdr& hdr);
// The bytes of a message file.
std::string fido_msg_bytes(const FidoHdr& hdr, const TextLines& text);
// Creates the file exclusively; false when it exists or cannot be written.
bool write_fido_msg(const std::string& path, const FidoHdr& hdr, const TextLines& text);
int create_fido_msg(const std::string& tag, const FidoHdr& hdr, const TextLines& text);
int kill_fido_msg();
void renumber_fido_area(const std::string& tag);

// Registers the operations of area kind 0.
void register_fido_area();

}  // namespace qordep
