// Building the node index and control file of a NODELIST data line.
#pragma once

#include <string>
#include <vector>

namespace qordep {

std::string ndl_index_path(const std::string& dir, const std::string& name);    // nodeidx
std::string ndl_control_path(const std::string& dir, const std::string& name);  // nodeinc

// Writes "<dir>nodeidx.<name>" and "<dir>nodeinc.<name>" for the files (names
// inside `dir`), printing and logging the statistics of each file. Both are
// written under temporary names and renamed into place, the control file
// last, so a failed build leaves the old pair in use. True on success.
bool ndl_build(const std::vector<std::string>& files, const std::string& dir,
               const std::string& name);

}  // namespace qordep
