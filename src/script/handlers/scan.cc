// Scan, ReadMsg, Rewind, GetEchoName and GetAreaList: working through the
// areas from scripts.

#include <cstdio>
#include <string>
#include <vector>

#include "base/end_run.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/log.h"
#include "base/text.h"
#include "area/timestamps.h"
#include "area/area_dispatcher.h"
#include "message/message.h"
#include "message/parse.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

// Every script may select areas again: an area is selected by its tag.
bool area_selected(const AreaDispatcher& areas) { return !areas.cur().area_tag.empty(); }

// Callers go on as if an area were selected, so a script that has not yet done a successful
// selection ends here with a fatal error.
void need_area(const Call& call) {
    if (!area_selected(call.session().areas()))
        fatal(strprintf("%s no area selected\n", call.row->msg_name));
}

}  // namespace

// Closes the old area completely before the new one is selected. Each failure is fatal, so a
// script that gets an answer gets 1.
void fn_Scan(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const char* name = call.row->msg_name;
    // Pending changes must be written while the old area is still selected; after select_area they
    // would have lost their target.
    ok_or_end_run(areas.write_back_if_needed(cfg, call.session().counters()));
    TimeStamps& stamps = call.session().timestamps();
    areas.end_scan(stamps);

    const std::string tag = call.stripped(0);
    const int kind = get_area_type(cfg, tag);
    // A negative kind means that no area has this tag. By now the old scan has already been ended.
    if (kind < 0) fatal(strprintf("%s area not defined: `%s'\n", name, tag.c_str()));
    std::string path;
    get_area_path(cfg, tag, path);
    areas.select_area(kind, tag, path);

    if (call.count() > 1) {
        const std::string file = call.stripped(1);
        // The prefix is joined to the file name as it stands, with no separator added: "/ts/" and
        // "a" give "/ts/a", but "/ts" gives "/tsa".
        const auto& prefix = cfg.settings.timestamp_path;
        // The stamps are read before the area is opened, because opening takes them as input.
        stamps.read_file(prefix ? *prefix + file : file);
    }
    if (!areas.open_selected_area(cfg, stamps))
        fatal(strprintf("%s error initializing area : %s\n", name, tag.c_str()));

    const std::string shown = upper(tag);
    write_log(0, "Scanning %s", shown.c_str());
    if (cfg.settings.chat) {
        // The carriage return without a newline lets the next output overwrite this line.
        std::printf("\nScanning %s\r", shown.c_str());
        std::fflush(stdout);
    }
    call.set_int(1);
}

// Errors end the run inside value_or_end_run, so a 0 tells the script that no message was read,
// not that reading failed.
void fn_ReadMsg(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    need_area(call);
    call.set_int(
        value_or_end_run(areas.read_msg(cfg, call.row->msg_name, call.session().counters())) ? 1
                                                                                           : 0);
}

void fn_Rewind(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    need_area(call);
    // The current message is written back first, since rewinding moves the area away from it.
    ok_or_end_run(areas.write_back_if_needed(cfg, call.session().counters()));
    areas.rewind_selected_area();
    call.set_undef();
}

// Undef stands for two cases: there is no current message, or its text has no area line.
void fn_GetEchoName(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    std::optional<std::string> tag;
    if (areas.has_current_message()) tag = find_area_line(areas.state().text);
    if (tag) call.set_str(*tag);
    else call.set_undef();
}

void fn_GetAreaList(Call& call) {
    Config& cfg = call.session().config();
    std::vector<std::string> tags;
    const AreaTable& areas = cfg.areas;
    for (int kind : areas.lookup_order()) {
        // Kinds whose traits are not marked as listed are left out whole.
        if (!areas.rows()[std::size_t(kind)].traits->listed) continue;
        for (const AreaDef& a : areas.list(kind)) tags.push_back(a.tag);
    }
    // Each tag goes in front of those collected before it.
    call.set_list(std::vector<std::string>(tags.rbegin(), tags.rend()));
}

}  // namespace qordep::script
