// CheckPath: completing the file names of a file-attach subject with the
// directories that hold them, and continuing a subject that grows too long
// in extra file-attach messages.

#include <string>
#include <vector>

#include "config/aka.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/attribute_blocks.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "area/area_ops.h"
#include "message/compose.h"
#include "message/message.h"
#include "message/parse.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

constexpr std::size_t kSubjectMax = 71;

std::vector<std::string> subject_words(const std::string& subject) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < subject.size()) {
        while (i < subject.size() && is_blank(subject[i])) ++i;
        const std::size_t start = i;
        while (i < subject.size() && !is_blank(subject[i])) ++i;
        if (i > start) words.push_back(subject.substr(start, i - start));
    }
    return words;
}

// Subjects come from DOS and OS/2 systems too: "/", "\" and a drive colon
// all end the directory part.
std::string attach_file_part(const std::string& word) {
    const std::size_t cut_at = word.find_last_of("/\\:");
    return cut_at == std::string::npos ? word : word.substr(cut_at + 1);
}

// Completes the names of `subject`; the subjects of at most 71 characters
// come out in order. True when every name was found.
bool adjust_subj(const std::string& subject, const std::vector<std::string>& dirs,
                 std::vector<std::string>& subjects) {
    bool all_found = true;
    std::string current;
    for (std::string word : subject_words(subject)) {
        const std::string file = attach_file_part(word);
        bool found = false;
        for (const std::string& dir : dirs) {
            const std::string candidate = dir + file;
            std::optional<std::string> on_disk = find_name(candidate);
            const bool exists = on_disk && is_regular_file(*on_disk);
            write_log(4, "adjust_subj: looking for `%s'... %s", candidate.c_str(),
                      exists ? " ok\n" : "not found\n");
            if (!exists) {
                word = file;
                continue;
            }
            found = true;
            if (on_disk->size() <= kSubjectMax) {
                word = *on_disk;
            } else {
                // A path the subject cannot hold is no completion: the
                // mailer would not find the file under the short name.
                write_log(1, "adjust_subj: path too long for subject: `%s'\n", on_disk->c_str());
                all_found = false;
            }
            break;
        }
        if (!found) all_found = false;
        if (!current.empty() && current.size() + 1 + word.size() > kSubjectMax) {
            subjects.push_back(current);
            current = word;
        } else {
            if (!current.empty()) current += ' ';
            current += word;
        }
    }
    subjects.push_back(current);
    return all_found;
}

void add_extra_mails(const MsgRec& rec, const std::vector<std::string>& subjects) {
    const CurMsgState& cur = cur_area();
    const std::string* system = find_area_system(cur.area_tag);
    Addr aka;
    match_aka(system ? *system : std::string(), rec.dest, aka);
    const int kind = cur.area_type;
    const std::string tag = cur.area_tag;
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        MsgRec extra = rec;
        extra.subject = subjects[i];
        TextLines text = make_kludges(extra, false);
        add_via_line(text, aka);
        const int n = add_msg(kind, tag, extra, text, nullptr);
        if (n == 0) {
            write_log(0, "CheckPath error: failed to create extra mail(s)\n");
            continue;
        }
        if (kind == AREA_MSG || kind == AREA_SQUISH || kind == AREA_JAM)
            write_log(1, "   %d created in %s\n", n, upper(tag).c_str());
        write_log(1, "   Extra mail created by CheckPath in area %s\n", upper(tag).c_str());
        ++app().msgs_written;
    }
}

}  // namespace

void fn_CheckPath(Call& call) {
    call.set_int(0);
    if (!need_message(call)) return;
    const char* name = call.row->msg_name;
    MsgRec& msg = cur_msg();
    if (!(msg.attr & ATTR_FILE)) {
        write_log(4, "%s msg is not a fileattach, ignored\n", name);
        return;
    }
    const CurMsgState& cur = cur_area();
    if (area_is_echo(cur.area_type, cur.area_tag)) {
        write_log(3, "%s no CheckPath possible for echomail area\n", name);
        return;
    }
    const std::string arg = call.stripped_expanded(0);
    std::vector<std::string> dirs;
    std::string rest = arg;
    std::string first;
    get_word(rest, first);
    if (!first.empty() && istarts_with("@path", first)) {
        for (std::string dir : subject_words(rest)) {
            write_log(4, "checkpath, got path directly: `%s'\n", dir.c_str());
            if (check_dir(dir))
                dirs.push_back(dir);
            else
                write_log(4, "checkpath, path not found: `%s'\n", dir.c_str());
        }
    } else {
        const Block<PathDef>* block = path_blocks().find(arg);
        if (!block) fatal(strprintf("\a%s block undefined : `%s'\n", name, arg.c_str()));
        for (const PathDef& p : block->items) dirs.push_back(p.path);
    }
    if (msg.subject.empty()) return;

    std::vector<std::string> subjects;
    const bool all_found = adjust_subj(msg.subject, dirs, subjects);
    // Compared with case: a completion that only finds the name's case on
    // disk must still be applied, or the mailer would not find the file.
    if (subjects.front() != msg.subject || subjects.size() > 1) {
        log_message_line(cur_msg(), cur_area().msgnum);
        write_log(1, "   CheckPath: subject changed");
        write_log(1, "   Old : `%s'\n", msg.subject.c_str());
        write_log(1, "   New : `%s'\n", subjects.front().c_str());
        msg.subject = subjects.front();
        msg.status |= ST_CHANGED | ST_CHECKEDPATH;
        if (subjects.size() > 1) add_extra_mails(msg, subjects);
    }
    call.set_int(all_found ? 1 : 0);
}

}  // namespace qordep::script
