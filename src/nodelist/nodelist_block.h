// NODELIST and VERSION9 data blocks: their entries, the data-line handlers
// with the start-up check of the index files, and the forced rebuild.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace qordep {

// One data line; the same layout for both types.
struct NodelistDef {
    std::string name;       // NODELIST: index name; VERSION9: index extension (<= 127)
    std::uint16_t zone = 0;    // NODELIST: 0 = the main address's zone; VERSION9: 0xFFFF = none
    std::uint16_t region = 0;  // NODELIST: always 0; VERSION9: 0xFFFF = none
    std::string directory;  // ends in "/"
    std::string templates;  // as written, to choose the files again later
};

struct NodelistBlock {
    std::string name;  // the tag, upper-cased, at most 19 characters
    bool active = true;
    std::deque<NodelistDef> entries;
};

using NodelistBlocks = std::deque<NodelistBlock>;
NodelistBlocks& nodelist_list();  // NODELIST blocks in order of first definition
NodelistBlocks& version9_list();  // VERSION9 blocks
// The first block of that name, case ignored; nullptr when none.
NodelistBlock* find_nodelist_block(NodelistBlocks& list, const std::string& name);

void def_data_nodelist(std::string& tag, const std::string& line, const std::string& position);
void def_data_version9(std::string& tag, const std::string& line, const std::string& position);

// NdlReBuild: rebuilds every entry of the blocks whose tags are registered
// as NODELIST or VERSION9, or only the one whose tag equals `only` (case
// ignored). Templates without files and failed builds are fatal.
void rebuild_nodelist_blocks(const std::string* only);

void free_nodelist_blocks();

}  // namespace qordep
