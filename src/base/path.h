// Path tests and repairs. Directories are stored ending in "/".
#pragma once

#include <string>

#include "base/status.h"

namespace qordep {

bool is_full_path(const std::string& path);  // begins with "/"
// True when the path is empty or names an existing directory; the path is
// then normalised: ends in "/", no leading "./".
bool check_dir(std::string& path);
// Makes sure the directory exists; a plain file of exactly that name is
// replaced. An abort status when it cannot be created (said on standard
// error and in the log).
Status fix_path(const std::string& dir_without_slash);
// "home first, then as written": home + name when the name is relative and
// home + name is a regular file, else the name itself.
std::string home_first(const std::string& home, const std::string& name);
// The file part after the last "/".
std::string file_part(const std::string& path);
std::string dir_part(const std::string& path);  // up to and including the last "/"
// The directory `dir` (an empty one is the current directory) with every
// link, "." and ".." resolved, without a final "/" ("/" for the root);
// empty when it cannot be resolved.
std::string real_dir(const std::string& dir);

}  // namespace qordep
