// The attribute text of a message.
#include "message/attr_text.h"

#include "base/names.h"
#include "base/text.h"

namespace qordep {

std::string format_attrs(const MsgRec& msg) {
    std::string text = cut(attr_to_str(msg.attr), kLineMax);
    for (const std::string& names : {flags_to_str(msg.flags), iflags_to_str(msg.status)}) {
        if (names.empty()) continue;
        // A false from strcat_max ends the loop, so the status names are not tried once the FLAGS
        // names have failed to go in.
        if (!strcat_max(text, " ", kLineMax)) break;
        if (!strcat_max(text, names, kLineMax)) break;
    }
    return text;
}

}  // namespace qordep
