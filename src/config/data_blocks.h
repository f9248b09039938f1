// Data blocks: the type table and the registry that binds each tag to a type.
// The items of each type live with the code that parses them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qordep {

struct Config;

// Parses one data line into the block named by `tag`. Handlers of some types
// upper-case the tag in place, which the reader keeps for the rest of the block.
using DataHandler = void (*)(Config& cfg, std::string& tag, const std::string& line,
                             const std::string& position);

struct DataType {
    const char* name;
    std::uint16_t id;
    DataHandler handler;  // nullptr: accepted by name, lines dropped
};

enum DataTypeId : int {
    DT_ADDRESS, DT_ADDRESSATTR, DT_ADDRESSNAME, DT_ADDRESSPACKER, DT_ALIAS, DT_ATTRIBUTE,
    DT_BINKSEMAPHOR, DT_CONDITION, DT_DATE, DT_DATEADDRESS, DT_DAYOFWEEK, DT_EVENT,
    DT_FDSEMAPHOR, DT_FILEAGE, DT_FILEAREAS, DT_FILES, DT_LENGTHADDRESS, DT_PKTLENGTH, DT_MACRO,
    DT_MESSAGEAGE, DT_MESSAGELENGTH, DT_NAME, DT_NODELIST, DT_NODELIST4D, DT_PASSWORDADDRESS,
    DT_PASSWORDNAME, DT_PATH, DT_PROCESSAGE, DT_READDRESSLIST, DT_READDRESSNAME, DT_RENAME,
    DT_ROUTING, DT_STRINGS, DT_SUBJECT, DT_SUBJECTADDRESS, DT_SYSTEM, DT_TEXTSTRING,
    DT_TIMESLOT, DT_VERSION9, DT_KLUDGE, DT_ECHONAME, DT_COUNT
};

// The 41 rows in id order.
const std::vector<DataType>& data_types();
int find_datablock_type(const std::string& name);  // -1 when unknown

struct TagEntry {
    std::string tag;
    int type;
};
bool tag_is_free(const Config& cfg, const std::string& tag);
void define_tag(Config& cfg, int type, const std::string& tag, const std::string& position);
// DefDataBlock: clears an existing entry's tag so that it can be defined anew.
bool reset_tag(Config& cfg, const std::string& tag);
// Every tag of the configuration with its type, in definition order.
using TagRegistry = std::vector<TagEntry>;

}  // namespace qordep
