// The dispatch between the script functions and the kinds of message area:
// select, read, add, kill, write back and close. Each base registers the
// operations of its kind; a kind that has none registered fails clearly.
#pragma once

#include <string>

#include "message/message.h"

namespace qordep {

struct AreaKindOps {
    const char* kind_name = nullptr;  // for messages: "*.MSG", "Squish", ...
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
const AreaKindOps* area_kind_ops(int kind);

void reset_globals(int kind);
// Closes the target bases every kind keeps open between adds.
void close_target_bases();
int read_msg(const std::string& caller);
int add_msg(int kind, const std::string& tag, const MsgRec& rec, const TextLines& text,
            const std::string* pkt_header);
int kill_msg();
int update_msg(int kind);
// Replaces base_number by prev_base_number in a lastread file; form 0 *.MSG
// (16-bit records), 1 Squish (32-bit), 2 JAM (16-byte records).
void update_lastread(const std::string& path, int form);
// Writes the current message back when it changed or the area is a packet or
// outbound area (Scan, Rewind, ReadMsg and the clean-up all do this first).
void write_back_if_needed();

// The path of the base or message file that the last add opened or wrote.
std::string& last_base_path();

}  // namespace qordep
