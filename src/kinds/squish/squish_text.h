// Between a stored Squish message (XMSG, control information, text) and the
// current message (its record and text lines).
#pragma once

#include <string>

#include "message/message.h"
#include "kinds/squish/squish_format.h"

namespace qordep {

void xmsg_to_msg(const XMsg& x, MsgRec& rec);

// `x` keeps its fields that the record does not carry (high attribute bits,
// utc_ofs, replyto, replies, umsgid). The arrival date becomes now, or stays
// unless `arrived_now`: a message written back keeps it, for it is the
// message's time to a scan with a time-stamp file, and a change is no new
// mail.
void msg_to_xmsg(const MsgRec& rec, XMsg& x, bool arrived_now = true);

// Splits a text into the control information (head kludges without line
// ends) and the stored text. A part that received no line is left empty.
void split_control_text(const TextLines& text, std::string& ctrl, std::string& body);

// The text of a stored message as scripts see it: the AREA: line when the
// text begins with one, the control lines (with FMPT and TOPT from the
// points when they lack), then the text up to its NUL.
TextLines stored_text_lines(const XMsg& x, const std::string& ctrl, std::string body);

}  // namespace qordep
