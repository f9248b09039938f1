// The NODELIST and VERSION9 blocks of the configuration: the data-line
// handlers with the start-up check of the index files, the forced rebuild,
// and the blocks handed to the look-ups.
#pragma once

#include <string>

#include "nodelist/lookup.h"
#include "nodelist/nodelist_block.h"

namespace qordep {

struct Config;

// The two lists of blocks, as the configuration holds them.
struct NodelistConfig {
    NodelistBlocks nodelist;  // in order of first definition
    NodelistBlocks version9;
};


// The configured blocks and the main zone, as the look-ups take them.
NodelistSet configured_nodelists(const Config& cfg);

void def_data_nodelist(Config& cfg, std::string& tag, const std::string& line,
                       const std::string& position);
void def_data_version9(Config& cfg, std::string& tag, const std::string& line,
                       const std::string& position);

// NdlReBuild: rebuilds every entry of the blocks whose tags are registered
// as NODELIST or VERSION9, or only the one whose tag equals `only` (case
// ignored). Templates without files and failed builds are fatal.
void rebuild_nodelist_blocks(const Config& cfg, const std::string* only);

}  // namespace qordep
