// SelectFrom, SelectTo and Select: the current message against a rule.

#include <string>

#include "script/frame.h"
#include "select/matchers.h"
#include "select/select.h"

namespace qordep::script {

void fn_SelectFrom(Call& call) {
    call.set_int(select(call.stripped_expanded(0), call.row->msg_name, kSideFrom));
}

void fn_SelectTo(Call& call) {
    call.set_int(select(call.stripped_expanded(0), call.row->msg_name, kSideTo));
}

void fn_Select(Call& call) {
    int rc = select(call.stripped_expanded(0), call.row->msg_name, kSideFrom);
    // The destination side only when the origin side does not hold, on a
    // fresh copy of the argument.
    if (rc == 0) rc = select(call.stripped_expanded(0), call.row->msg_name, kSideTo);
    call.set_int(rc);
}

}  // namespace qordep::script
