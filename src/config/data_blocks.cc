/*
 * Ties the names of data-block types to their handlers, keeps the registry of block tags and holds
 * the checks the handlers share. The reader turns a type name into an id, takes that row of the
 * table and calls its handler, which starts with begin_data_line to clean and register the tag.
 * The registry in the Config binds a tag to one type, compared without regard to case.
 */
#include "config/data_blocks.h"

#include "config/address_blocks.h"
#include "base/process.h"
#include "config/attribute_blocks.h"
#include "config/block_list.h"
#include "config/config.h"
#include "base/log.h"
#include "config/macros.h"
#include "config/nodelist_blocks.h"
#include "base/text.h"
#include "config/text_blocks.h"

namespace qordep {

namespace {

// A row's place must equal its id, because the reader and define_tag index the table with the id.
// A row put in out of order would run another type's handler.
std::vector<DataType> make_table() {
    // Types without a handler are accepted by name and their lines dropped.
    return {
        {"ADDRESS", DT_ADDRESS, def_data_address},
        {"ADDRESSATTR", DT_ADDRESSATTR, nullptr},
        {"ADDRESSNAME", DT_ADDRESSNAME, def_data_addressname},
        {"ADDRESSPACKER", DT_ADDRESSPACKER, def_data_addresspacker},
        {"ALIAS", DT_ALIAS, nullptr},
        {"ATTRIBUTE", DT_ATTRIBUTE, def_data_attribute},
        {"BINKSEMAPHOR", DT_BINKSEMAPHOR, nullptr},
        {"CONDITION", DT_CONDITION, nullptr},
        {"DATE", DT_DATE, def_data_date},
        {"DATEADDRESS", DT_DATEADDRESS, nullptr},
        {"DAYOFWEEK", DT_DAYOFWEEK, def_data_dayofweek},
        {"EVENT", DT_EVENT, nullptr},
        {"FDSEMAPHOR", DT_FDSEMAPHOR, nullptr},
        {"FILEAGE", DT_FILEAGE, def_data_fileage},
        {"FILEAREAS", DT_FILEAREAS, nullptr},
        {"FILES", DT_FILES, def_data_files},
        {"LENGTHADDRESS", DT_LENGTHADDRESS, def_data_lengthaddress},
        {"PKTLENGTH", DT_PKTLENGTH, def_data_pktlength},
        {"MACRO", DT_MACRO, def_data_macro},
        {"MESSAGEAGE", DT_MESSAGEAGE, def_data_messageage},
        {"MESSAGELENGTH", DT_MESSAGELENGTH, def_data_messagelength},
        {"NAME", DT_NAME, def_data_name},
        {"NODELIST", DT_NODELIST, def_data_nodelist},
        {"NODELIST4D", DT_NODELIST4D, nullptr},
        {"PASSWORDADDRESS", DT_PASSWORDADDRESS, def_data_passwordaddress},
        {"PASSWORDNAME", DT_PASSWORDNAME, def_data_passwordname},
        {"PATH", DT_PATH, def_data_path},
        {"PROCESSAGE", DT_PROCESSAGE, def_data_processage},
        {"READDRESSLIST", DT_READDRESSLIST, def_data_readdresslist},
        {"READDRESSNAME", DT_READDRESSNAME, nullptr},
        {"RENAME", DT_RENAME, nullptr},
        {"ROUTING", DT_ROUTING, def_data_routing},
        {"STRINGS", DT_STRINGS, nullptr},
        {"SUBJECT", DT_SUBJECT, def_data_subject},
        {"SUBJECTADDRESS", DT_SUBJECTADDRESS, nullptr},
        {"SYSTEM", DT_SYSTEM, def_data_system},
        {"TEXTSTRING", DT_TEXTSTRING, def_data_textstring},
        {"TIMESLOT", DT_TIMESLOT, nullptr},
        {"VERSION9", DT_VERSION9, def_data_version9},
        {"KLUDGE", DT_KLUDGE, def_data_kludge},
        {"ECHONAME", DT_ECHONAME, def_data_echoname},
    };
}


}  // namespace

// Built on the first call, so it does not depend on the order in which static objects are set up.
const std::vector<DataType>& data_types() {
    static const std::vector<DataType> table = make_table();
    return table;
}

// Callers use the result as an index, so they must test for -1 first.
int find_datablock_type(const std::string& name) {
    for (const DataType& t : data_types())
        if (iequals(t.name, name)) return t.id;
    return -1;
}

// Looks at tags of every type, whereas define_tag lets a tag pass again for its own type.
bool tag_is_free(const Config& cfg, const std::string& tag) {
    for (const TagEntry& e : cfg.tags)
        if (iequals(e.tag, tag)) return false;
    return true;
}

void define_tag(Config& cfg, int type, const std::string& tag, const std::string& position) {
    for (const TagEntry& e : cfg.tags) {
        if (!iequals(e.tag, tag)) continue;
        // Handlers register the tag again with each line of a block, so a repeat for the same type
        // is normal. A tag "boss" first used for NAME may return for NAME, but is fatal for PATH.
        if (e.type == type) return;
        write_log(0, "%s duplicate block name `%s'\n", position.c_str(), tag.c_str());
        fatal(strprintf("\a%s duplicate block name `%s'\n", position.c_str(), tag.c_str()));
    }
    cfg.tags.push_back({tag, type});
    // The range test guards just the name shown in the log; the entry is stored with `type` as
    // given.
    const char* name = (type >= 0 && type < DT_COUNT) ? data_types()[type].name : "";
    write_log(4, "Tag defined: `%s' (%s)\n", tag.c_str(), name);
}

// Frees the name in the registry and leaves the block's items alone. Afterwards define_tag can
// bind the tag to another type, in a new entry.
bool reset_tag(Config& cfg, const std::string& tag) {
    for (TagEntry& e : cfg.tags) {
        if (iequals(e.tag, tag)) {
            // The entry stays with an empty tag that no real tag matches.
            e.tag.clear();
            return true;
        }
    }
    return false;
}



// ---- steps shared by the handlers ----

void config_error(const std::string& text, int log_level) {
    // Logged first, because fatal does not return.
    write_log_text(log_level, text);
    fatal("\a" + text);
}

void begin_data_line(Config& cfg, int type, std::string& tag, bool upper_tag,
                     const std::string& position, bool register_now, int empty_log_level,
                     const char* empty_msg_suffix) {
    // The caller's own string is changed, and it must use the result as the block name.
    // Upper-casing and cutting come before define_tag so that registry and block hold the same
    // text; a tag of 25 characters loses its last six.
    if (upper_tag) str_toupper(tag);
    // Names from DefDataBlock reach the handlers uncut; the registry and
    // the block names hold at most 19 characters.
    if (tag.size() > kTagMax) tag.resize(kTagMax);
    if (tag.empty())
        config_error(strprintf("%s incorrect data block name : `%s'%s", position.c_str(),
                               tag.c_str(), empty_msg_suffix),
                     empty_log_level);
    if (register_now) define_tag(cfg, type, tag, position);
}

bool compile_data_regex(const Config& cfg, Regex& rx, const std::string& pattern,
                        const std::string& shown, const std::string& position, const char* suffix) {
    // False has this one meaning, since a bad pattern ends the run below. A caller that gets false
    // must not match with `rx`, which was not compiled.
    if (!cfg.settings.use_regexp) return false;
    std::string error;
    if (!rx.compile(pattern, cfg.settings.rx_ignore_case, &error)) {
        // Keeps the library's error text to 99 characters within the message.
        if (error.size() > 99) error.resize(99);
        config_error(strprintf("%s regular expression syntax : `%s' (%s)%s", position.c_str(),
                               shown.c_str(), error.c_str(), suffix));
    }
    return true;
}

}  // namespace qordep
