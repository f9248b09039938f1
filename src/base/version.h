#pragma once

#include <string>

namespace qordep {

inline constexpr const char* kProgramName = "qordep";
// "1.02/lnx 13-11-01": banner, log header, Via lines, PID kludges, PROGRAM.
const std::string& version_text();

}  // namespace qordep
