// Adding a message to a Squish base.
#pragma once

#include <cstdint>
#include <string>

#include "base/file_id.h"
#include "kinds/squish/squish_base.h"

namespace qordep {

// A base kept open between adds: the names of its .sqd and .sqi as opened
// and the files they led to then.
struct SquishKeptOpen {
    const std::string* names;
    const FileId* ids;
};

// Appends a message: the frame, then its .sqi record, then the link from the
// last frame, then the base header that counts it. `selected` is the
// selected area when the handles are its own (its in-memory index then takes
// the entry too), else null. Returns high_msg after the add, 0 on failure;
// `error` gets the code of the last error met (also when only the removal
// of the first message above max_msg failed). For a base kept open
// (`kept_open`), one look-up of each name under the lock tells whether the
// names still lead to the files open, which are not written when they do
// not (0 with SQE_REPLACED), and gives their lengths. `name` (the base path)
// is for the log of a mend; a selected area gives its own.
std::uint32_t add_squish_msg(SquishFreeHints& hints, int sqd, int sqi,
                             SquishAreaState* selected, XMsg x, const std::string& ctrl,
                             const std::string& body, int& error,
                             const SquishKeptOpen* kept_open = nullptr,
                             const std::string& name = {});

}  // namespace qordep
