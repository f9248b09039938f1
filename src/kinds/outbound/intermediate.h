// The intermediate outbound directory: mail written into an outbound area
// goes first into files that only this system uses (layout in
// transport/oip_format.h), one file per route-to address, AKA, flavour and
// kind within a run; DoOutbound later moves them into the outbound proper,
// node by node under its busy flag.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/durable.h"
#include "base/status.h"
#include "config/areas.h"
#include "message/message.h"

namespace qordep {

struct Config;

// "<outbound path cut to 123 characters, without its trailing slash>.qdx".
std::string qdx_dir(const AreaDef& area);

// The intermediate files of this run, one per route-to address, AKA,
// flavour letter, kind and directory: later mail for the same key goes
// into the same file. A file whose write failed takes nothing more.
class IntermediateNames {
public:
    // The file of this run for the key, or a new one (created empty, so
    // that no other process takes the name); mode 'p' packet, 'f' attach
    // list, 0 request list. False when no new name was found.
    bool file_for(const Addr& route_to, const Addr& aka, char letter, char mode,
                  const std::string& dir, std::string& name);
    // The file `chosen` of `dir` was written under `name` (another process
    // had taken the name).
    void renamed(const std::string& dir, const std::string& chosen, const std::string& name);
    // The file takes nothing more in this run.
    void forget(const std::string& dir, const std::string& name);
    // Forgets every file (the clean-up).
    void clear() { entries_.clear(); }

private:
    struct Entry {
        Addr route_to;
        Addr aka;
        std::string name;
        std::string dir;
        char letter = 0;
        char mode = 0;
    };
    std::vector<Entry> entries_;
};

// Writes the message's attach lines, request lines and packed message into
// the intermediate directory of the outbound area `tag`; the path of the
// last file written (empty when nothing was), or nullopt on failure (then
// nothing of the failed file is left behind, and the caller keeps the
// message). A status that is not ok when the directory cannot be made
// (printed and logged): the area takes no mail at all, and the run ends.
// What was written is listed in `written`, nothing on failure.
Result<std::optional<std::string>> write_intermediate(const Config& cfg,
                                                      IntermediateNames& names,
                                                      const std::string& tag, const MsgRec& rec,
                                                      const TextLines& text,
                                                      std::vector<DurableWrite>& written);

// A word that may become a flow-file or request-file line: no byte below
// 0x20 and no flow-file prefix character in front.
bool is_safe_attach_word(const std::string& word);

// A new name "%08x.<letter>i<mode>" ("%08x.ir" for mode 0) that did not exist
// in `dir`, created empty with mode 0600.
bool new_intermediate_name(const std::string& dir, char letter, char mode, std::string& name);

}  // namespace qordep
