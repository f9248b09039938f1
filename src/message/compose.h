// Composing new mail: the kludges of a new message, the FLAGS line, the text
// with its template and further lines, AREA:, tear and Origin lines, the body
// of a bounce, the record of a new message, attribute words, the renewal of
// MSGID and Origin lines and the merging of address parts.
#pragma once

#include <string>

#include "base/address.h"
#include "base/status.h"
#include "message/message.h"
#include "message/message_args.h"

namespace qordep {

// INTL, FMPT, TOPT (netmail only), MSGID and PID, and FLAGS when `rec` has
// FLAGS bits.
TextLines make_kludges(const MsgRec& rec, bool echo);
// Replaces, inserts or (with empty words) removes the ^AFLAGS line.
void set_flags_kludge(TextLines& text, const std::string& words);
// The kludges, then the template and further lines of `args`, the AREA: line
// on top and the tear and Origin lines after the body; `origin` is the
// address shown in the Origin line. The lines and texts of `args` are used
// up, and so is `kludges`.
TextLines compose_text(TextLines kludges, MsgArgs& args, const Addr& origin);
// The body of a bounce: the non-kludge nodes and the Via lines, tear and
// Origin lines defused.
TextLines copy_bounce_text(const TextLines& text);
MsgRec build_msg_record(const MsgRec& tpl, const MsgArgs& args);
inline void clear_attrs(AttrSet& set) { set = AttrSet{}; }
// Sets (or with "!" clears) one attribute, FLAGS or status bit by name. An
// unknown name gives the fatal status of unknown_attr, naming it without
// its "!".
Status parse_attr_word(const std::string& word, AttrSet& set);
// "SetAttribute error: incorrect `<name>'".
Status unknown_attr(const std::string& name);
// The bit of `name` (no "!") set or cleared; false when no table knows it.
bool apply_attr_name(const std::string& name, bool clear, AttrSet& set);
// Every MSGID line gets a new serial and the record's origin, every Origin
// line the record's origin address.
void renew_msgid_origin(const MsgRec& rec, TextLines& text);
// Copies the parts of `source` that are no wildcard, and always its domain.
void merge_address(const Addr& source, Addr& target);

// The origin as it stands in a MSGID line: with its point, and "@domain"
// when it has a domain.
std::string msgid_address(const Addr& orig);

// Puts `addr` into the parentheses at the end of an Origin line; the line
// stays as it was when they hold no address. The node never grows beyond
// 255 characters and keeps its line end.
void replace_origin(std::string& line, const Addr& addr);

}  // namespace qordep
