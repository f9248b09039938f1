/*
 * Supplies the defaults of a new mail and turns the final arguments into its record and text.
 * new_mail_args marks both addresses as not given with a wildcard zone, and compose_new_mail
 * replaces an origin still marked that way.
 */
#include "compose/new_mail.h"

#include <ctime>

#include "base/datetime.h"
#include "base/names.h"
#include "message/compose.h"
#include "message/parse.h"

namespace qordep {

MsgArgs new_mail_args() {
    MsgArgs args;
    args.orig.zone = kAddrAny;
    args.dest.zone = kAddrAny;
    args.from = "qordep";
    args.to = "Sysop";
    args.subject = "Automatically created mail";
    args.attr.attr = ATTR_LOCAL;
    return args;
}

NewMail compose_new_mail(MsgArgs& args, const Addr& aka, bool echo_area) {
    if (args.orig.zone == kAddrAny) args.orig = aka;

    NewMail mail;
    mail.echo = echo_area || args.echo.has_value();
    // Has to precede build_msg_record, which takes the attributes from `args`.
    if (!mail.echo) args.attr.attr |= ATTR_PRIVATE;

    MsgRec base;
    base.time = std::time(nullptr);
    base.date = now_to_fts_date();
    MsgRec& rec = mail.rec;
    rec = build_msg_record(base, args);
    rec.flavour = attr_to_flavor(rec.attr, rec.flags);
    rec.route_to = rec.dest;
    // Filled in before the text is composed, since kludges and closing lines are made from this
    // record.
    if (rec.orig.domain.empty()) rec.orig.domain = aka.domain;
    mail.route = args.route;
    mail.pkthdr = args.pkthdr;

    mail.text = compose_text(make_kludges(rec, mail.echo), args, rec.orig);
    return mail;
}

}  // namespace qordep
