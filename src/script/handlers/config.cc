// Configuration changes, global variables and recoding from scripts.

#include <string>
#include <vector>

#include "area/timestamps.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "session/cleanup.h"
#include "session/script_globals.h"
#include "session/session.h"
#include "base/log.h"
#include "base/recode.h"
#include "base/text.h"
#include "message/message.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

// A value as a C string sees it: it ends at its first NUL.
std::string c_string(const std::string& s) { return s.substr(0, s.find('\0')); }

void recode_message(Call& call, bool in) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call)) return;
    RecodeState& r = cfg.recode;
    const auto& name = in ? r.intab_name : r.outtab_name;
    const auto& table = in ? r.intab : r.outtab;
    if (!name || !table) return;
    auto recode = in ? recode_in : recode_out;
    MsgRec& m = areas.msg();
    recode(r, m.from);
    recode(r, m.to);
    recode(r, m.subject);
    for (std::string& line : areas.state().text)
        if (!is_kludge_line(line)) recode(r, line);
}

}  // namespace

void fn_DefKeyWord(Call& call) {
    Config& cfg = call.session().config();
    const char* me = call.row->msg_name;
    std::string keyword = call.stripped(0);
    std::string value = call.stripped(1);
    int index = keyword_index(keyword);
    if (area_keyword_row(cfg, keyword) < 0 &&
        (index < 0 || index == KW_DATA || index == KW_END || index == KW_TIMEZONE))
        fatal(strprintf("%s unknown keyword: `%s'\n", me, keyword.c_str()));
    // The reader refuses a keyword without a value; a script may not slip one
    // past it (an empty LOGFILE would send the log to the home directory).
    if (value.empty()) fatal(strprintf("%s syntax: `%s'\n", me, keyword.c_str()));
    // Another log file: the one in use gets the run-time line first.
    if (index == KW_LOGFILE && !log_state().logfile_name.empty())
        log_runtime(call.session().counters());
    // An area keyword defines one area at most; only that one is new to the
    // time-stamp list.
    const std::size_t known = cfg.areas.msg_tags.size();
    if (!def_keyword(cfg, keyword, value, me))
        fatal(strprintf("%s unknown keyword: `%s'\n", me, keyword.c_str()));
    call.session().timestamps().add_tags(cfg.areas.msg_tags, known);
    call.set_undef();
}

void fn_DefDataBlock(Call& call) {
    Config& cfg = call.session().config();
    const char* me = call.row->msg_name;
    const std::string type = c_string(call.args[0]);
    // Block names live in fields of 19 characters.
    std::string tag = cut(c_string(call.args[1]), 19);
    if (call.arg_lists.size() < 3 || !call.arg_lists[2])
        fatal(strprintf("%s syntax: `%s'\n", me, tag.c_str()));
    int id = find_datablock_type(type);
    if (id < 0 || !data_types()[std::size_t(id)].handler)
        fatal(strprintf("%s unknown data type: `%s'\n", me, type.c_str()));
    if (!tag_is_free(cfg, tag)) {
        reset_tag(cfg, tag);
        write_log(4, "%s tag %s has already been defined, reset\n", me, tag.c_str());
    }
    DataHandler handler = data_types()[std::size_t(id)].handler;
    for (const std::string& element : *call.arg_lists[2]) {
        std::string line = c_string(element);
        // The reader never hands an empty line to a handler.
        if (line.empty()) continue;
        handler(cfg, tag, line, me);
    }
    call.set_undef();
}

void fn_ReReadConfig(Call& call) {
    std::string name = call.count() > 0 ? c_string(call.args[0]) : std::string("qordep.cfg");
    Session& session = call.session();
    clean_up(session);
    session.replace_config(load_config(session.macros(), session.home(), name,
                                       session.config().areas.rows(),
                                       session.config().settings.sharing));
    session.timestamps().add_tags(session.config().areas.msg_tags);
    call.set_undef();
}

void fn_SetGlobalVar(Call& call) {
    std::string name = c_string(call.args[0]);
    std::string value = c_string(call.args[1]);
    std::vector<GlobalVar>& vars = call.session().globals().vars();
    for (GlobalVar& v : vars) {
        if (v.name && iequals(*v.name, name)) {
            v.value = value;
            call.set_undef();
            return;
        }
    }
    // Newest first: the list runs from the latest variable to the oldest.
    vars.insert(vars.begin(), GlobalVar{name, value});
    call.set_undef();
}

void fn_UnSetGlobalVar(Call& call) {
    std::string name = c_string(call.args[0]);
    for (GlobalVar& v : call.session().globals().vars()) {
        if (v.name && iequals(*v.name, name)) {
            v.name.reset();
            v.value.reset();
        }
    }
    call.set_undef();
}

void fn_GetGlobalVar(Call& call) {
    const GlobalVar* v = call.session().globals().find(c_string(call.args[0]));
    if (v && v->value) call.set_str(*v->value);
    else if (v) call.set_str(std::string());
    else call.set_undef();
}

void fn_RecodeIn(Call& call) {
    recode_message(call, true);
    call.set_undef();
}

void fn_RecodeOut(Call& call) {
    recode_message(call, false);
    call.set_undef();
}

}  // namespace qordep::script
