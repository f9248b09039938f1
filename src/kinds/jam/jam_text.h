// Converting a message text to JAM subfields and body, and back: which
// kludge becomes which subfield, how FLAGS words become attribute bits, and
// how a stored message's subfields become kludge lines again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/address.h"
#include "kinds/jam/jam_format.h"
#include "message/message.h"

namespace qordep {

// Appends one subfield; the value ends at its first NUL byte and is cut to
// 100 bytes for ids 0 to 6 and 9 and to 255 bytes for id 2000.
void add_sfield(std::uint16_t id, std::string_view value, std::string& buffer);

// The subfield id of a kludge (the text after its ^A, or a whole SEEN-BY
// line), or nullopt for the kludges rebuilt from the addresses on reading
// (INTL, FMPT, TOPT). For every id but 2000 the kludge name and the blanks
// after it are taken off `text`. A name counts only as a whole word.
std::optional<std::uint16_t> kludge_to_subfield_id(std::string& text);

// Moves the FLAGS words that have a JAM bit into `attribute`; the other
// words stay in `words`, blank-separated.
void flags_to_jam_attr(std::string& words, std::uint32_t& attribute);
// ORs the FLAGS kludge bits of the JAM attribute bits into `flags`.
void jam_attr_to_flags(std::uint32_t attribute, std::uint16_t& flags);

// Builds the subfields and the body of a message from the record's addresses
// and names (cut to 35, 35 and 71 characters) and its text list, and sets the
// header fields that depend on them (subfield and text lengths, MSGID and
// REPLY CRCs, attribute bits of FLAGS words) and the index's receiver CRC.
void text_to_jam(const TextLines& text, const MsgRec& rec, JamHdr& hdr, JamIdx& idx,
                 std::string& subfields, std::string& body);

// Decodes the subfields and text of a message with header `hdr` into the
// record's addresses and names (cut to 35, 35 and 71 characters; those
// without a subfield are left empty) and into `lines`: head kludges, then the
// text with the tail lines. Subfields that do not fit in the area are not
// read.
void decode_jam_message(const JamHdr& hdr, const std::string& subfields, const std::string& text,
                        MsgRec& rec, TextLines& lines);


}  // namespace qordep
