// The registration table: every script function, in the order in which it is
// registered in each interpreter. Rows are added here in that order as the
// script functions are built (Scan first, RecodeOut last).

#include <vector>

#include "perl/frame.h"

namespace qordep::script {

// Lists the functions that scripts can call as one table of rows, each tying a script-visible name
// to its C++ handler, its argument limits, the text for a wrong argument count and the kind of
// result. The handlers share one signature, taking a Call and returning nothing, so a single
// pointer type serves every row. Code that registers or dispatches script functions can therefore
// work from the table without naming a handler itself.
void fn_Scan(Call& call);
// These declarations must agree with the definitions in namespace and parameter type: a different
// parameter would name another overload, and the mismatch would show up only when linking.
void fn_ReadMsg(Call& call);
void fn_Rewind(Call& call);
void fn_SetAttribute(Call& call);
void fn_Move(Call& call);
void fn_Kill(Call& call);
void fn_CopyArea(Call& call);
void fn_Bounce(Call& call);
void fn_CreateMail(Call& call);
void fn_ChangeMail(Call& call);
void fn_ChangeFrom(Call& call);
void fn_ChangeTo(Call& call);
void fn_DeleteLine(Call& call);
void fn_AddLine(Call& call);
void fn_AddHeader(Call& call);
void fn_AddIntl(Call& call);
void fn_SetMessageTime(Call& call);
void fn_CheckPath(Call& call);
void fn_KillKludge(Call& call);
void fn_SubstText(Call& call);
void fn_Log(Call& call);
void fn_GetEchoName(Call& call);
void fn_GetAreaList(Call& call);
void fn_ZapText(Call& call);
void fn_InvalideTearOrig(Call& call);

// Adding a script function takes two steps here: declare its handler above and put a row at its
// place in the registration order.
const std::vector<FuncRow>& function_table() {
    // Built on the first call and kept until the program ends. The two numbers in a row are the
    // fewest and the most arguments, with -1 for no upper limit: Scan has 1 and 2, Move has 1 and
    // -1. The message is a printf format whose %s comes before any %d, so its arguments must be
    // passed as a string and then an int; a new row has to keep that order and those types.
    static const std::vector<FuncRow> table = {
        {"Scan", "Scan", 1, 2, "%s argument count(need 1 or 2, exist %d)\n", ResultKind::Int,
         fn_Scan},
        {"ReadMsg", "perl_readMsg()", 0, 0, "%s argument count\n", ResultKind::Int, fn_ReadMsg},
        {"Rewind", "perl_Rewind()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_Rewind},
        {"SetAttribute", "perl_SetAttribute()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Undef, fn_SetAttribute},
        {"Move", "perl_Move()", 1, -1, "%s argument count (need 1 or more, exist %d)\n",
         ResultKind::Str, fn_Move},
        {"Kill", "perl_Kill", 0, 0, "%s argument count\n", ResultKind::Undef, fn_Kill},
        {"CopyArea", "perl_CopyArea()", 1, -1, "%s argument count (need 1 or more, exist %d\n",
         ResultKind::Str, fn_CopyArea},
        {"Bounce", "perl_Bounce()", 0, -1, "%s argument count\n", ResultKind::Undef, fn_Bounce},
        {"CreateMail", "perl_CreateMail()", 2, -1,
         "%s argument count (need 2 or more, exist %d)\n", ResultKind::Str, fn_CreateMail},
        {"ChangeMail", "perl_ChangeMail()", 1, -1,
         "%s argument count (need 1 or more, exist %d)\n", ResultKind::Undef, fn_ChangeMail},
        {"ChangeFrom", "perl_ChangeFrom()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Undef, fn_ChangeFrom},
        {"ChangeTo", "perl_ChangeTo", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Undef, fn_ChangeTo},
        {"DeleteLine", "perl_DeleteLine()", 1, 1, "%s argument count (need 1, exist %d\n",
         ResultKind::Int, fn_DeleteLine},
        {"AddLine", "AddLine", 1, -1, "%s argument count (need 1 or 2, exist %d\n",
         ResultKind::Undef, fn_AddLine},
        {"AddHeader", "perl_AddHeader()", 1, 2, "%s argument count (need 1 or 2, exist %d)\n",
         ResultKind::Undef, fn_AddHeader},
        {"AddIntl", "perl_AddIntl()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_AddIntl},
        {"SetMessageTime", "perl_SetMessageTime()", 0, 1, "%s argument count\n",
         ResultKind::Undef, fn_SetMessageTime},
        {"CheckPath", "perl_CheckPath()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Int, fn_CheckPath},
        {"KillKludge", "perl_KillKludge()", 0, 1, "%s argument count\n", ResultKind::Undef,
         fn_KillKludge},
        {"SubstText", "perl_SubstText", 1, -1, "%s argument count (need 1 or 2, exist %d)\n",
         ResultKind::Int, fn_SubstText},
        {"Log", "perl_Log()", 2, 2, "\a%s argument count (need 2, exist %d)\n", ResultKind::Empty,
         fn_Log},
        {"GetEchoName", "perl_GetEchoName()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetEchoName},
        {"GetAreaList", "perl_GetAreaList()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetAreaList},
        {"ZapText", "perl_ZapText()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_ZapText},
        {"InvalideTearOrig", "perl_InvalideTearOrig", 0, 0, "%s argument count\n",
         ResultKind::Undef, fn_InvalideTearOrig},
    };
    // The reference stays valid after the return because the table is static, and being const it
    // cannot be reordered or extended by callers.
    return table;
}

}  // namespace qordep::script
