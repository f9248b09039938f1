// Stand-ins for the process and log services, so that the leaf modules'
// tests link before the real ones exist. Removed once they do.
#include <cstdio>
#include <string>

#include "core/app.h"
#include "core/log.h"

namespace qordep {

void fatal(const std::string& stderr_text) {
    std::fputs(stderr_text.c_str(), stderr);
    throw Fatal{};
}
void fatal_silent() { throw Fatal{}; }
void write_log(int, const char*, ...) {}
void write_log_text(int, const std::string&) {}

}  // namespace qordep
