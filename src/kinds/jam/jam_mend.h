// Mending a JAM base whose newest writes reached the disk only in part.
//
// The ordered flush makes the three files of a base durable together, in
// no fixed order, so a power loss during it can leave any of them with its
// newest bytes and the others without: index records whose headers are
// missing (.jdx on disk, .jhr not), headers whose texts are missing (.jhr
// on disk, .jdt not), headers that no index record points at (.jhr on
// disk, .jdx not), a record cut in two, or zeros where a file system
// extended a file before its data arrived. Readers stop at such a record
// for good, and a later add would put its header or text where the old
// records point, so that they show another message. The mail of our own
// writes still has its source (a source goes only after the flush); what
// another program wrote may have none, so the cut bytes are kept aside.
#pragma once

#include <cstdint>

namespace qordep {

struct JamHandle;

// Looks at the newest index records of a base just opened and, when the
// newest one kept is not the newest thing in ".jhr", at the headers behind
// it. When some point past the end of the files, the base lock is taken
// and, when they still do: the records that point past the end are cut,
// newest first and never one before a whole message; of the headers behind
// the newest message kept, those that no record points at and that would
// pass for a message or point past the end are cut from the end of ".jhr",
// or marked deleted where a header that stays follows; the active count is
// counted again. What is cut or marked (with the texts of those headers)
// is first kept, durable, in the base's side file (base/cut_aside.h); when
// that fails nothing is cut and the mend fails. The mend is logged at level
// 0 and made durable before the lock goes, so that nothing written later
// can reach the disk without it. Damage elsewhere is left as it is.
// True when the base needed nothing, was mended, or is locked by another
// program (left as it is then); false with h.error set when mending failed.
// `lengths`, when given, are those of the three files (in the order of
// h.file_names) as the open just asked them: the look without the lock
// takes them instead of asking again.
bool mend_jam_tail(JamHandle& h, const std::int64_t* lengths = nullptr);

}  // namespace qordep
