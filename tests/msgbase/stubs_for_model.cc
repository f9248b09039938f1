// Test-only stand-ins for the data-block registry, which the configuration
// reader links against: the type names, with only MACRO lines handled, and
// no tags kept. Delete this file once the registry is merged.
#include "core/datablock.h"
#include "core/macro.h"
#include "core/text.h"

namespace qordep {

std::vector<DataType>& data_types() {
    static std::vector<DataType> table = [] {
        const char* names[] = {
            "ADDRESS", "ADDRESSATTR", "ADDRESSNAME", "ADDRESSPACKER", "ALIAS", "ATTRIBUTE",
            "BINKSEMAPHOR", "CONDITION", "DATE", "DATEADDRESS", "DAYOFWEEK", "EVENT",
            "FDSEMAPHOR", "FILEAGE", "FILEAREAS", "FILES", "LENGTHADDRESS", "PKTLENGTH", "MACRO",
            "MESSAGEAGE", "MESSAGELENGTH", "NAME", "NODELIST", "NODELIST4D", "PASSWORDADDRESS",
            "PASSWORDNAME", "PATH", "PROCESSAGE", "READDRESSLIST", "READDRESSNAME", "RENAME",
            "ROUTING", "STRINGS", "SUBJECT", "SUBJECTADDRESS", "SYSTEM", "TEXTSTRING",
            "TIMESLOT", "VERSION9", "KLUDGE", "ECHONAME"};
        std::vector<DataType> rows;
        for (const char* n : names) rows.push_back({n, std::uint16_t(rows.size()), nullptr});
        rows[DT_MACRO].handler = def_data_macro;
        return rows;
    }();
    return table;
}
int find_datablock_type(const std::string& name) {
    for (const DataType& t : data_types())
        if (iequals(t.name, name)) return t.id;
    return -1;
}
bool tag_is_free(const std::string&) { return true; }
void free_tag_registry() {}

}  // namespace qordep
