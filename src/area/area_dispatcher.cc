// The dispatch between the script functions and the kinds of message area.
#include "area/area_dispatcher.h"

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
#include "area/timestamps.h"
#include "message/parse.h"

namespace qordep {

AreaDispatcher::AreaDispatcher(std::vector<std::unique_ptr<AreaKind>> kinds,
                               DurableLedger& ledger)
    : ledger_(ledger), kinds_(std::move(kinds)) {
    for (const std::unique_ptr<AreaKind>& kind : kinds_)
        if (kind) kind->attach_ledger(ledger_);
}

AreaDispatcher::~AreaDispatcher() = default;

void AreaDispatcher::clear_current() {
    state_.text.clear();
    state_.vias.clear();
    state_.msg = MsgRec{};
}

bool AreaDispatcher::in_packet_file(int kind) const {
    return area_kind_installed(kind) && kinds_[std::size_t(kind)]->traits().packet_file;
}

AreaKind* AreaDispatcher::installed_area_kind(int kind) {
    return area_kind_installed(kind) ? kinds_[std::size_t(kind)].get() : nullptr;
}

AreaKind& AreaDispatcher::area_kind(const Config& cfg, int kind) {
    if (AreaKind* k = installed_area_kind(kind)) return *k;
    // The configuration knows the kind's name when the build did not install it.
    const std::vector<KindConfigRow>& rows = cfg.areas.rows();
    const char* name = (kind >= 0 && std::size_t(kind) < rows.size())
                           ? rows[std::size_t(kind)].traits->name
                           : "unknown";
    fatal(strprintf("%s areas are not supported yet\n", name));
}

bool AreaDispatcher::area_kind_installed(int kind) const {
    return kind >= 0 && std::size_t(kind) < kinds_.size() && kinds_[std::size_t(kind)];
}

const KindTraits& AreaDispatcher::kind_traits(const Config& cfg, int kind) {
    return area_kind(cfg, kind).traits();
}

std::string AreaDispatcher::selected_area_system(const Config& cfg) const {
    const std::string* sys = find_area_system(cfg, state_.cur.area_tag);
    return sys ? *sys : std::string();
}

bool AreaDispatcher::selected_area_is_echo(const Config& cfg) const {
    const CurMsgState& cur = state_.cur;
    return area_is_echo(cfg, cur.area_type, cur.area_tag);
}

bool AreaDispatcher::open_selected_area(const Config& cfg, const TimeStamps& stamps) {
    CurMsgState& cur = state_.cur;
    selected_ = area_kind(cfg, cur.area_type).open(cfg, cur.area_tag, cur.area_path, stamps, cur);
    return selected_ != nullptr;
}

void AreaDispatcher::rewind_selected_area() {
    if (selected_) selected_->rewind();
}

void AreaDispatcher::close_target_bases() {
    for (const std::unique_ptr<AreaKind>& kind : kinds_)
        if (kind) kind->close_targets();
}

void AreaDispatcher::forget_kind_run_caches() {
    for (const std::unique_ptr<AreaKind>& kind : kinds_)
        if (kind) kind->forget_run_caches();
}

void AreaDispatcher::end_scan(TimeStamps& stamps) {
    CurMsgState& cur = state_.cur;
    write_log(4, "reset_gl: set_tlist: area `%s' -> %ld", cur.area_tag.c_str(),
              static_cast<long>(narrow_time32(cur.maxts)));
    stamps.set(cur.area_tag, cur.maxts);
    if (stamps.file_is_open()) stamps.save();
    if (selected_) selected_->close();
    selected_.reset();
    close_target_bases();
    clear_current();
    cur = CurMsgState{};
}

void AreaDispatcher::write_back_if_needed(const Config& cfg, RunCounters& counters) {
    const CurMsgState& cur = state_.cur;
    if (cur.msgnum == 0) return;
    if ((state_.msg.status & ST_CHANGED) || in_packet_file(cur.area_type))
        write_back_current(cfg, counters);
}

int AreaDispatcher::read_msg(const Config& cfg, const std::string& caller,
                             RunCounters& counters) {
    CurMsgState& cur = state_.cur;
    if (cur.msgnum != 0) {
        write_back_if_needed(cfg, counters);
        cur.prev_base_number = cur.base_number;
    }
    clear_current();
    cur.msgnum = 0;

    if (!selected_) {
        area_kind(cfg, cur.area_type);  // a kind missing from the build says so
        return 0;
    }
    cur.read_at = ledger_.mark();
    if (!selected_->next(cfg, state_, cur, caller)) return 0;

    show_scanning(cfg, cur.area_tag, cur.msgnum);
    MsgRec& msg = state_.msg;
    // A flow-file line read as a pseudo message is no mail to parse.
    const bool outbound = cur.area_type == AREA_OUTBOUND;
    if (!outbound || !(msg.status & ST_DUMMYATTACH)) {
        // In an outbound the file name, not the attributes, holds the flavour.
        const std::uint16_t file_flavour = msg.flavour;
        const ParseContext area =
            parse_context_for(cfg, cur.area_type, cur.area_tag, selected_area_system(cfg));
        parse_msg(cfg, msg, state_.text, state_.vias, area);
        if (in_packet_file(cur.area_type)) msg.route_to = cur.pkt_dest;
        if (outbound) msg.flavour = file_flavour;
        if (check_zaloop(cfg, state_.vias, msg.route_to, area.system)) msg.status |= ST_ZALOOP;
    }
    state_.old_msg = msg;
    ++counters.msgs_read;
    return 1;
}

AddResult AreaDispatcher::add_msg(const Config& cfg, int kind, const std::string& tag,
                                  const MsgRec& rec, const TextLines& text,
                                  const std::string* pkt_header) {
    if (kind < 0 || std::size_t(kind) >= cfg.areas.rows().size()) {
        fatal(strprintf("add_msg error: areatag of unknown type: `%s'\n", tag.c_str()));
    }
    Area* selected = state_.cur.area_type == kind ? selected_.get() : nullptr;
    return area_kind(cfg, kind).add(cfg, tag, NewMessage{rec, text, pkt_header}, selected);
}

int AreaDispatcher::kill_msg() {
    return selected_ && selected_->kill(state_, state_.cur) ? 1 : 0;
}

int AreaDispatcher::write_back_current(const Config& cfg, RunCounters& counters) {
    CurMsgState& cur = state_.cur;
    if (selected_ && !selected_->update(cfg, state_, cur)) return 0;
    MsgRec& msg = state_.msg;
    if (msg.status & ST_CHANGED) {
        log_message_line(msg, cur.msgnum);
        write_log(1, "   %d updated in %s\n", cur.msgnum, upper(cur.area_tag).c_str());
        ++counters.msgs_written;
        cur.maxts = now_local_value();
    }
    msg.status &= ~ST_CHANGED;
    return 1;
}

AreaDispatcher::StandIn::StandIn(AreaDispatcher& areas, const MsgRec& rec)
    : areas_(areas), saved_(std::move(areas.state_.msg)), saved_num_(areas.state_.cur.msgnum) {
    areas_.state_.msg = rec;
    areas_.state_.cur.msgnum = 0;
}

AreaDispatcher::StandIn::~StandIn() {
    areas_.state_.msg = std::move(saved_);
    areas_.state_.cur.msgnum = saved_num_;
}

}  // namespace qordep
