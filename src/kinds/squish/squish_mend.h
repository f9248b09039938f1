// Mending a Squish base that a writer left halfway, or whose files a power
// loss kept in different states: found on opening, brought back to one
// consistent state under the writers' lock.
#pragma once

#include <string>
#include <vector>

#include "kinds/squish/squish_format.h"

namespace qordep {

struct SquishFreeHints;

// Whether the base holds what a writer that ended halfway, or a power loss
// that kept the writes of one of its files and not those of the other, can
// leave: a record naming a frame past the end of the .sqd, a free frame, a
// frame left half written or the frame of another message; a message chain
// that does not run through the records' frames in index order from
// begin_frame to last_frame; header offsets past the end of the file. One
// read of a frame's head per record. A frame damaged in another way is left
// to the reader, which reports it (or closes a frame left half written);
// the records beside it are still checked.
bool base_needs_mending(int sqd, const SqBase& base, const std::vector<SqIdx>& index);

// Brings a base whose files disagree back to one consistent state, the
// caller holding the lock of the .sqd and of the whole .sqi. Kept: every
// record whose frame holds its message (a frame left half written is closed
// again), then every frame of the message chain that no record names, each
// after the nearest named frame before it; the chain is relinked in that
// order, the index rewritten and the header counts, ends and unique number
// set to match. A free chain that does not hold is dropped (its frames are
// lost space, not messages). `name` is for the log; `index` gets the result.
bool rebuild_sqbase(int& error, int sqd, int sqi, const std::string& name,
                    std::vector<SqIdx>* index, SquishFreeHints& hints);

}  // namespace qordep
