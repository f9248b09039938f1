// ReadPkt, CopyPkt, MovePkt, KillPkt, GetPktHdr, SetPktHdr and SetFboxPath:
// scripts working on whole packets of the selected packet area.

#include <optional>
#include <string>
#include <vector>

#include "kinds/packet/packet_area.h"
#include "script/frame.h"

namespace qordep::script {

void fn_SetFboxPath(Call& call) {
    if (call.count() == 1) set_fbox_path(call.args[0].substr(0, call.args[0].find('\0')));
    else set_fbox_path(std::nullopt);
    call.set_undef();
}

void fn_ReadPkt(Call& call) { call.set_int(read_next_pkt()); }

void fn_CopyPkt(Call& call) { call.set_int(copy_pkt(call.stripped_expanded(0))); }

void fn_MovePkt(Call& call) { call.set_int(move_pkt(call.stripped_expanded(0))); }

void fn_KillPkt(Call& call) { call.set_int(kill_pkt()); }

void fn_GetPktHdr(Call& call) {
    std::optional<std::vector<std::string>> strings = get_pkt_hdr();
    if (strings) call.set_list(std::move(*strings));
    else call.set_undef();
}

void fn_SetPktHdr(Call& call) {
    call.set_undef();
    if (call.arg_lists.empty() || !call.arg_lists[0]) return;
    std::vector<std::string> strings;
    for (const std::string& s : *call.arg_lists[0]) strings.push_back(s.substr(0, s.find('\0')));
    set_pkt_hdr(strings, call.row->msg_name);
}

}  // namespace qordep::script
