// Selection strings: "[!][~][@]<block name or type and item>" tested against
// the current message.
#pragma once

#include <string>

namespace qordep {

// Tests the current message with one selection string; `caller` names the
// script function in messages, `side` is kSideFrom or kSideTo. 0 or 1;
// malformed strings and unknown blocks or types are fatal.
int select(const std::string& text, const char* caller, int side);

}  // namespace qordep
