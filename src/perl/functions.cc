// The registration table: every script function, in the order in which it is
// registered in each interpreter. Rows are added here in that order as the
// script functions are built (Scan first, RecodeOut last).

#include <vector>

#include "perl/frame.h"

namespace qordep::script {

void fn_Log(Call& call);

const std::vector<FuncRow>& function_table() {
    static const std::vector<FuncRow> table = {
        {"Log", "perl_Log()", 2, 2, "\a%s argument count (need 2, exist %d)\n", ResultKind::Empty,
         fn_Log},
    };
    return table;
}

}  // namespace qordep::script
