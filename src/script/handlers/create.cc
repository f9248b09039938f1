// CreateMail, ChangeMail and the message templates.

#include "script/handlers/create.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/aka.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/path.h"
#include "base/text.h"
#include "area/area_ops.h"
#include "message/compose.h"
#include "message/message.h"
#include "message/message_args.h"
#include "message/parse.h"
#include "script/handlers/move.h"
#include "script/handlers/readdress.h"
#include "script/frame.h"
#include "compose/message_args_parser.h"
#include "compose/copy.h"
#include "compose/kludge_filters.h"
#include "compose/new_mail.h"

namespace qordep::script {

// ---- templates ----

namespace {

// Where insertion at line -1 puts lines: before the first trailing kludge
// (SEEN-BY, PATH, Via, ...), else at the end.
std::size_t tail_start(const TextLines& lines, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& node = lines[i];
        if ((is_kludge_line(node) || (i == 0 && node.compare(0, 5, "AREA:") == 0)) &&
            get_kludge_kind(node) == 2)
            return i;
    }
    return lines.size();
}

// Appends the nodes of one template line at the insertion point, which
// moves on behind them (or stops at a trailing kludge among them).
void add_template_line(TextLines& out, std::size_t& at, TextLines&& pieces) {
    out.insert(out.begin() + std::ptrdiff_t(at), std::make_move_iterator(pieces.begin()),
               std::make_move_iterator(pieces.end()));
    at = tail_start(out, at);
}

void drop_last_cr(TextLines& pieces) {
    if (!pieces.empty() && !pieces.back().empty() && pieces.back().back() == '\r')
        pieces.back().pop_back();
}

// The nodes of one template line, already expanded.
TextLines template_line_nodes(const std::string& line, const ArrayLookup& lookup) {
    const std::size_t first = line.find('%');
    const std::size_t last = line.rfind('%');
    if (first != std::string::npos && last > first + 1) {
        const bool doubled = line[first + 1] == '%';
        const std::size_t name_at = first + (doubled ? 2 : 1);
        const bool closing_ok = !doubled || (last >= name_at + 1 && line[last - 1] == '%');
        const std::size_t close_at = doubled ? last - 1 : last;
        if (closing_ok && close_at > name_at) {
            const std::string name = cut(line.substr(name_at, close_at - name_at), 127);
            if (!name.empty() && name.back() == '.') {
                TextLines out;
                TextLines prefix = string_to_lines(line.substr(0, first));
                drop_last_cr(prefix);
                TextLines items = array_text_lines(lookup, name);
                drop_last_cr(items);
                TextLines suffix = string_to_lines(line.substr(last + 1));
                // Empty nodes add nothing to the text.
                for (TextLines* part : {&prefix, &items, &suffix})
                    for (std::string& node : *part)
                        if (!node.empty()) out.push_back(std::move(node));
                return out;
            }
        }
    }
    return string_to_lines(line);
}

}  // namespace

TextLines read_template(const std::string& path, const ArrayLookup& lookup) {
    errno = 0;
    std::optional<std::string> data = read_text_file(path);
    if (!data) {
        const int err = errno ? errno : ENOENT;
        fatal(strprintf("read_tpl: can`t open template file: `%s'\n%s: %s\n", path.c_str(),
                        path.c_str(), std::strerror(err)));
    }
    TextLines out;
    std::size_t at = 0;
    std::size_t pos = 0;
    const std::string& s = *data;
    while (pos < s.size()) {
        std::size_t eol = s.find('\n', pos);
        // A last line without a line end is taken as a line too.
        const std::size_t end = eol == std::string::npos ? s.size() : eol;
        std::string line = s.substr(pos, end - pos);
        pos = eol == std::string::npos ? s.size() : eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // The whole line is expanded at once, so that a macro is never cut
        // in two; a line too long for the in-place engine takes the text
        // engine, which has no length limit.
        if (line.size() < kLineMax)
            expand_in_place(line);
        else
            expand_text(line);
        add_template_line(out, at, template_line_nodes(line, lookup));
    }
    return out;
}

TextLines find_template(const std::string& name, const ArrayLookup& lookup) {
    const bool has_dot = file_part(name).find('.') != std::string::npos;
    const std::string& dir = settings().template_path;
    std::string last_tried;
    for (const char* ext : {".tpl", ".TPL"}) {
        const std::string suffix = has_dot ? std::string() : std::string(ext);
        for (const std::string& candidate : {dir + name + suffix, name}) {
            write_log(2, "change_text: searching tpl: `%s'\n", candidate.c_str());
            last_tried = candidate;
            if (std::optional<std::string> found = find_name(candidate);
                found && is_regular_file(*found))
                return read_template(*found, lookup);
        }
        write_log(1, "change_text: template file not found: `%s'\n", name.c_str());
    }
    return read_template(last_tried, lookup);
}

namespace {

// The -h message argument finds its templates here.
const bool g_template_reader_installed = [] {
    set_template_reader(find_template);
    return true;
}();

}  // namespace

// ---- CreateMail ----

namespace {

// The current message steps aside while a new message stands in for it;
// it comes back however the call ends, a fatal error included, so that the
// clean-up still writes back its pending changes.
class CurrentSwap {
public:
    CurrentSwap() : saved_(cur_msg()), saved_num_(cur_area().msgnum) {}
    ~CurrentSwap() {
        cur_msg() = std::move(saved_);
        cur_area().msgnum = saved_num_;
    }
    CurrentSwap(const CurrentSwap&) = delete;
    CurrentSwap& operator=(const CurrentSwap&) = delete;

private:
    MsgRec saved_;
    std::int32_t saved_num_;
};

bool is_base_kind(int kind) { return kind == AREA_MSG || kind == AREA_SQUISH || kind == AREA_JAM; }

}  // namespace

void fn_CreateMail(Call& call) {
    const char* name = call.row->msg_name;
    std::string tag = call.stripped(0);
    unquote(tag);
    expand_in_place(tag);
    if (tag.empty()) tag = cur_area().area_tag;
    const int kind = get_area_type(tag);
    if (kind < 0) fatal(strprintf("%s unknown area `%s'\n", name, upper(tag).c_str()));

    MsgArgs args = new_mail_args();
    const std::string to_arg = "-t " + call.args[1];
    apply_msg_args(call, 2, args, {to_arg});

    std::string system;
    if (const std::string* s = find_area_system(tag)) system = *s;
    Addr aka;
    match_aka(system, args.dest, aka);
    if (args.dest.zone == kAddrAny)
        fatal(strprintf("%s To addr not defined: `%s'\n", name, to_arg.c_str()));
    auto [rec, text, echo, route, pkthdr] = compose_new_mail(args, aka, area_is_echo(kind, tag));

    CurrentSwap swap;
    cur_msg() = rec;
    cur_area().msgnum = 0;
    log_message_line(cur_msg(), cur_area().msgnum);

    if (!echo) {
        if (!route.empty())
            apply_route(route, rec, "set_route: `%s' is not valid ADDR, try block route\n");
        add_via_line(text, aka);
    }
    apply_invalidations(rec, text, 2, echo ? nullptr : "CreateMail: invalidate vias",
                        "CreateMail: invalidate kludges", kind == AREA_TEXT);

    last_base_path().clear();
    const int n = add_msg(kind, tag, rec, text, pkthdr ? &*pkthdr : nullptr);
    if (n == 0) {
        write_log(0, "error: CreateMail failed");
        fatal_silent();
    }
    if (is_base_kind(kind)) write_log(1, "   %d created in %s\n", n, upper(tag).c_str());
    write_log(1, "   Mail created in area %s\n", tag.c_str());
    ++app().msgs_written;
    call.set_str(last_base_path());
}

// ---- ChangeMail ----

void fn_ChangeMail(Call& call) {
    call.set_undef();
    const std::string none = strprintf("%s no active message in memory", call.row->msg_name);
    if (!need_message(none.c_str())) return;
    const MsgRec& cur = cur_msg();
    MsgArgs args;
    args_from_record(cur, args);
    apply_msg_args(call, 0, args);

    auto [rec, text, new_flags, route, pkthdr] = compose_copy(cur, ms().text, args);

    const CurMsgState& area = cur_area();
    const bool echo = area_is_echo(area.area_type, area.area_tag);
    if (echo) {
        strip_netmail_kludges(text);
        if (!addr_equal(rec.orig, cur.orig)) renew_msgid_origin(rec, text);
    } else {
        if (!route.empty())
            apply_route(route, rec, "set_route: `%s' is not valid ADDR, try block route\n");
        if (!addr_equal(rec.dest, cur.dest) || !addr_equal(rec.orig, cur.orig))
            rewrite_netmail_kludges(rec, text);
    }
    if (echo || new_flags != cur.flags) set_flags_kludge(text, flags_to_str(new_flags));
    apply_invalidations(rec, text, 2, "ChangeMail: invalidate vias",
                        "ChangeMail: invalidate kludges", false);
    replace_current_message(std::move(rec), std::move(text));
    write_log(1, "   Message Changed");
    ++app().msgs_written;
}

}  // namespace qordep::script
