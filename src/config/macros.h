// Macro expansion: %%NAME%% from the built-in message macros, MACRO entries
// and script globals; %NAME% from the environment first.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qordep {

struct Config;

// The built-in macro names, in the order of the name table.
enum MacroId : int {
    M_ATTRIBUTES, M_FROM, M_FROMDOMAIN, M_FROMNAME, M_INTLFROM, M_INTLTO, M_LINECOUNT,
    M_LOCALDATE, M_LOCALTIME, M_MSGIDFROM, M_MSGLENGTH, M_NODELIST, M_PROGRAM, M_REPLYTO,
    M_ROUTETO, M_SUBJECT, M_SYSOP, M_SYSTEM, M_SYSTEMTIME, M_TIME, M_TO, M_TODOMAIN, M_TONAME,
    M_TZ, M_OLDATTRIBUTES, M_OLDFROM, M_OLDFROMDOMAIN, M_OLDFROMNAME, M_OLDINTLFROM,
    M_OLDINTLTO, M_OLDLINECOUNT, M_OLDMSGIDFROM, M_OLDMSGLENGTH, M_OLDREPLYTO, M_OLDROUTETO,
    M_OLDSUBJECT, M_OLDTIME, M_OLDTO, M_OLDTODOMAIN, M_OLDTONAME, M_PKTFROM, M_PKTTO
};

// What the engine asks of the run: the message in memory, the values of the
// built-in message macros and the script globals. The values of the run
// itself (PROGRAM, dates, TZ, SYSTEM without a message) the engine knows.
class MacroSource {
public:
    virtual ~MacroSource() = default;
    virtual bool has_message() const = 0;
    // The value of a message macro (`text_engine`: the text engine's form);
    // nullopt where the value does not exist (the packet addresses outside
    // a packet).
    virtual std::optional<std::string> builtin_value(const Config& cfg, MacroId id,
                                                     bool text_engine) = 0;
    // A script global by name, its value uncut; nullopt when there is none.
    virtual std::optional<std::string> global_value(const std::string& name) const = 0;
};

// Each engine takes the values of the run from `source`.
// The in-place engine: configuration lines and most script arguments; the
// result stays within 255 characters.
void expand_in_place(const Config& cfg, MacroSource& source, std::string& s);
// The text engine: mail composed by scripts; no length limit.
void expand_text(const Config& cfg, MacroSource& source, std::string& s);

bool get_macro_value(const Config& cfg, MacroSource& source, const std::string& name,
                     std::string& value);
bool expand_macro(const Config& cfg, MacroSource& source, const std::string& name,
                  std::string& value);

// MACRO data lines.
struct UserMacro {
    std::string name;
    std::string value;
};
// In definition order; a name defined again keeps its place.
using Macros = std::vector<UserMacro>;
void def_data_macro(Config& cfg, std::string& tag, const std::string& line,
                    const std::string& position);

}  // namespace qordep
