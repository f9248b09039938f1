// Conditions that the program's own logic guarantees (record layouts, the
// state a caller must set up first). When one does not hold, nothing written
// from here on could be trusted: the run ends as on a fatal error.
#pragma once

#include <string>
#include <utility>

#include "base/log.h"
#include "base/process.h"

namespace qordep {

// What the run says when a guarantee fails: a line for the log (level 0) and
// the text for standard error; either may be empty (no text on standard
// error: the run ends silently).
struct Broken {
    std::string log;
    std::string console;

    // Logged, and shown with a bell: the texts of the message bases.
    static Broken logged(std::string text) {
        std::string console = "\a" + text + "\n";
        return {std::move(text), std::move(console)};
    }
    static Broken shown(std::string text) { return {std::string(), std::move(text)}; }
    static Broken logged_only(std::string text) { return {std::move(text), std::string()}; }
};

[[noreturn]] inline void end_broken(const Broken& broken) {
    if (!broken.log.empty()) write_log(0, "%s", broken.log.c_str());
    if (broken.console.empty()) fatal_silent();
    fatal(broken.console);
}

}  // namespace qordep

// Ends the run with what `broken` (a Broken, built only when needed) says
// unless `condition` holds.
#define QORDEP_ASSERT(condition, broken)                                  \
    do {                                                                  \
        if (!(condition)) ::qordep::end_broken(broken);                   \
    } while (false)
