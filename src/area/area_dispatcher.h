// The dispatch between the script functions and the kinds of message area:
// select, read, add, kill, write back and close. The dispatcher owns one
// AreaKind a kind (built from the program's kind table), the selected area
// and the current message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/timestamps.h"
#include "base/run_counters.h"
#include "message/message.h"

namespace qordep {

struct Config;

class AreaDispatcher {
public:
    // `kinds` holds one entry a kind number (AREA_MSG ... AREA_JAM); a null
    // entry is a kind missing from the build. Each kind notes what it writes
    // in `ledger`, the run's.
    AreaDispatcher(std::vector<std::unique_ptr<AreaKind>> kinds, DurableLedger& ledger);
    ~AreaDispatcher();
    AreaDispatcher(const AreaDispatcher&) = delete;
    AreaDispatcher& operator=(const AreaDispatcher&) = delete;

    // The installed kind; a kind missing from the build ends the run with a
    // message that names it.
    AreaKind& area_kind(const Config& cfg, int kind);
    const KindTraits& kind_traits(const Config& cfg, int kind);
    bool area_kind_installed(int kind) const;
    // The installed kind, or null when the build did not install it.
    AreaKind* installed_area_kind(int kind);

    // The current message, its text lists and where the scan stands.
    MessageState& state() { return state_; }
    MsgRec& msg() { return state_.msg; }
    CurMsgState& cur() { return state_.cur; }
    const CurMsgState& cur() const { return state_.cur; }
    bool has_current_message() const { return state_.cur.msgnum != 0; }

    // The selected area (Scan), or null when none is open.
    Area* selected_area() { return selected_.get(); }
    // The SYSTEM block named by the selected area; empty for none.
    std::string selected_area_system(const Config& cfg) const;
    // The selected area is defined as an echomail area.
    bool selected_area_is_echo(const Config& cfg) const;
    // Opens the area selected in cur() (kind, tag and path set), its time
    // stamp from `stamps`; false when it cannot be opened.
    bool open_selected_area(const Config& cfg, const TimeStamps& stamps);
    void rewind_selected_area();

    // Ends the scan of the selected area: its time stamp is kept in `stamps`
    // (and their open file), the kind closes it, the current message is
    // forgotten.
    void end_scan(TimeStamps& stamps);
    // Closes the target bases every kind keeps open between adds.
    void close_target_bases();
    // Every kind drops what it remembers for the run.
    void forget_kind_run_caches();
    // Reads the next message of the selected area, counted as read.
    int read_msg(const Config& cfg, const std::string& caller, RunCounters& counters);
    AddResult add_msg(const Config& cfg, int kind, const std::string& tag, const MsgRec& rec,
                      const TextLines& text, const std::string* pkt_header);
    int kill_msg();
    // Writes the current message back through its area (logged and counted
    // when it changed); 0 when the area could not write it.
    int write_back_current(const Config& cfg, RunCounters& counters);
    // Writes the current message back when it changed or the area is a packet
    // or outbound area (Scan, Rewind, ReadMsg and the clean-up all do this
    // first).
    void write_back_if_needed(const Config& cfg, RunCounters& counters);

    // A message that stands in for the current one while it lives (CreateMail
    // logs its new message and expands macros with it); the current message
    // comes back however the scope ends, a fatal error included, so that the
    // clean-up still writes back its pending changes.
    class StandIn {
    public:
        StandIn(AreaDispatcher& areas, const MsgRec& rec);
        ~StandIn();
        StandIn(const StandIn&) = delete;
        StandIn& operator=(const StandIn&) = delete;

    private:
        AreaDispatcher& areas_;
        MsgRec saved_;
        std::int32_t saved_num_;
    };

private:
    void clear_current();
    bool in_packet_file(int kind) const;

    DurableLedger& ledger_;
    // Declared first: the selected area belongs to one of them.
    std::vector<std::unique_ptr<AreaKind>> kinds_;
    std::unique_ptr<Area> selected_;
    MessageState state_;
};

}  // namespace qordep
