// SelectFrom, SelectTo and Select: the current message against a rule.

#include <string>

#include "message/message.h"
#include "script/frame.h"
#include "select/matchers.h"
#include "select/select.h"

namespace qordep::script {

namespace {

TestedMessage current_message(const Call& call) {
    AreaDispatcher& areas = call.session().areas();
    return {areas.msg(), areas.state().text, areas.has_current_message(), call.session().macros()};
}

}  // namespace

void fn_SelectFrom(Call& call) {
    call.set_int(select(call.session().config(), call.stripped_expanded(0), call.row->msg_name,
                        kSideFrom, current_message(call)));
}

void fn_SelectTo(Call& call) {
    call.set_int(select(call.session().config(), call.stripped_expanded(0), call.row->msg_name,
                        kSideTo, current_message(call)));
}

void fn_Select(Call& call) {
    int rc = select(call.session().config(), call.stripped_expanded(0), call.row->msg_name,
                    kSideFrom, current_message(call));
    // The destination side only when the origin side does not hold, on a
    // fresh copy of the argument.
    if (rc == 0)
        rc = select(call.session().config(), call.stripped_expanded(0), call.row->msg_name, kSideTo,
                    current_message(call));
    call.set_int(rc);
}

}  // namespace qordep::script
