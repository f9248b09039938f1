// The dispatch between the script functions and the kinds of message area.
#include "area/area_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "message/parse.h"

namespace qordep {

namespace {

// One a row of the kind table, by kind number.
std::vector<std::unique_ptr<AreaKind>> g_kinds;
// Null until open_selected_area succeeds and again after end_scan. Declared after g_kinds, so at
// program exit it is destroyed before the kind that opened it.
std::unique_ptr<Area> g_selected;

// Leaves old_msg and the message number alone: read_msg zeroes the number itself, and end_scan
// resets the whole scan state.
void clear_current() {
    MessageState& m = ms();
    m.text.clear();
    m.vias.clear();
    m.msg = MsgRec{};
}

// Testing for installation first makes a bad or missing kind answer false; kind_traits would end
// the run instead.
bool in_packet_file(int kind) { return area_kind_installed(kind) && g_kinds[kind]->traits().packet_file; }

}  // namespace

// A negative number is ignored; installing a number twice replaces the earlier kind.
void install_area_kind(int kind, std::unique_ptr<AreaKind> impl) {
    if (kind < 0) return;
    // Gaps are filled with null entries: installing kind 3 into an empty table makes four slots,
    // with 0 to 2 null until their own kinds arrive.
    if (static_cast<std::size_t>(kind) >= g_kinds.size()) g_kinds.resize(std::size_t(kind) + 1);
    g_kinds[std::size_t(kind)] = std::move(impl);
}

AreaKind& area_kind(int kind) {
    if (area_kind_installed(kind)) return *g_kinds[std::size_t(kind)];
    // The configuration knows the kind's name when the build did not install it.
    const std::vector<KindConfigRow>& rows = config().areas.rows();
    const char* name = (kind >= 0 && std::size_t(kind) < rows.size())
                           ? rows[std::size_t(kind)].traits->name
                           : "unknown";
    fatal(strprintf("%s areas are not supported yet\n", name));
}

bool area_kind_installed(int kind) {
    return kind >= 0 && std::size_t(kind) < g_kinds.size() && g_kinds[std::size_t(kind)];
}

const KindTraits& kind_traits(int kind) { return area_kind(kind).traits(); }

Area* selected_area() { return g_selected.get(); }

std::string selected_area_system() {
    const std::string* sys = find_area_system(cur_area().area_tag);
    return sys ? *sys : std::string();
}

bool selected_area_is_echo() {
    const CurMsgState& cur = cur_area();
    return area_is_echo(cur.area_type, cur.area_tag);
}

bool open_selected_area(const TimeStamps& stamps) {
    CurMsgState& cur = cur_area();
    // The assignment destroys an area still held here without calling its close(), so end_scan has
    // to come first.
    g_selected = area_kind(cur.area_type).open(cur.area_tag, cur.area_path, stamps, cur);
    return g_selected != nullptr;
}

void rewind_selected_area() {
    if (g_selected) g_selected->rewind();
}

void close_target_bases() {
    for (const std::unique_ptr<AreaKind>& kind : g_kinds)
        if (kind) kind->close_targets();
}

void forget_kind_run_caches() {
    for (const std::unique_ptr<AreaKind>& kind : g_kinds)
        if (kind) kind->forget_run_caches();
}

// Changes still pending in the current message are dropped here, not written, so
// write_back_if_needed must run before this.
void end_scan(TimeStamps& stamps) {
    CurMsgState& cur = cur_area();
    write_log(4, "reset_gl: set_tlist: area `%s' -> %ld", cur.area_tag.c_str(),
              static_cast<long>(narrow_time32(cur.maxts)));
    stamps.set(cur.area_tag, cur.maxts);
    if (stamps.file_is_open()) stamps.save();
    // close() must precede the reset, because an Area's destructor only releases descriptors and
    // would lose what the kind still has to write.
    if (g_selected) g_selected->close();
    g_selected.reset();
    close_target_bases();
    clear_current();
    cur = CurMsgState{};
}

void write_back_if_needed(RunCounters& counters) {
    const CurMsgState& cur = cur_area();
    if (cur.msgnum == 0) return;
    // Packet-file kinds get their update even for an unchanged message; for other kinds an
    // unchanged one costs no write.
    if ((cur_msg().status & ST_CHANGED) || in_packet_file(cur.area_type))
        write_back_current(counters);
}

int read_msg(const std::string& caller, RunCounters& counters) {
    CurMsgState& cur = cur_area();
    if (cur.msgnum != 0) {
        // Has to happen before clear_current, which wipes the text and the ST_CHANGED flag that
        // the write-back depends on.
        write_back_if_needed(counters);
        cur.prev_base_number = cur.base_number;
    }
    clear_current();
    // If nothing more is read, the number stays 0 and later write-backs return at once.
    cur.msgnum = 0;

    if (!g_selected) {
        area_kind(cur.area_type);  // a kind missing from the build says so
        return 0;
    }
    if (!g_selected->next(ms(), cur, caller)) return 0;

    show_scanning(cur.area_tag, cur.msgnum);
    MsgRec& msg = cur_msg();
    // A flow-file line read as a pseudo message is no mail to parse.
    const bool outbound = cur.area_type == AREA_OUTBOUND;
    // Outside an outbound area the flag does not matter and the message is parsed.
    if (!outbound || !(msg.status & ST_DUMMYATTACH)) {
        // In an outbound the file name, not the attributes, holds the flavour.
        const std::uint16_t file_flavour = msg.flavour;
        const ParseContext area = parse_context_for(cur.area_type, cur.area_tag, selected_area_system());
        parse_msg(msg, ms().text, ms().vias, area);
        // Set after parsing, so the packet's destination wins over any route parse_msg chose, and
        // before check_zaloop, which tests that route.
        if (in_packet_file(cur.area_type)) msg.route_to = cur.pkt_dest;
        if (outbound) msg.flavour = file_flavour;
        if (check_zaloop(ms().vias, msg.route_to, area.system)) msg.status |= ST_ZALOOP;
    }
    // Copied last, so old_msg includes the parsed fields, the restored flavour and ST_ZALOOP.
    ms().old_msg = msg;
    ++counters.msgs_read;
    return 1;
}

AddResult add_msg(int kind, const std::string& tag, const MsgRec& rec, const TextLines& text,
                  const std::string* pkt_header) {
    // The limit is the configuration's rows, not g_kinds: a kind that has a row but is not
    // installed passes here and is then named by area_kind's fatal message.
    if (kind < 0 || std::size_t(kind) >= config().areas.rows().size()) {
        fatal(strprintf("add_msg error: areatag of unknown type: `%s'\n", tag.c_str()));
    }
    // The open area is lent only to its own kind; any other kind gets null.
    Area* selected = cur_area().area_type == kind ? g_selected.get() : nullptr;
    return area_kind(kind).add(tag, NewMessage{rec, text, pkt_header}, selected);
}

int kill_msg() {
    return g_selected && g_selected->kill(ms(), cur_area()) ? 1 : 0;
}

int write_back_current(RunCounters& counters) {
    CurMsgState& cur = cur_area();
    // A failed update returns with ST_CHANGED still set, so a later write_back_if_needed tries
    // again. With no area selected, the rest runs as if the write had succeeded.
    if (g_selected && !g_selected->update(ms(), cur)) return 0;
    MsgRec& msg = cur_msg();
    // An unchanged packet message also returns 1, but is neither logged nor counted.
    if (msg.status & ST_CHANGED) {
        log_message_line(msg, cur.msgnum);
        write_log(1, "   %d updated in %s\n", cur.msgnum, upper(cur.area_tag).c_str());
        ++counters.msgs_written;
        cur.maxts = now_local_value();
    }
    msg.status &= ~ST_CHANGED;
    return 1;
}

}  // namespace qordep
