// Whole-base operations on Squish areas: creating an empty base and packing
// a base (frames back to back in index order, no free frames).
#pragma once

#include <string>

#include "base/status.h"
#include "kinds/squish/squish_base.h"

namespace qordep {

struct Config;

// Creates "%s.sqi" (empty) and "%s.sqd" (a bare base header) for a base
// whose files are both missing, or, with `leftovers`, the ".sqd" of one that
// a killed run left unmade (squish_base_unmade); any failure is reported and
// logged, the files made are removed, and the status is fatal with its text.
Status create_squish_base(const std::string& base_path, bool leftovers = false);
// The base at `base_path` is an empty ".sqi" alone: what a run killed while
// it made the base left. It holds no mail.
bool squish_base_unmade(const std::string& base_path);

// Packs the base of area `tag`; ok when packed, else failed with the code
// of the reason.
Status pack_squish_base(const Config& cfg, const std::string& tag, const std::string& base_path,
                        SquishFreeHints& hints);

}  // namespace qordep
