// Packing a JAM base: killed and deleted messages are dropped, the rest are
// numbered from 1 and their headers, texts and index written anew.
#pragma once

#include <string>

#include "base/status.h"

namespace qordep {

struct Config;

// Packs the base at `base_path` in place, under its lock for the whole run;
// `tag` names the area in the console lines. Lastread pointers and reply
// links follow the new numbers. Failed with the JamError code when not.
Status jam_pack(const Config& cfg, const std::string& tag, const std::string& base_path);

}  // namespace qordep
