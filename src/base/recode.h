// Byte-for-byte recoding tables loaded from mapchan files.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace qordep {

using RecodeTable = std::array<unsigned char, 256>;

struct RecodeState {
    std::optional<std::string> intab_name, outtab_name;
    std::optional<RecodeTable> intab, outtab;  // present between start-up and clean-up
};

RecodeTable identity_table();
void init_recode_tables(RecodeState& state);
void load_recode_table(RecodeTable& table, const std::string& file);
// Without the table nothing changes.
void recode_in(const RecodeState& state, std::string& s);
void recode_out(const RecodeState& state, std::string& s);
void free_recode_tables(RecodeState& state);

}  // namespace qordep
