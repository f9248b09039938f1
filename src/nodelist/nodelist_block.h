// NODELIST and VERSION9 data blocks: their entries, and the check whether the
// index pair of an entry still matches the nodelist files chosen now.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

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
// The first block of that name, case ignored; nullptr when none.
NodelistBlock* find_nodelist_block(NodelistBlocks& list, const std::string& name);
const NodelistBlock* find_nodelist_block(const NodelistBlocks& list, const std::string& name);

// The control records hold 12 bytes of each name: a longer name could never
// be reopened by the look-up. The first such name, or nullptr.
const std::string* overlong_name(const std::vector<std::string>& files);

// Compares the control file of the index pair `name` in `dir` with the files
// chosen now (names inside `dir`); true when the pair can stay. `chat`
// prints the progress on stdout.
bool index_is_current(bool v9, const std::string& dir, const std::string& name,
                      const std::vector<std::string>& files, bool chat);

}  // namespace qordep
