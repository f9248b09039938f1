// Packing a JAM base: killed and deleted messages are dropped, the rest are
// numbered from 1 and their headers, texts and index written anew.
#pragma once

#include <string>

namespace qordep {

// Packs the base at `base_path` in place, under its lock for the whole run;
// `tag` names the area in the console lines. Lastread pointers and reply
// links follow the new numbers. 1 when jam_error() stays 0, else 0.
int jam_pack(const std::string& tag, const std::string& base_path);

}  // namespace qordep
