// CreateMail's new message: its default arguments, and its record and
// text once the script's arguments are applied.
#pragma once

#include <optional>
#include <string>

#include "base/address.h"
#include "message/message.h"
#include "message/message_args.h"

namespace qordep {

// The arguments a new mail starts from: from "qordep" to "Sysop", subject
// "Automatically created mail", local, both addresses still to be given.
MsgArgs new_mail_args();

struct NewMail {
    MsgRec rec;
    TextLines text;  // kludges, body, tear and Origin lines; no Via line yet
    bool echo = false;
    std::string route;                  // -u
    std::optional<std::string> pkthdr;  // -p
};

// The record and text of a new mail dated now from its arguments: the
// origin defaults to `aka` (and takes its domain), the route-to address is
// the destination, and a netmail (neither `echo_area` nor an -e argument)
// is private.
NewMail compose_new_mail(MsgArgs& args, const Addr& aka, bool echo_area);

}  // namespace qordep
