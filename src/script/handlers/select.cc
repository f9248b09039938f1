// SelectFrom, SelectTo and Select: the current message against a rule.

#include <string>

#include "base/end_run.h"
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

int select_or_end_run(const Call& call, int side) {
    return value_or_end_run(select(call.session().config(), call.stripped_expanded(0),
                                   call.row->msg_name, side, current_message(call)));
}

}  // namespace

void fn_SelectFrom(Call& call) {
    call.set_int(select_or_end_run(call, kSideFrom));
}

void fn_SelectTo(Call& call) {
    call.set_int(select_or_end_run(call, kSideTo));
}

void fn_Select(Call& call) {
    int rc = select_or_end_run(call, kSideFrom);
    // The destination side only when the origin side does not hold, on a
    // fresh copy of the argument.
    if (rc == 0) rc = select_or_end_run(call, kSideTo);
    call.set_int(rc);
}

}  // namespace qordep::script
