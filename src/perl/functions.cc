// The registration table: every script function, in the order in which it is
// registered in each interpreter. Rows are added here in that order as the
// script functions are built (Scan first, RecodeOut last).

#include <vector>

#include "perl/frame.h"

namespace qordep::script {

void fn_Scan(Call& call);
void fn_SelectFrom(Call& call);
void fn_SelectTo(Call& call);
void fn_Select(Call& call);
void fn_ReadMsg(Call& call);
void fn_Rewind(Call& call);
void fn_Log(Call& call);
void fn_GetEchoName(Call& call);
void fn_GetAreaList(Call& call);
void fn_SetGlobalVar(Call& call);
void fn_UnSetGlobalVar(Call& call);
void fn_GetGlobalVar(Call& call);
void fn_ReReadConfig(Call& call);
void fn_DefKeyWord(Call& call);
void fn_DefDataBlock(Call& call);
void fn_RecodeIn(Call& call);
void fn_RecodeOut(Call& call);

const std::vector<FuncRow>& function_table() {
    static const std::vector<FuncRow> table = {
        {"Scan", "Scan", 1, 2, "%s argument count(need 1 or 2, exist %d)\n", ResultKind::Int,
         fn_Scan},
        {"SelectFrom", "perl_SelectFrom()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Int, fn_SelectFrom},
        {"SelectTo", "perl_SelectTo()", 1, 1, "%s argument count (need 1, exist %d)",
         ResultKind::Int, fn_SelectTo},
        {"Select", "perl_Select()", 1, 1, "%s argument count (need 1, exist %d)", ResultKind::Int,
         fn_Select},
        {"ReadMsg", "perl_readMsg()", 0, 0, "%s argument count\n", ResultKind::Int, fn_ReadMsg},
        {"Rewind", "perl_Rewind()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_Rewind},
        {"Log", "perl_Log()", 2, 2, "\a%s argument count (need 2, exist %d)\n", ResultKind::Empty,
         fn_Log},
        {"GetEchoName", "perl_GetEchoName()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetEchoName},
        {"GetAreaList", "perl_GetAreaList()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetAreaList},
        {"SetGlobalVar", "SetGlobalVar()", 2, 2, "%s argument count (need 2, exist %d)\n",
         ResultKind::Undef, fn_SetGlobalVar},
        {"UnSetGlobalVar", "UnSetGlobalVar()", 1, 1, "%s argument count (need 1, exist %d\n",
         ResultKind::Undef, fn_UnSetGlobalVar},
        {"GetGlobalVar", "GetGlobalVar()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Str, fn_GetGlobalVar},
        {"ReReadConfig", "perl_ReReadConfig()", 0, 1, "%s argument count\n", ResultKind::Undef,
         fn_ReReadConfig},
        {"DefKeyWord", "perl_DefKeyWord()", 2, 2, "%s argument count (need 2, exist %d)\n",
         ResultKind::Undef, fn_DefKeyWord},
        {"DefDataBlock", "perl_DefDataBlock()", 3, 3, "%s argument count (need 3, exist %d)\n",
         ResultKind::Undef, fn_DefDataBlock},
        {"RecodeIn", "perl_RecodeIn", 0, 0, "%s argument count\n", ResultKind::Undef,
         fn_RecodeIn},
        {"RecodeOut", "perl_RecodeOut", 0, 0, "%s argument count\n", ResultKind::Undef,
         fn_RecodeOut},
    };
    return table;
}

}  // namespace qordep::script
