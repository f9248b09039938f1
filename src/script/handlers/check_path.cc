// CheckPath: completing the file names of a file-attach subject with the
// directories that hold them, and continuing a subject that grows too long
// in extra file-attach messages.

#include <string>
#include <vector>

#include "config/aka.h"
#include "config/config.h"
#include "base/end_run.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "area/area_dispatcher.h"
#include "message/message.h"
#include "script/frame.h"
#include "compose/check_path.h"

namespace qordep::script {

namespace {

// The extra mails go to the selected area, from its AKA.
void add_extra_mails_here(const Config& cfg, AreaDispatcher& areas, const MsgRec& rec,
                          const std::vector<std::string>& subjects, RunCounters& counters) {
    const CurMsgState& cur = areas.cur();
    // The area may have no system of its own; match_aka then gets an empty name and picks the AKA
    // from the destination alone.
    const std::string* system = find_area_system(cfg, cur.area_tag);
    Addr aka;
    match_aka(cfg, system ? *system : std::string(), rec.dest, aka);
    // kind and tag are copies, so the callback below keeps writing to the area selected at the
    // start, whatever add_msg does to the state behind cur.
    const int kind = cur.area_type;
    const std::string tag = cur.area_tag;
    const bool numbered = areas.kind_traits(cfg, kind).numbered_base;
    // add_extra_mails builds the mails and hands each to the callback, which stores it and returns
    // its number. A failed write ends the run there, before that number is used.
    counters.msgs_written += add_extra_mails(
        rec, subjects, aka, tag, numbered, [&](const MsgRec& extra, const TextLines& text) {
            const AddResult added = areas.add_msg(cfg, kind, tag, extra, text, nullptr);
            ok_or_end_run(added.status);
            return static_cast<int>(added.number);
        });
}

}  // namespace

// The result is 1 only when adjust_subj reports every name as found. It is set to 0 first, so each
// early return leaves 0.
void fn_CheckPath(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_int(0);
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    MsgRec& msg = areas.msg();
    if (!(msg.attr & ATTR_FILE)) {
        write_log(4, "%s msg is not a fileattach, ignored\n", name);
        return;
    }
    const CurMsgState& cur = areas.cur();
    if (area_is_echo(cfg, cur.area_type, cur.area_tag)) {
        write_log(3, "%s no CheckPath possible for echomail area\n", name);
        return;
    }
    const std::string arg = call.stripped_expanded(0);
    std::vector<std::string> dirs;
    // get_word takes the first word off rest; arg stays whole because it may be the name of a Path
    // block.
    std::string rest = arg;
    std::string first;
    get_word(rest, first);
    if (!first.empty() && istarts_with("@path", first)) {
        for (std::string dir : subject_words(rest)) {
            write_log(4, "checkpath, got path directly: `%s'\n", dir.c_str());
            // A directory that is missing is only logged and left out, so dirs may end up empty.
            // An unknown block name, in the other branch, ends the run.
            if (check_dir(dir))
                dirs.push_back(dir);
            else
                write_log(4, "checkpath, path not found: `%s'\n", dir.c_str());
        }
    } else {
        const Block<PathDef>* block = cfg.attribute.path.find(arg);
        if (!block) fatal(strprintf("\a%s block undefined : `%s'\n", name, arg.c_str()));
        for (const PathDef& p : block->items) dirs.push_back(p.path);
    }
    if (msg.subject.empty()) return;

    std::vector<std::string> subjects;
    // The code below reads subjects.front() without a test, so adjust_subj must leave at least one
    // entry even when it finds nothing.
    const bool all_found = adjust_subj(msg.subject, dirs, subjects);
    // Compared with case: a completion that only finds the name's case on
    // disk must still be applied, or the mailer would not find the file.
    if (subjects.front() != msg.subject || subjects.size() > 1) {
        // The old subject has to be logged before the assignment below overwrites it.
        log_message_line(areas.msg(), areas.cur().msgnum);
        write_log(1, "   CheckPath: subject changed");
        write_log(1, "   Old : `%s'\n", msg.subject.c_str());
        write_log(1, "   New : `%s'\n", subjects.front().c_str());
        // Subject and status are updated before the extra mails are made, because msg is the
        // record they are built from.
        msg.subject = subjects.front();
        msg.status |= ST_CHANGED | ST_CHECKEDPATH;
        if (subjects.size() > 1)
            add_extra_mails_here(cfg, areas, msg, subjects, call.session().counters());
    }
    // Being changed and being complete are separate: with two names and only one found, the
    // subject can be changed and the result is still 0.
    call.set_int(all_found ? 1 : 0);
}

}  // namespace qordep::script
