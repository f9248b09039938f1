// Adding a message to a Squish base.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kinds/squish/squish_base.h"

namespace qordep {

// Appends a message: the frame, then its .sqi record, then the link from the
// last frame, then the base header that counts it. `selected` is the
// selected area when the handles are its own (its in-memory index then takes
// the entry too), else null. Returns high_msg after the add, 0 on failure;
// `error` gets the code of the last error met (also when only the removal
// of the first message above max_msg failed). `still_the_base`, when given
// (handles kept open between adds), is asked under the lock: false when
// the base's names no longer lead to the files open, which are then not
// written (0 with SQE_REPLACED). `name` (the base path) is for the log of
// a mend; a selected area gives its own.
std::uint32_t add_squish_msg(SquishFreeHints& hints, int sqd, int sqi,
                             SquishAreaState* selected, XMsg x, const std::string& ctrl,
                             const std::string& body, int& error,
                             const std::function<bool()>& still_the_base = {},
                             const std::string& name = {});

}  // namespace qordep
