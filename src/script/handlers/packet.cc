// ReadPkt, CopyPkt, MovePkt, KillPkt, GetPktHdr, SetPktHdr and SetFboxPath:
// scripts working on whole packets of the selected packet area.

#include <optional>
#include <string>
#include <vector>

#include "area/area_dispatcher.h"
#include "base/end_run.h"
#include "kinds/packet/packet_area.h"
#include "message/message.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

// The selected area when it is a packet area, else null.
PacketArea* packet_area(AreaDispatcher& areas) {
    // The cast gives null both when no area is selected and when the area is of another kind.
    // Callers turn that into 0, undef or no action instead of an error.
    return dynamic_cast<PacketArea*>(areas.selected_area());
}

}  // namespace

// The path goes to the packet kind, not to the selected area. Without an argument an empty
// optional is passed, which differs from passing an empty string.
void fn_SetFboxPath(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    std::optional<std::string> path;
    if (call.count() == 1) path = call.args[0].substr(0, call.args[0].find('\0'));
    if (PacketKind* packets = packet_kind(areas)) packets->set_fbox_path(std::move(path));
    call.set_undef();
}

void fn_ReadPkt(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    PacketArea* area = packet_area(areas);
    // The current message is left only once a next packet is known to exist; otherwise the script
    // gets 0 and stays where it is.
    if (!area || !area->advance_packet()) return call.set_int(0);
    // This has to come before the next packet is opened, while the area still stands on the packet
    // that the message came from.
    ok_or_end_run(areas.leave_current(call.session().config(), call.session().counters()));
    call.set_int(area->open_next_packet() ? 1 : 0);
}

void fn_CopyPkt(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const std::string tag = call.stripped_expanded(0);
    PacketArea* area = packet_area(areas);
    // The order of the tests matters: the area pointer is checked before it is used, and nothing
    // is copied without a current message. The last argument, false here, is what sets this apart
    // from the copy made by MovePkt.
    call.set_int(area && areas.has_current_message() && area->copy_rest(cfg, tag, false) ? 1 : 0);
}

// Copies first and drops afterwards. If the copy fails, the && chain stops and the rest stays in
// its packet.
void fn_MovePkt(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    const std::string tag = call.stripped_expanded(0);
    PacketArea* area = packet_area(areas);
    // Only the rest moves: the messages kept so far stay in this packet, and
    // must not be in both.
    const bool moved = area && areas.has_current_message() && area->copy_rest(cfg, tag, true) &&
                       areas.end_file_after_current([area] { return area->drop_rest(); });
    call.set_int(moved ? 1 : 0);
}

// Uses the same ending step as MovePkt, but without a copy and without asking for a current
// message.
void fn_KillPkt(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    PacketArea* area = packet_area(areas);
    const bool killed =
        area && areas.end_file_after_current([area] { return area->drop_rest(); });
    call.set_int(killed ? 1 : 0);
}

// Undef covers both a selection that is no packet area and a packet area that gives no header
// strings.
void fn_GetPktHdr(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    PacketArea* area = packet_area(areas);
    std::optional<std::vector<std::string>> strings;
    if (area) strings = area->header_strings();
    if (strings) call.set_list(std::move(*strings));
    else call.set_undef();
}

void fn_SetPktHdr(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    // The header must come as a list argument; anything else leaves the packet untouched.
    if (call.arg_lists.empty() || !call.arg_lists[0]) return;
    std::vector<std::string> strings;
    for (const std::string& s : *call.arg_lists[0]) strings.push_back(s.substr(0, s.find('\0')));
    if (PacketArea* area = packet_area(areas)) area->set_header(strings, call.row->msg_name);
}

}  // namespace qordep::script
