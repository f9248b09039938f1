// PackPKT and Unpack: the two halves of the arcmail road, packing waiting
// packets into bundles for their nodes and extracting received bundles.

#include <optional>
#include <string>

#include "base/end_run.h"
#include "kinds/packet/packet_area.h"
#include "script/frame.h"
#include "transport/arcmail_pack.h"
#include "transport/unpack.h"

namespace qordep::script {

void fn_PackPKT(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    // The arguments are used as passed: neither trimmed nor expanded.
    PackRequest req = value_or_end_run(pack_request_from_args(cfg, call.args, call.row->msg_name));
    if (PacketKind* packets = packet_kind(areas)) {
        req.fbox_path = packets->fbox_path();
        // The packets written so far may go into bundles now: later mail
        // starts new ones.
        packets->forget_written_packets();
    }
    ok_or_end_run(pack_pkt(cfg, req, call.row->msg_name, call.session().bundles(),
                           call.session().ledger()));
    call.set_undef();
}

void fn_Unpack(Call& call) {
    Config& cfg = call.session().config();
    std::optional<std::string> work;
    if (call.count() == 2) work = call.stripped_expanded(1);
    ok_or_end_run(unpack(cfg, call.stripped_expanded(0), work, call.row->msg_name, call.session().ledger()));
    call.set_undef();
}

}  // namespace qordep::script
