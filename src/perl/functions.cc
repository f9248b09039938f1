// The registration table: every script function, in the order in which it is
// registered in each interpreter. Rows are added here in that order as the
// script functions are built (Scan first, RecodeOut last).

#include <vector>

#include "perl/frame.h"

namespace qordep::script {

void fn_Scan(Call& call);
void fn_ReadMsg(Call& call);
void fn_Rewind(Call& call);
void fn_Log(Call& call);
void fn_GetEchoName(Call& call);
void fn_GetAreaList(Call& call);

const std::vector<FuncRow>& function_table() {
    static const std::vector<FuncRow> table = {
        {"Scan", "Scan", 1, 2, "%s argument count(need 1 or 2, exist %d)\n", ResultKind::Int,
         fn_Scan},
        {"ReadMsg", "perl_readMsg()", 0, 0, "%s argument count\n", ResultKind::Int, fn_ReadMsg},
        {"Rewind", "perl_Rewind()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_Rewind},
        {"Log", "perl_Log()", 2, 2, "\a%s argument count (need 2, exist %d)\n", ResultKind::Empty,
         fn_Log},
        {"GetEchoName", "perl_GetEchoName()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetEchoName},
        {"GetAreaList", "perl_GetAreaList()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetAreaList},
    };
    return table;
}

}  // namespace qordep::script
