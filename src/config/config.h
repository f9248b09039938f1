// The settings of the configuration file and the reader that sets them.
#pragma once

#include <optional>
#include <string>

#include "base/address.h"

namespace qordep {

struct Settings {
    Addr main_address;
    int debug_level = 0;
    bool chat = true;
    bool ignore_bsy = false;
    bool touch_echomail = true;
    bool use_regexp = false;
    bool rx_ignore_case = false;  // REG_ICASE or-ed into pattern compiles
    std::string template_path;    // directory ending in "/", or empty
    std::string flag_dir;
    std::optional<std::string> timestamp_path;
    std::string compress_file;
    bool sharing = false;
    std::optional<std::string> dupebase_path;
    int dupes_max_open = 15;
    int dupes_max_msg = 100;
    bool bad_area_defined = false;
};
Settings& settings();

void set_defaults();
// Reads the file (home first, then as written) and its includes.
void read_config(const std::string& home, const std::string& name);
// Runs one keyword line; false when the name is no keyword or has no case
// (DATA, #END#, TIMEZONE).
bool def_keyword(const std::string& name, std::string arg, const std::string& position);
bool parse_keyword(int index, std::string arg, const std::string& position);
int keyword_index(const std::string& name);  // -1 when unknown

// The position text of the line being read: "%s -- line #%d,".
std::string position_text(const std::string& path, int line);

enum KeywordIndex {
    KW_MAINADDRESS, KW_DATA, KW_END, KW_LOGFILE, KW_TEMPLATEPATH, KW_TIMEZONE, KW_SHARING,
    KW_DEBUG, KW_FIDOAREA, KW_BINKAREA, KW_SQUISHAREA, KW_TEXTAREA, KW_PKTAREA, KW_JAMAREA,
    KW_CHAT, KW_IGNOREBSY, KW_FLAGDIR, KW_TOUCHECHOMAIL, KW_USEREGEXP, KW_COMPRESSFILE,
    KW_LOGINCLUDE, KW_LOGEXCLUDE, KW_RXIGNORECASE, KW_TIMESTAMPPATH, KW_DUPEBASEPATH,
    KW_DUPESMAXOPEN, KW_DUPESMAXMSG, KW_ECHOAREA, KW_BADAREA, KW_LOCKFILE, KW_INTAB, KW_OUTTAB,
    KW_COUNT
};

}  // namespace qordep
