// Readdressing: ChangeFrom and ChangeTo, and the text rewriters that bring
// the address kludges and the Origin line in line with a changed record.
#pragma once

#include <string>

#include "base/address.h"
#include "area/area_dispatcher.h"
#include "message/message.h"

namespace qordep {
struct Config;
}  // namespace qordep

namespace qordep::script {

// Applies a readdress rule ("[!~@]ADDRESS pattern",
// "[!~@]READDRESSLIST pattern replacement", or an ADDRESS or READDRESSLIST
// block name) to `addr`; every error is fatal with `msg_name` in front.
void change_addr(const Config& cfg, const std::string& spec, Addr& addr, const char* msg_name);

// Remakes the INTL, FMPT and TOPT lines, our own last Via line and the
// Origin line's address for the record's addresses.
void rewrite_netmail_kludges(const Config& cfg, AreaDispatcher& areas, MsgRec& rec,
                             TextLines& text);

}  // namespace qordep::script
