// The dispatch between the script functions and the kinds of message area:
// select, read, add, kill, write back and close. The dispatcher owns one
// AreaKind a kind (built from the program's kind table), the selected area
// and the current message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/timestamps.h"
#include "base/run_counters.h"
#include "base/status.h"
#include "message/message.h"

namespace qordep {

struct Config;

class AreaDispatcher {
public:
    // `kinds` holds one entry a kind number (AREA_MSG ... AREA_JAM); a null
    // entry is a kind missing from the build. What an add reports written
    // is noted in `ledger`, the run's, and each kind notes what its areas
    // write back there.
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

    // The current message and its text lists, which the script functions
    // read and change. Which message is current, and where the scan stands,
    // only the dispatcher changes: it installs what the selected area read.
    MessageState& state() { return state_; }
    const MessageState& state() const { return state_; }
    MsgRec& msg() { return state_.msg; }
    const CurMsgState& cur() const { return cur_; }
    bool has_current_message() const { return cur_.msgnum != 0; }

    // The selected area (Scan), or null when none is open.
    Area* selected_area() { return selected_.get(); }
    // The SYSTEM block named by the selected area; empty for none.
    std::string selected_area_system(const Config& cfg) const;
    // The selected area is defined as an echomail area.
    bool selected_area_is_echo(const Config& cfg) const;
    // The area `tag` of kind `kind` at `path` becomes the selected one (Scan,
    // after end_scan); open_selected_area opens it.
    void select_area(int kind, const std::string& tag, const std::string& path);
    // Opens the selected area, its time stamp from `stamps` (0 while no
    // time-stamp file is open); false when it cannot be opened.
    bool open_selected_area(const Config& cfg, const TimeStamps& stamps);
    // The selected area reads from its start again; no message is current.
    void rewind_selected_area();
    // The selected area's packet addresses (PKTFROM, PKTTO); null outside
    // packet and outbound areas.
    const PacketAddrs* packet_addrs() const;

    // Ends the scan of the selected area: its time stamp is kept in `stamps`
    // (and their open file), the kind closes it, the current message is
    // forgotten.
    void end_scan(TimeStamps& stamps);
    // Closes the target bases every kind keeps open between adds.
    void close_target_bases();
    // Every kind drops what it remembers for the run.
    void forget_kind_run_caches();
    // Reads the next message of the selected area, counted as read, and
    // makes it the current one: true; false at the end of the area; a
    // status that is not ok when the area cannot be read on, or the current
    // message cannot be written back (logged; it stays current).
    Result<bool> read_msg(const Config& cfg, const std::string& caller, RunCounters& counters);
    // Adds through the kind of `kind`; what the add wrote is noted in the
    // ledger at once (the result's `written` comes back empty). A status in
    // the result that is not ok ends the run.
    AddResult add_msg(const Config& cfg, int kind, const std::string& tag, const MsgRec& rec,
                      const TextLines& text, const std::string* pkt_header);
    int kill_msg();
    // Writes the current message back through its area (logged and counted
    // when it changed); 0 when the area could not write it. A status that is
    // not ok when the area can take no mail at all (logged): the run ends,
    // and the message stays current and changed.
    Result<int> write_back_current(const Config& cfg, RunCounters& counters);
    // Writes the current message back when it changed or the area is a packet
    // or outbound area (Scan, Rewind, ReadMsg and the clean-up all do this
    // first); the write-back's status.
    Status write_back_if_needed(const Config& cfg, RunCounters& counters);

    // The handling of the current message failed (a Move, CopyArea or Kill
    // that did not happen, a write-back that failed, a script or a run that
    // ended in the middle of it): the next scan with the same time-stamp
    // file reads it again.
    void read_current_again();
    // The current message is gone (killed, moved, or a change dropped): no
    // message is active and nothing is left to write back.
    void forget_current();
    // A remade message takes the current one's place, marked changed.
    void replace_current(MsgRec rec, TextLines text);
    // The current message is written back (a packet or outbound file keeps
    // it) and leaves memory: ReadPkt moves on to the next packet. The
    // write-back's status; when it is not ok the message stays.
    Status leave_current(const Config& cfg, RunCounters& counters);
    // For a step of the selected area that ends the current message's file
    // right after it, keeping the message as read (KillPkt, MovePkt): the
    // message leaves memory first, so that a write-back on the way out (the
    // step may end the run) keeps it as read; it stops being current once
    // the step is done. The step's result; false without a current message.
    bool end_file_after_current(const std::function<bool()>& step);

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
    // Tests set up a current message without an area to read it from.
    friend struct AreaDispatcherProbe;

    void clear_current();
    void install(ReadMessage read);
    // The time stamp the selected area leaves in the time-stamp list;
    // `file_open`: a time-stamp file will keep it.
    LocalTime stamp_to_keep(bool file_open);
    bool in_packet_file(int kind) const;

    DurableLedger& ledger_;
    // Declared first: the selected area belongs to one of them.
    std::vector<std::unique_ptr<AreaKind>> kinds_;
    std::unique_ptr<Area> selected_;
    MessageState state_;
    CurMsgState cur_;
};

}  // namespace qordep
