// The dispatch between the script functions and the kinds of message area:
// select, read, add, kill, write back and close. The program installs one
// AreaKind a kind (its kind table); the selected area is one owned Area.
#pragma once

#include <memory>
#include <string>

#include "area/area.h"
#include "message/message.h"

namespace qordep {

// The operations of a kind not yet turned into an AreaKind of its own: the
// dispatcher wraps them.
struct AreaKindOps {
    // Opens the area just selected in cur_area() (kind, tag and path are set).
    // False when the base cannot be opened.
    bool (*open)(const std::string& tag) = nullptr;
    // Back to the first message (Rewind).
    void (*rewind)() = nullptr;
    // Reads the next message into ms() and sets msgnum/base_number; 1 read,
    // 0 at the end (the kind logs its own end-of-area line).
    int (*read_next)(const std::string& caller) = nullptr;
    // Writes a message into the area of that tag; the new number or 1, 0 on
    // failure. `pkt_header` is the -p header image, or nullptr.
    int (*add)(const std::string& tag, const MsgRec& rec, const TextLines& text,
               const std::string* pkt_header) = nullptr;
    int (*kill)() = nullptr;
    // The kind's part of writing the current message back; 1 on success.
    int (*update)() = nullptr;
    // Closes the kind's state (the kind's step of reset_globals).
    void (*close)() = nullptr;
    // Closes the target bases the kind keeps open between adds (every Scan
    // and the clean-up).
    void (*close_targets)() = nullptr;
};
void register_area_kind(int kind, const AreaKindOps& ops);

// Installs the kind of number `kind` (AREA_MSG ... AREA_JAM).
void install_area_kind(int kind, std::unique_ptr<AreaKind> impl);
// The installed kind; a kind missing from the build ends the run with a
// message that names it.
AreaKind& area_kind(int kind);
const KindTraits& kind_traits(int kind);
bool area_kind_installed(int kind);

// The selected area (Scan), or null when none is open.
Area* selected_area();
// Opens the area selected in cur_area() (kind, tag and path set); false when
// it cannot be opened.
bool open_selected_area();
void rewind_selected_area();

void reset_globals(int kind);
// Closes the target bases every kind keeps open between adds.
void close_target_bases();
// Every kind drops what it remembers for the run.
void forget_kind_run_caches();
int read_msg(const std::string& caller);
AddResult add_msg(int kind, const std::string& tag, const MsgRec& rec, const TextLines& text,
                  const std::string* pkt_header);
int kill_msg();
int update_msg(int kind);
// Replaces base_number by prev_base_number in a lastread file; form 0 *.MSG
// (16-bit records), 1 Squish (32-bit), 2 JAM (16-byte records).
void update_lastread(const std::string& path, int form);
// Writes the current message back when it changed or the area is a packet or
// outbound area (Scan, Rewind, ReadMsg and the clean-up all do this first).
void write_back_if_needed();

// The path of the base or message file that the last add of a kind still
// on AreaKindOps opened or wrote.
std::string& last_base_path();

}  // namespace qordep
