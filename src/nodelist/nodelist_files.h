// Choosing the nodelist files of a data line from its file-name templates.
#pragma once

#include <string>
#include <vector>

namespace qordep {

inline constexpr std::size_t kMaxNodelistFiles = 10;

// For each template word in order, one file of `dir` (ending in "/"): a
// template without a dot, or whose extension begins with "*" or is "???",
// takes the newest file with a numeric extension; any other takes the first
// match by name. Names are matched without regard to case and returned as on
// disk. Empty when some template matches no file; at most ten names.
std::vector<std::string> find_nodelist_files(const std::string& dir, const std::string& templates);

}  // namespace qordep
