// The settings of the configuration file and the reader that sets them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/recode.h"
#include "config/address_blocks.h"
#include "config/archivers.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "config/data_blocks.h"
#include "config/macros.h"
#include "config/nodelist_blocks.h"
#include "config/text_blocks.h"

namespace qordep {

struct Config;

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

// Everything the configuration file, and the scripts that change it, set up
// for a run. The members are declared in the reverse of the order the
// clean-up has always freed them in, so the destructor keeps that order.
struct Config {
    Settings settings;
    RecodeState recode;  // INTAB/OUTTAB names, and the tables once loaded
    Macros macros;
    NodelistConfig nodelists;
    TextBlocks text;
    AttributeBlocks attribute;
    AddressBlocks address;
    Archivers archivers;  // COMPRESSFILE
    AreaTable areas;
    TagRegistry tags;  // data-block tag -> type
    std::string home;  // QordePath: empty or ending in "/"
    // LOCKFILE; the lock taken at start-up stays the one removed at the end.
    std::string lock_file = "qordep.bsy";
};

// A new Config from the file (home first, then as written) and its
// includes, with the areas of the kinds in `kinds` (the configuration's half
// of the program's kind table); `sharing` is SHARING's value carried over
// from the Config it replaces. The lines expand their macros with `macros`.
// Errors are fatal, with the reader's texts.
std::unique_ptr<Config> load_config(MacroSource& macros, const std::string& home,
                                    const std::string& name, std::vector<KindConfigRow> kinds,
                                    bool sharing = false);
// Reads the file and its includes into `into`, whose home becomes `home`.
void read_config(MacroSource& macros, Config& into, const std::string& home,
                 const std::string& name);
// The clean-up's share: every area, block, archiver and macro goes; the
// settings, the recoding tables and the kinds of area stay, but the time-stamp and dupe-base
// paths, which are emptied.
void release_config_data(Config& c);
// Runs one keyword line, an area keyword of a kind included; false when the
// name is no keyword or has no case (DATA, #END#, TIMEZONE).
bool def_keyword(Config& cfg, const std::string& name, std::string arg,
                 const std::string& position);
bool parse_keyword(Config& cfg, int index, std::string arg, const std::string& position);
int keyword_index(const std::string& name);  // -1 when unknown

// The position text of the line being read: "%s -- line #%d,".
std::string position_text(const std::string& path, int line);

enum KeywordIndex {
    KW_MAINADDRESS, KW_DATA, KW_END, KW_LOGFILE, KW_TEMPLATEPATH, KW_TIMEZONE, KW_SHARING,
    KW_DEBUG, KW_CHAT, KW_IGNOREBSY, KW_FLAGDIR, KW_TOUCHECHOMAIL, KW_USEREGEXP, KW_COMPRESSFILE,
    KW_LOGINCLUDE, KW_LOGEXCLUDE, KW_RXIGNORECASE, KW_TIMESTAMPPATH, KW_DUPEBASEPATH,
    KW_DUPESMAXOPEN, KW_DUPESMAXMSG, KW_ECHOAREA, KW_BADAREA, KW_LOCKFILE, KW_INTAB, KW_OUTTAB,
    KW_COUNT
};

}  // namespace qordep
