// The registration table: every script function, in the order in which it is
// registered in each interpreter. Rows are added here in that order as the
// script functions are built (Scan first, RecodeOut last).

#include <vector>

#include "script/frame.h"

namespace qordep::script {

// These declarations only give the table below addresses to store. Each handler must be defined in
// this namespace with exactly this signature, or the program does not link. A new script function
// needs both a declaration here and a row in the table. The row for Scan takes one or two
// arguments, so its handler can count on args[0] but has to check count() before it reads args[1].
void fn_Scan(Call& call);
// The four outbound functions from here on share one shape: exactly one argument and an Undef
// result.
void fn_DoBinkOutbound(Call& call);
void fn_DoBrakeOutbound(Call& call);
void fn_DoAmiga4DOutbound(Call& call);
void fn_DoOutbound(Call& call);
// The "\a" that starts the count message of this row and some others sends a bell character to
// standard error, where dispatch() prints it.
void fn_SetRouting(Call& call);
void fn_SetFlavor(Call& call);
// From here to Select, each function takes one argument and has an Int result.
void fn_CreateFile(Call& call);
void fn_KillFile(Call& call);
void fn_SelectFrom(Call& call);
void fn_SelectTo(Call& call);
void fn_Select(Call& call);
// A maximum of 0 is a real limit, as only a negative one lifts it: ReadMsg called with one
// argument is refused. Its message has no %d; dispatch() passes the count all the same, and printf
// ignores surplus arguments.
void fn_ReadMsg(Call& call);
void fn_Rewind(Call& call);
// GetText, GetKludges, GetVias and GetHdr are List rows. A handler that passes an empty vector to
// set_list() gives the script a single undef, not an empty list.
void fn_GetText(Call& call);
void fn_GetKludges(Call& call);
void fn_GetVias(Call& call);
void fn_GetHdr(Call& call);
// Str rows without arguments, up to GetAttribute. Call::kind starts as Undef, so a handler that
// returns before it sets a result leaves undef, whatever kind its row names.
void fn_GetTo(Call& call);
void fn_GetFrom(Call& call);
void fn_GetSubject(Call& call);
void fn_GetTime(Call& call);
void fn_GetRouting(Call& call);
void fn_GetAttribute(Call& call);
void fn_SetAttribute(Call& call);
// The maximum of -1 switches the upper check off: Move with no argument is refused, with one or
// with twelve it reaches the handler, which has to deal with the surplus itself.
void fn_Move(Call& call);
void fn_Kill(Call& call);
void fn_CopyArea(Call& call);
// With a minimum of 0 and no maximum, no count can fail, so the count message of this row is not
// printed.
void fn_Bounce(Call& call);
// At least two arguments, with no upper limit; the handler can read args[0] and args[1] unchecked.
void fn_CreateMail(Call& call);
void fn_ChangeMail(Call& call);
void fn_ChangeFrom(Call& call);
void fn_ChangeTo(Call& call);
void fn_DeleteLine(Call& call);
void fn_AddLine(Call& call);
void fn_AddHeader(Call& call);
void fn_AddIntl(Call& call);
// The argument is optional. stripped(0) gives an empty string both for a missing argument and for
// a blank one, so only count() tells the two apart.
void fn_SetMessageTime(Call& call);
void fn_CheckPath(Call& call);
void fn_KillKludge(Call& call);
void fn_SubstText(Call& call);
void fn_Unpack(Call& call);
// Two to four arguments: a call with one or five is refused, and the third and fourth must be
// checked with count() before use.
void fn_PackPKT(Call& call);
// The one row whose result kind is Empty, which is kept apart from Undef.
void fn_Log(Call& call);
void fn_WriteString(Call& call);
void fn_GetUplink(Call& call);
// Call::ival has 64 bits, so an Int result above 2147483647 keeps its value and sign there.
void fn_GetCRC(Call& call);
void fn_isBusy(Call& call);
void fn_IgnoreBsy(Call& call);
void fn_RouteTo(Call& call);
void fn_ActiveNodelist(Call& call);
void fn_ExpandMacro(Call& call);
// No count can fail here either, which is why the empty count message does no harm. Giving this
// row a limit means giving it a real message too, or the run would end without a word about the
// reason.
void fn_Renumber(Call& call);
// Both arguments must be given, but an undef counts as given and arrives as an empty string.
void fn_rxSearch(Call& call);
void fn_GetEchoName(Call& call);
void fn_GetAreaList(Call& call);
// A signal that comes in while a handler is at work is only recorded; dispatch() acts on it when
// the handler returns. A long-running handler therefore delays the abort.
void fn_NdlReBuild(Call& call);
void fn_SetFboxPath(Call& call);
// Setting takes a name and a value, two arguments; unsetting and getting take one each. Of the
// three, only GetGlobalVar has a Str result.
void fn_SetGlobalVar(Call& call);
void fn_UnSetGlobalVar(Call& call);
void fn_GetGlobalVar(Call& call);
// Two arguments are required and a third is optional, so args[2] exists only when count() is 3.
void fn_GetNodelistRecord(Call& call);
void fn_ReReadConfig(Call& call);
void fn_GetNodelistBlock(Call& call);
void fn_GetMsg(Call& call);
void fn_GetRawMsg(Call& call);
void fn_ZapText(Call& call);
// The four packet functions from here to KillPkt have Int results; copying and moving take one
// argument, reading and killing none.
void fn_ReadPkt(Call& call);
void fn_CopyPkt(Call& call);
void fn_MovePkt(Call& call);
void fn_KillPkt(Call& call);
void fn_GetPktHdr(Call& call);
// One argument exactly. A script array passed flat counts element by element, so five elements are
// refused, while a reference to the same array counts as one and its elements arrive in arg_lists.
void fn_SetPktHdr(Call& call);
void fn_DefKeyWord(Call& call);
// All three arguments are required, so the handler can read args[0] to args[2] without a check.
void fn_DefDataBlock(Call& call);
void fn_InvalideTearOrig(Call& call);
void fn_RecodeIn(Call& call);
// The last row of the table; the declarations keep the same order as the rows, which makes a
// missing one easy to spot.
void fn_RecodeOut(Call& call);

// Built on the first call and shared by all later ones, so a pointer to a row, such as Call::row,
// stays valid as long as the program runs.
const std::vector<FuncRow>& function_table() {
    // The values fill FuncRow by position: script name, message name, minimum, maximum, count
    // message, result kind, handler. Swapped limits would still compile. The count message reaches
    // fprintf() as a run-time format, so it must use %s first and at most one %d after it. The
    // message name also starts the log line of need_message().
    static const std::vector<FuncRow> table = {
        {"Scan", "Scan", 1, 2, "%s argument count(need 1 or 2, exist %d)\n", ResultKind::Int,
         fn_Scan},
        {"DoBinkOutbound", "perl_DoBinkOutbound()", 1, 1,
         "%s argument count(need 1, exist %d)\n", ResultKind::Undef, fn_DoBinkOutbound},
        {"DoBrakeOutbound", "perl_DoBrakeOutbound", 1, 1, "%s argument count (need 1, exist %d)",
         ResultKind::Undef, fn_DoBrakeOutbound},
        {"DoAmiga4DOutbound", "perl_DoAmiga4DOutbound", 1, 1,
         "%s argument count (need 1, exist %d)", ResultKind::Undef, fn_DoAmiga4DOutbound},
        {"DoOutbound", "perl_DoOutbound()", 1, 1, "%s argument count(need 1, exist %d)\n",
         ResultKind::Undef, fn_DoOutbound},
        {"SetRouting", "perl_SetRouting()", 1, 1, "\a%s argument count (need 1, exist %d)",
         ResultKind::Undef, fn_SetRouting},
        {"SetFlavor", "perl_SetFlavor", 1, 1, "\a%s argument count (need 1, exist %d)\n",
         ResultKind::Undef, fn_SetFlavor},
        {"CreateFile", "perl_Createfile()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Int, fn_CreateFile},
        {"KillFile", "perl_KillFile", 1, 1, "%s argument count (need 1, exist %d)", ResultKind::Int,
         fn_KillFile},
        {"SelectFrom", "perl_SelectFrom()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Int, fn_SelectFrom},
        {"SelectTo", "perl_SelectTo()", 1, 1, "%s argument count (need 1, exist %d)",
         ResultKind::Int, fn_SelectTo},
        {"Select", "perl_Select()", 1, 1, "%s argument count (need 1, exist %d)", ResultKind::Int,
         fn_Select},
        {"ReadMsg", "perl_readMsg()", 0, 0, "%s argument count\n", ResultKind::Int, fn_ReadMsg},
        {"Rewind", "perl_Rewind()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_Rewind},
        {"GetText", "perl_GetText()", 0, 0, "%s argument count\n", ResultKind::List, fn_GetText},
        {"GetKludges", "perl_GetKludges()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetKludges},
        {"GetVias", "perl_GetVias()", 0, 0, "%s argument count\n", ResultKind::List, fn_GetVias},
        {"GetHdr", "perl_GetHdr()", 0, 0, "%s argument count\n", ResultKind::List, fn_GetHdr},
        {"GetTo", "perl_GetTo()", 0, 0, "%s argument count\n", ResultKind::Str, fn_GetTo},
        {"GetFrom", "perl_GetFrom()", 0, 0, "\a%s argument count\n", ResultKind::Str, fn_GetFrom},
        {"GetSubject", "perl_GetSubject()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetSubject},
        {"GetTime", "perl_GetTime()", 0, 0, "%s argument count", ResultKind::Str, fn_GetTime},
        {"GetRouting", "perl_GetRouting()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetRouting},
        {"GetAttribute", "perl_GetAttribute()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetAttribute},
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
        {"Unpack", "perl_Unpack", 1, -1, "%s argument count (need 1 or 2, exist %d)\n",
         ResultKind::Undef, fn_Unpack},
        {"PackPKT", "perl_PackPkt()", 2, 4, "%s argument count (need 2 ... 4, exist %d)\n",
         ResultKind::Undef, fn_PackPKT},
        {"Log", "perl_Log()", 2, 2, "\a%s argument count (need 2, exist %d)\n", ResultKind::Empty,
         fn_Log},
        {"WriteString", "perl_WriteString()", 1, 2, "\a%s argument count(need 1 or 2, exist %d)\n",
         ResultKind::Undef, fn_WriteString},
        {"GetUplink", "perl_GetUplink", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Str, fn_GetUplink},
        {"GetCRC", "perl_GetCRC()", 0, 0, "%s argument count\n", ResultKind::Int, fn_GetCRC},
        {"isBusy", "perl_isBusy()", 2, 2, "\a%s argument count (need 2, exist %d)\n",
         ResultKind::Int, fn_isBusy},
        {"IgnoreBsy", "perl_IgnoreBsy()", 1, 1, "\a%s argument count (need 1, exist %d)\n",
         ResultKind::Undef, fn_IgnoreBsy},
        {"RouteTo", "perl_RouteTo()", 1, 1, "\a%s argument count (need 1, exist %d)\n",
         ResultKind::Undef, fn_RouteTo},
        {"ActiveNodelist", "perl_ActiveNodelist()", 1, 1,
         "%s argument count (need 1, exist %d)\n", ResultKind::Undef, fn_ActiveNodelist},
        {"ExpandMacro", "perl_ExpandMacro()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Str, fn_ExpandMacro},
        {"Renumber", "perl_Renumber()", 0, -1, "", ResultKind::Undef, fn_Renumber},
        {"rxSearch", "perl_rxSearch()", 2, 2, "%s argument count (need 2, exist %d)\n",
         ResultKind::Int, fn_rxSearch},
        {"GetEchoName", "perl_GetEchoName()", 0, 0, "%s argument count\n", ResultKind::Str,
         fn_GetEchoName},
        {"GetAreaList", "perl_GetAreaList()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetAreaList},
        {"NdlReBuild", "perl_NdlReBuild()", 0, 1, "%s argument count\n", ResultKind::Undef,
         fn_NdlReBuild},
        {"SetFboxPath", "perl_SetFboxPath()", 0, 1, "%s argument count\n", ResultKind::Undef,
         fn_SetFboxPath},
        {"SetGlobalVar", "SetGlobalVar()", 2, 2, "%s argument count (need 2, exist %d)\n",
         ResultKind::Undef, fn_SetGlobalVar},
        {"UnSetGlobalVar", "UnSetGlobalVar()", 1, 1, "%s argument count (need 1, exist %d\n",
         ResultKind::Undef, fn_UnSetGlobalVar},
        {"GetGlobalVar", "GetGlobalVar()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Str, fn_GetGlobalVar},
        {"GetNodelistRecord", "perl_GetNodelistRecord()", 2, 3, "%s argument count\n",
         ResultKind::List, fn_GetNodelistRecord},
        {"ReReadConfig", "perl_ReReadConfig()", 0, 1, "%s argument count\n", ResultKind::Undef,
         fn_ReReadConfig},
        {"GetNodelistBlock", "perl_GetNedelistBlock()", 0, 1, "%s argument count\n",
         ResultKind::List, fn_GetNodelistBlock},
        {"GetMsg", "perl_GetMsg()", 0, 0, "%s argument count\n", ResultKind::List, fn_GetMsg},
        {"GetRawMsg", "perl_GetRawMsg()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetRawMsg},
        {"ZapText", "perl_ZapText()", 0, 0, "%s argument count\n", ResultKind::Undef, fn_ZapText},
        {"ReadPkt", "perl_ReadPkt()", 0, 0, "%s argument count\n", ResultKind::Int, fn_ReadPkt},
        {"CopyPkt", "perl_CopyPkt()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Int, fn_CopyPkt},
        {"MovePkt", "perl_MovePkt()", 1, 1, "%s argument count (need 1, exist %d)\n",
         ResultKind::Int, fn_MovePkt},
        {"KillPkt", "perl_KillPkt()", 0, 0, "%s argument count\n", ResultKind::Int, fn_KillPkt},
        {"GetPktHdr", "perl_GetPktHdr()", 0, 0, "%s argument count\n", ResultKind::List,
         fn_GetPktHdr},
        {"SetPktHdr", "perl_SetPktHdr()", 1, 1, "%s argument count (need 1, exist %d\n",
         ResultKind::Undef, fn_SetPktHdr},
        {"DefKeyWord", "perl_DefKeyWord()", 2, 2, "%s argument count (need 2, exist %d)\n",
         ResultKind::Undef, fn_DefKeyWord},
        {"DefDataBlock", "perl_DefDataBlock()", 3, 3, "%s argument count (need 3, exist %d)\n",
         ResultKind::Undef, fn_DefDataBlock},
        {"InvalideTearOrig", "perl_InvalideTearOrig", 0, 0, "%s argument count\n",
         ResultKind::Undef, fn_InvalideTearOrig},
        {"RecodeIn", "perl_RecodeIn", 0, 0, "%s argument count\n", ResultKind::Undef,
         fn_RecodeIn},
        {"RecodeOut", "perl_RecodeOut", 0, 0, "%s argument count\n", ResultKind::Undef,
         fn_RecodeOut},
    };
    return table;
}

}  // namespace qordep::script
