// Killing a Squish message: out of the message chain, the header and the
// index, onto the free chain; lastread pointers follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kinds/squish/squish_base.h"
#include "kinds/squish/squish_chain.h"

namespace qordep {

// Kills the message in `frame`. For a selected area (`area`) the entry
// `entry` of its in-memory index is marked deleted and its record leaves
// the .sqi when the area is closed; otherwise the record leaves the .sqi at
// once.
SqOutcome kill_frame(int& error, SquishFreeHints& hints, int sqd, int sqi, SquishAreaState* area,
                     std::size_t entry, std::uint32_t frame, std::uint32_t prev_uid);

// The number of the last live record before `entry` (0 when none).
std::uint32_t prev_live_uid(const std::vector<SqIdx>& index, std::size_t entry);

// Kills the message whose frame is area.cur_off.
bool kill_squish_msg(SquishAreaState& area);

}  // namespace qordep
