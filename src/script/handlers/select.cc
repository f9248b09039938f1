// SelectFrom, SelectTo and Select: the current message against a rule.

#include <string>

#include "message/message.h"
#include "script/frame.h"
#include "select/matchers.h"
#include "select/select.h"

namespace qordep::script {

namespace {

TestedMessage current_message() { return {cur_msg(), ms().text, has_current_message()}; }

}  // namespace

void fn_SelectFrom(Call& call) {
    call.set_int(select(call.session().config(), call.stripped_expanded(0), call.row->msg_name,
                        kSideFrom, current_message()));
}

void fn_SelectTo(Call& call) {
    call.set_int(select(call.session().config(), call.stripped_expanded(0), call.row->msg_name,
                        kSideTo, current_message()));
}

void fn_Select(Call& call) {
    int rc = select(call.session().config(), call.stripped_expanded(0), call.row->msg_name,
                    kSideFrom, current_message());
    // The destination side only when the origin side does not hold, on a
    // fresh copy of the argument.
    if (rc == 0)
        rc = select(call.session().config(), call.stripped_expanded(0), call.row->msg_name, kSideTo,
                    current_message());
    call.set_int(rc);
}

}  // namespace qordep::script
