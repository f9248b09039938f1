#pragma once

#include <string>

namespace qordep {

// "version 5.36.0 built for x86_64-linux-gnu-thread-multi" of the linked
// interpreter.
std::string perl_version_text();

}  // namespace qordep
