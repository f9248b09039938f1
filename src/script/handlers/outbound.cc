// DoOutbound and its variants, SetRouting, SetFlavor, RouteTo, isBusy and
// IgnoreBsy: scripts moving mail into the outbound, routing it and looking
// at busy flags.

#include <cstdio>
#include <string>

#include "base/end_run.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/config.h"
#include "area/area_dispatcher.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/names.h"
#include "base/text.h"
#include "message/message.h"
#include "message/parse.h"
#include "script/frame.h"
#include "outbound/busy_flags.h"
#include "transport/do_outbound.h"
#include "outbound/outbound_names.h"
#include "compose/routing.h"
#include "script/handlers/move.h"

namespace qordep::script {

namespace {

// Trimming comes after macro expansion, so blanks that a macro brings in at either end go too.
std::string expanded_trimmed(const Call& call, std::size_t i) {
    Config& cfg = call.session().config();
    std::string s = call.args[i].substr(0, call.args[i].find('\0'));
    expand_in_place(cfg, call.session().macros(), s);
    return trimmed(s);
}

// The fixed word only changes what is logged and shown. The move itself is the same call for all
// four script functions and depends on the tag, which is taken up to the first NUL without
// trimming or expansion.
void do_outbound(Call& call, const char* fixed_word) {
    Config& cfg = call.session().config();
    const std::string tag = call.args[0].substr(0, call.args[0].find('\0'));
    // The area's style is looked up only when the caller gave no word of its own.
    const char* word = fixed_word ? fixed_word : outbound_style_word(get_bink_style(cfg, tag));
    write_log(1, "Making %s Outbound\n", word);
    if (cfg.settings.chat) {
        std::printf("\nMaking %s Outbound\n", word);
        // Flushed so that the line is on the screen before the move starts, even when stdout is
        // buffered.
        std::fflush(stdout);
    }
    ok_or_end_run(move_intermediate_files(cfg, tag, call.row->msg_name, call.session().counters(),
                                          call.session().ledger()));
    if (cfg.settings.chat) {
        std::printf("\n");
        std::fflush(stdout);
    }
    call.set_undef();
}

}  // namespace

void fn_DoBinkOutbound(Call& call) { do_outbound(call, "Binkley"); }
void fn_DoBrakeOutbound(Call& call) { do_outbound(call, "Brake"); }
void fn_DoAmiga4DOutbound(Call& call) { do_outbound(call, "Amiga4D"); }
// Null makes the word follow the style configured for the tag.
void fn_DoOutbound(Call& call) { do_outbound(call, nullptr); }

void fn_SetRouting(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    // The result is set first, so the early return below already leaves undef behind.
    call.set_undef();
    const std::string block = expanded_trimmed(call, 0);
    if (!need_message(call)) return;
    // Logged before routing, so that the message is identified ahead of anything the routing step
    // writes.
    log_message_line(areas.msg(), areas.cur().msgnum);
    route_by_block(cfg, areas, block, areas.msg());
}

// The words work on the flavour bits from left to right: a name sets its bit and "!name" clears
// it. Bits that no word mentions stay as they were.
void fn_SetFlavor(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    // The cut comes after expansion, so the 255 characters count the expanded text.
    const std::string text = cut(call.stripped_expanded(0), 255);
    if (!need_message(call)) return;
    MsgRec& msg = areas.msg();
    // Kept to tell a net change from words that cancel out.
    const std::uint16_t before = msg.flavour;
    for (const std::string& w : split_words(text)) {
        const bool clear = !w.empty() && w[0] == '!';
        const std::string name = clear ? w.substr(1) : w;
        // Zero means that no row matched, so a table row needs a nonzero bit to be usable here.
        // The name is compared without regard to case.
        std::uint16_t bit = 0;
        for (const auto& row : flavour_table())
            if (iequals(row.name, name)) bit = row.bit;
        if (!bit) fatal(strprintf("%s unknown flavor: `%s'\n", call.row->msg_name, name.c_str()));
        if (clear) msg.flavour = static_cast<std::uint16_t>(msg.flavour & ~bit);
        else msg.flavour = static_cast<std::uint16_t>(msg.flavour | bit);
    }
    log_message_line(areas.msg(), areas.cur().msgnum);
    // The log shows the complete resulting set in table order, not just the words of this call.
    std::string names;
    for (const auto& row : flavour_table()) {
        if (!(msg.flavour & row.bit)) continue;
        if (!names.empty()) names += ' ';
        names += row.name;
    }
    write_log(1, "   Changed Flavour to %s\n", names.c_str());
    // The message is marked for rewriting only when its file keeps the route and the value really
    // differs. If bit A was clear, "A !A" ends where it began and marks nothing.
    if (route_kept_in_file(cfg, areas) && msg.flavour != before) msg.status |= ST_CHANGED;
}

void fn_RouteTo(Call& call) {
    Config& cfg = call.session().config();
    AreaDispatcher& areas = call.session().areas();
    call.set_undef();
    const std::string text = expanded_trimmed(call, 0);
    if (!need_message(call)) return;
    MsgRec& msg = areas.msg();
    // The new route must be stored before the loop check, which compares it with the Via addresses
    // of the message. The flag is set or cleared each time, so a result for an earlier route does
    // not linger.
    msg.route_to = value_or_end_run(resolve_route_addr(cfg, text, call.row->msg_name));
    if (check_zaloop(cfg, areas.state().vias, msg.route_to, areas.selected_area_system(cfg)))
        msg.status |= ST_ZALOOP;
    else msg.status &= ~std::uint32_t(ST_ZALOOP);
    // Set even if the new route equals the old one.
    msg.status |= ST_CHANGED;
}

// Takes the area tag first and the address second. A bad address or an undefined area is fatal, so
// 0 means that no flag was found and not that the question was wrong.
void fn_isBusy(Call& call) {
    Config& cfg = call.session().config();
    const char* name = call.row->msg_name;
    const std::string tag = call.stripped_expanded(0);
    const std::string text = call.stripped_expanded(1);
    Addr addr;
    if (!str_to_addr(text, addr))
        fatal(strprintf("%s incorrect address : `%s'\n", name, text.c_str()));
    const AreaDef* area = find_bink_area(cfg, tag);
    if (!area) fatal(strprintf("%s binkarea undefined: `%s'\n", name, tag.c_str()));
    // The flag's name is built in two steps: the base name from address and area, then the busy
    // name according to the area's outbound style.
    const std::string flag =
        outbound_busy_name(outbound_base_name(cfg, addr, *area), outbound_options(*area).style);
    if (bsy_exists(flag)) {
        write_log(4, "isBusy: busy flag `%s' found, system busy\n", flag.c_str());
        call.set_int(1);
    } else {
        write_log(4, "isBusy: busy flag `%s' NOT found, system free\n", flag.c_str());
        call.set_int(0);
    }
}

// The switch is written into the session's configuration, so it stays in force after this call
// until something sets it again. Only ON and OFF are accepted, in upper or lower case.
void fn_IgnoreBsy(Call& call) {
    Config& cfg = call.session().config();
    const std::string arg = call.stripped_expanded(0);
    if (iequals(arg, "ON")) cfg.settings.ignore_bsy = true;
    else if (iequals(arg, "OFF")) cfg.settings.ignore_bsy = false;
    else fatal(strprintf("%s syntax: `%s' (On/Off required)\n", call.row->msg_name, arg.c_str()));
    write_log(3, "%s - %s", call.row->msg_name, arg.c_str());
    call.set_undef();
}

}  // namespace qordep::script
