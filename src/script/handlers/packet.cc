// ReadPkt, CopyPkt, MovePkt, KillPkt, GetPktHdr, SetPktHdr and SetFboxPath:
// scripts working on whole packets of the selected packet area.

#include <optional>
#include <string>
#include <vector>

#include "area/area_ops.h"
#include "kinds/packet/packet_area.h"
#include "message/message.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

// The selected area when it is a packet area, else null.
PacketArea* packet_area() { return dynamic_cast<PacketArea*>(selected_area()); }

}  // namespace

void fn_SetFboxPath(Call& call) {
    std::optional<std::string> path;
    if (call.count() == 1) path = call.args[0].substr(0, call.args[0].find('\0'));
    if (PacketKind* packets = packet_kind()) packets->set_fbox_path(std::move(path));
    call.set_undef();
}

void fn_ReadPkt(Call& call) {
    PacketArea* area = packet_area();
    call.set_int(area ? area->read_next_packet(ms(), cur_area(), call.session().counters()) : 0);
}

void fn_CopyPkt(Call& call) {
    const std::string tag = call.stripped_expanded(0);
    PacketArea* area = packet_area();
    call.set_int(area ? area->copy_packet(tag, cur_area()) : 0);
}

void fn_MovePkt(Call& call) {
    const std::string tag = call.stripped_expanded(0);
    PacketArea* area = packet_area();
    call.set_int(area ? area->move_packet(tag, ms(), cur_area()) : 0);
}

void fn_KillPkt(Call& call) {
    PacketArea* area = packet_area();
    call.set_int(area ? area->kill_packet(ms(), cur_area()) : 0);
}

void fn_GetPktHdr(Call& call) {
    PacketArea* area = packet_area();
    std::optional<std::vector<std::string>> strings;
    if (area) strings = area->header_strings(cur_area());
    if (strings) call.set_list(std::move(*strings));
    else call.set_undef();
}

void fn_SetPktHdr(Call& call) {
    call.set_undef();
    if (call.arg_lists.empty() || !call.arg_lists[0]) return;
    std::vector<std::string> strings;
    for (const std::string& s : *call.arg_lists[0]) strings.push_back(s.substr(0, s.find('\0')));
    if (PacketArea* area = packet_area()) area->set_header(strings, call.row->msg_name, cur_area());
}

}  // namespace qordep::script
