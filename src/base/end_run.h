// Where a status that is not ok becomes the end of the run. Code below the
// script layer returns its failures; the script functions, the clean-up
// (where any failure ends the process at once) and the configuration loader
// (area definitions and nodelist lines among it) call these, and so does the
// hub-segment test of address patterns, which every layer reaches and which
// has no way to pass a vanished nodelist up.
#pragma once

#include <utility>

#include "base/process.h"
#include "base/status.h"

namespace qordep {

// A fatal status prints its text on standard error (as is); any other that
// is not ok ends the run without a text of its own.
[[noreturn]] inline void end_run(const Status& status) {
    if (status.kind() == Status::Kind::Fatal) fatal(status.text());
    fatal_silent();
}

inline void ok_or_end_run(const Status& status) {
    if (!status.ok()) end_run(status);
}

template <class T>
T value_or_end_run(Result<T> result) {
    if (!result.ok()) end_run(result.status());
    return std::move(result).value();
}

}  // namespace qordep
