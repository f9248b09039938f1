#pragma once

#include <string>

namespace qordep {

class Session;

// Home directory, time zone, signals, defaults, configuration, lock file,
// log header and recoding tables, in that order.
void init_program(Session& session, const std::string& config_name,
                  const std::string& program_path);
std::string find_home(const std::string& program_path);
// Empty when TZ is acceptable; otherwise sets TZ=MSK-3DST and returns the
// message to log once logging works.
std::string check_timezone();

}  // namespace qordep
