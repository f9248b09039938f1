// Macro expansion: %%NAME%% from the built-in message macros, MACRO entries
// and script globals; %NAME% from the environment first.
#pragma once

#include <string>

namespace qordep {

// The in-place engine: configuration lines and most script arguments; the
// result stays within 255 characters.
void expand_in_place(std::string& s);
// The text engine: mail composed by scripts; no length limit.
void expand_text(std::string& s);

bool get_macro_value(const std::string& name, std::string& value);
bool expand_macro(const std::string& name, std::string& value);

// MACRO data lines.
void def_data_macro(std::string& tag, const std::string& line, const std::string& position);
void free_user_macros();

// Chooses our own address towards a destination from the selected area's
// SYSTEM block; set by the area definitions, else the main address is used.
struct Addr;
using AkaChooser = Addr (*)(const Addr& dest);
void set_aka_chooser(AkaChooser chooser);
Addr aka_for(const Addr& dest);

}  // namespace qordep
