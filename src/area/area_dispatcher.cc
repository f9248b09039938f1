// The dispatch between the script functions and the kinds of message area.
#include "area/area_dispatcher.h"

#include <algorithm>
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
#include "message/line_buffers.h"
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
    drop_lines(state_.text);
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
    const std::string* sys = find_area_system(cfg, cur_.area_tag);
    return sys ? *sys : std::string();
}

bool AreaDispatcher::selected_area_is_echo(const Config& cfg) const {
    return area_is_echo(cfg, cur_.area_type, cur_.area_tag);
}

void AreaDispatcher::select_area(int kind, const std::string& tag, const std::string& path) {
    cur_.area_type = kind;
    cur_.area_path = path;
    cur_.area_tag = tag;
}

bool AreaDispatcher::open_selected_area(const Config& cfg, const TimeStamps& stamps) {
    // Until the base is open the area keeps its stored time, so that a base
    // that fails to open does not reset it when the run ends.
    cur_.maxts = stamps.file_is_open() ? stamps.get(cur_.area_tag) : 0;
    selected_ = area_kind(cfg, cur_.area_type).open(cfg, cur_.area_tag, cur_.area_path, stamps);
    return selected_ != nullptr;
}

void AreaDispatcher::rewind_selected_area() {
    if (selected_) selected_->rewind();
    cur_.msgnum = 0;
}

const PacketAddrs* AreaDispatcher::packet_addrs() const {
    return selected_ ? selected_->packet_addrs() : nullptr;
}

void AreaDispatcher::close_target_bases() {
    for (const std::unique_ptr<AreaKind>& kind : kinds_)
        if (kind) kind->close_targets();
}

void AreaDispatcher::forget_kind_run_caches() {
    for (const std::unique_ptr<AreaKind>& kind : kinds_)
        if (kind) kind->forget_run_caches();
}

LocalTime AreaDispatcher::stamp_to_keep(bool file_open) {
    // Times have whole seconds, and a message is new to a later scan only
    // when its time is above the stamp. The newest time read is kept only
    // as far as it passes over no mail that came after the scan last looked
    // (in the same second, say) and none whose handling failed.
    const LocalTime stamp = std::min(cur_.maxts, cur_.read_again_below);
    if (!selected_ || stamp <= selected_->stamp_limit()) return stamp;
    // The scan read mail of the second it last looked in: more of that
    // second may have come since. Once the second is over, a look that finds
    // nothing added shows that none can come, and nothing is read twice.
    // Mail dated ahead of the clock leaves the stamp at the limit: it is read
    // again, and nothing that comes before its date is passed over.
    // Without a time-stamp file the stamp is kept only in memory, where no
    // wait is worth it.
    Area& area = *selected_;
    std::time_t look = 0;
    if (file_open && stamp <= to_local_value(stamp_clock_now()) + 2 &&
        wait_for_stamp_clock([&](std::time_t now) {
            look = now;
            return area.stamp_limit_at(now) >= stamp;
        }))
        area.look_again(look);
    return std::min(stamp, area.stamp_limit());
}

void AreaDispatcher::end_scan(TimeStamps& stamps) {
    const LocalTime stamp = stamp_to_keep(stamps.file_is_open());
    write_log(4, "reset_gl: set_tlist: area `%s' -> %ld", cur_.area_tag.c_str(),
              static_cast<long>(narrow_time32(stamp)));
    stamps.set(cur_.area_tag, stamp);
    if (stamps.file_is_open()) stamps.save();
    if (selected_) selected_->close();
    selected_.reset();
    close_target_bases();
    clear_current();
    cur_ = CurMsgState{};
}

Status AreaDispatcher::write_back_if_needed(const Config& cfg, RunCounters& counters) {
    if (cur_.msgnum == 0) return Status();
    if ((state_.msg.status & ST_CHANGED) || in_packet_file(cur_.area_type))
        return write_back_current(cfg, counters).status();
    return Status();
}

void AreaDispatcher::install(ReadMessage read) {
    state_.msg = std::move(read.msg);
    drop_lines(state_.text);
    state_.text = std::move(read.text);
    cur_.msgnum = read.msgnum;
    cur_.base_number = read.base_number;
    cur_.msg_time = read.time;
}

void AreaDispatcher::read_current_again() {
    if (cur_.msgnum != 0 && cur_.msg_time > 0)
        cur_.read_again_below = std::min(cur_.read_again_below, cur_.msg_time - 1);
}

Result<bool> AreaDispatcher::read_msg(const Config& cfg, const std::string& caller,
                                      RunCounters& counters) {
    if (cur_.msgnum != 0) {
        if (Status written = write_back_if_needed(cfg, counters); !written.ok()) return written;
        cur_.prev_base_number = cur_.base_number;
    }
    clear_current();
    cur_.msgnum = 0;

    if (!selected_) {
        area_kind(cfg, cur_.area_type);  // a kind missing from the build says so
        return false;
    }
    cur_.read_at = ledger_.mark();
    ReadOutcome read = selected_->next(cfg, cur_.maxts, caller);
    if (read.newest > cur_.maxts) cur_.maxts = read.newest;
    if (!read.status.ok()) return read.status;
    if (!read.message) return false;
    install(std::move(*read.message));

    show_scanning(cfg, cur_.area_tag, cur_.msgnum);
    MsgRec& msg = state_.msg;
    // A flow-file line read as a pseudo message is no mail to parse (only
    // such a line comes with a status).
    if (!(msg.status & ST_DUMMYATTACH)) {
        const KindTraits& traits = kind_traits(cfg, cur_.area_type);
        // Where the file name holds the flavour, the attributes do not.
        const std::uint16_t file_flavour = msg.flavour;
        const ParseContext area =
            parse_context_for(cfg, cur_.area_type, cur_.area_tag, selected_area_system(cfg));
        parse_msg(cfg, msg, state_.text, state_.vias, area);
        if (const PacketAddrs* packet = selected_->packet_addrs()) msg.route_to = packet->dest;
        if (traits.flavour_in_file_name) msg.flavour = file_flavour;
        if (check_zaloop(cfg, state_.vias, msg.route_to, area.system)) msg.status |= ST_ZALOOP;
    }
    state_.old_msg = msg;
    ++counters.msgs_read;
    return true;
}

AddResult AreaDispatcher::add_msg(const Config& cfg, int kind, const std::string& tag,
                                  const MsgRec& rec, const TextLines& text,
                                  const std::string* pkt_header) {
    if (kind < 0 || std::size_t(kind) >= cfg.areas.rows().size()) {
        fatal(strprintf("add_msg error: areatag of unknown type: `%s'\n", tag.c_str()));
    }
    Area* selected = cur_.area_type == kind ? selected_.get() : nullptr;
    AddResult added =
        area_kind(cfg, kind).add(cfg, tag, NewMessage{rec, text, pkt_header}, selected);
    // Before anything may ask the ledger for the source of this mail.
    ledger_.note(std::move(added.written));
    return added;
}

int AreaDispatcher::kill_msg() {
    return selected_ && selected_->kill(cur_) ? 1 : 0;
}

Result<int> AreaDispatcher::write_back_current(const Config& cfg, RunCounters& counters) {
    if (selected_) {
        const Result<bool> updated = selected_->update(cfg, state_, cur_);
        if (!updated.ok() || !updated.value()) {
            read_current_again();
            if (!updated.ok()) return updated.status();
            return 0;
        }
    }
    MsgRec& msg = state_.msg;
    // The message keeps the time it was read with (the kinds write it back
    // with its dates): it is no newer than what the scan read, and the
    // area's stamp stays where the reading left it.
    if (msg.status & ST_CHANGED) {
        log_message_line(msg, cur_.msgnum);
        write_log(1, "   %d updated in %s\n", cur_.msgnum, upper(cur_.area_tag).c_str());
        ++counters.msgs_written;
    }
    msg.status &= ~ST_CHANGED;
    return 1;
}

void AreaDispatcher::forget_current() {
    drop_lines(state_.text);
    state_.vias.clear();
    state_.msg.status = 0;
    state_.msg.flags = 0;
    cur_.msgnum = 0;
}

void AreaDispatcher::replace_current(MsgRec rec, TextLines text) {
    state_.text = std::move(text);
    rec.status |= ST_CHANGED;
    state_.msg = std::move(rec);
}

Status AreaDispatcher::leave_current(const Config& cfg, RunCounters& counters) {
    if (cur_.msgnum != 0) {
        if (Status written = write_back_current(cfg, counters).status(); !written.ok())
            return written;
    }
    clear_current();
    cur_.msgnum = 0;
    return Status();
}

bool AreaDispatcher::end_file_after_current(const std::function<bool()>& step) {
    if (cur_.msgnum == 0) return false;
    clear_current();
    const bool ok = step();
    cur_.msgnum = 0;
    return ok;
}

AreaDispatcher::StandIn::StandIn(AreaDispatcher& areas, const MsgRec& rec)
    : areas_(areas), saved_(std::move(areas.state_.msg)), saved_num_(areas.cur_.msgnum) {
    areas_.state_.msg = rec;
    areas_.cur_.msgnum = 0;
}

AreaDispatcher::StandIn::~StandIn() {
    areas_.state_.msg = std::move(saved_);
    areas_.cur_.msgnum = saved_num_;
}

}  // namespace qordep
