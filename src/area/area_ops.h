// The dispatch between the script functions and the kinds of message area:
// select, read, add, kill, write back and close. The program installs one
// AreaKind a kind (its kind table); the selected area is one owned Area.
#pragma once

#include <memory>
#include <string>

#include "area/area.h"
#include "base/run_counters.h"
#include "message/message.h"

namespace qordep {

// Installs the kind of number `kind` (AREA_MSG ... AREA_JAM).
void install_area_kind(int kind, std::unique_ptr<AreaKind> impl);
// The installed kind; a kind missing from the build ends the run with a
// message that names it.
AreaKind& area_kind(int kind);
const KindTraits& kind_traits(int kind);
bool area_kind_installed(int kind);

// The selected area (Scan), or null when none is open.
Area* selected_area();
// The SYSTEM block named by the selected area; empty for none.
std::string selected_area_system();
// The selected area is defined as an echomail area.
bool selected_area_is_echo();
// Opens the area selected in cur_area() (kind, tag and path set), its time
// stamp from `stamps`; false when it cannot be opened.
bool open_selected_area(const TimeStamps& stamps);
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
int read_msg(const std::string& caller, RunCounters& counters);
AddResult add_msg(int kind, const std::string& tag, const MsgRec& rec, const TextLines& text,
                  const std::string* pkt_header);
int kill_msg();
// Writes the current message back through its area (logged and counted
// when it changed); 0 when the area could not write it.
int write_back_current(RunCounters& counters);
// Writes the current message back when it changed or the area is a packet or
// outbound area (Scan, Rewind, ReadMsg and the clean-up all do this first).
void write_back_if_needed(RunCounters& counters);

}  // namespace qordep
