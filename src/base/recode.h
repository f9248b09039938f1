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
RecodeState& recode_state();

RecodeTable identity_table();
void init_recode_tables();
void load_recode_table(RecodeTable& table, const std::string& file);
void recode_in(std::string& s);
void recode_out(std::string& s);
void free_recode_tables();

}  // namespace qordep
