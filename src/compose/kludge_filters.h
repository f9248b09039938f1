// The text filters that every function writing a message applies before it
// is written: which kludge a line is, marking kludges invalid, and dropping
// what only means something to netmail.
#pragma once

#include <string>

#include "message/message.h"

namespace qordep {

// The kludge-table id of a kludge line, matched from its second character on
// (so a plain "SEEN-BY" line matches nothing); -1 for no match and for lines
// that are no kludge lines.
int kludge_line_id(const std::string& line);

// Marks kludge lines invalid ("@" for their first character): all of them,
// or those other than DOMAIN, FMPT, INTL, MSGID, TOPT and Via.
void invalidate_kludges(TextLines& text, bool all);
// Drops DOMAIN, FMPT, INTL, TOPT, Via and Recv lines and the FLAGS words
// that only mean something to netmail.
void strip_netmail_kludges(TextLines& text);
// Keeps only the words that are no FLAGS names; empties the line when none is left.
void filter_flags_line(std::string& line);

// The invalidations the record's status bits ask for, each logged with its
// text at `level` first: Via lines hidden (ST_INVALIDVIAS; skipped when
// `vias_log` is null) and kludges marked invalid (ST_INVKLUDGES; all of
// them when `all_kludges`).
void apply_invalidations(const MsgRec& rec, TextLines& text, int level, const char* vias_log,
                         const char* kludges_log, bool all_kludges);

}  // namespace qordep
