// A message in memory: its record, its text lists and where the scan of the
// selected area stands; the kludge table and the text-line helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/datetime.h"
#include "base/durable.h"
#include "base/names.h"  // the bits of attr, flags, status and flavour

namespace qordep {

struct Config;

// One node of a message text: at most 255 characters. A node ending in CR,
// or in CR LF, ends a logical line.
using TextLines = std::vector<std::string>;

inline constexpr std::size_t kLineMax = 255;

struct MsgRec {
    Addr dest;
    Addr orig;
    std::string from;     // at most 35
    std::string to;       // at most 35
    std::string subject;  // at most 71
    std::string date;     // at most 19, FTS-0001 form
    std::uint16_t attr = 0;
    std::uint16_t flags = 0;
    std::uint32_t status = 0;
    std::uint16_t flavour = 0;
    Addr route_to;
    std::string aka_domain;  // at most 127
    std::string intl;        // at most 127
    std::string reply;       // at most 127
    std::string msgid;       // at most 127
    std::int32_t vias_after_us = 0;
    std::int32_t line_count = 0;
    std::int32_t length_cache = 0;
    std::time_t time = 0;
    std::time_t last_via_time = 0;
    Addr first_orig;
};

// The rows of the built-in kinds in the program's kind table; a kind added
// after them is known by its row alone.
enum AreaKindNumber : int {
    AREA_MSG = 0, AREA_SQUISH = 1, AREA_OUTBOUND = 2, AREA_PKT = 3, AREA_TEXT = 4, AREA_JAM = 5
};

// The addresses of the packet that a packet or outbound area reads
// (PKTFROM, PKTTO). `known`: the text engine serves them, in an outbound area
// from its selection on, in a packet area once a packet is open.
struct PacketAddrs {
    Addr orig, dest;
    bool known = false;
};

// Where the scan of the selected area stands; the area dispatcher alone
// changes it.
struct CurMsgState {
    int area_type = AREA_MSG;
    std::string area_tag;   // at most 19
    std::string area_path;  // directory ending in "/", or base path without extension
    std::int32_t msgnum = 0;  // 0: no current message
    std::int32_t base_number = 0;
    std::int32_t prev_base_number = 0;
    LocalTime maxts = 0;
    // The current message's time as the scan compares it with the area's
    // time stamp (0: the area keeps no dates).
    LocalTime msg_time = 0;
    // The highest time stamp that passes over no message whose handling
    // failed in this scan: such a message is read again by the next scan
    // with the same time-stamp file.
    LocalTime read_again_below = kNoStampLimit;
    DurableMark read_at;      // taken before the current message was read
};

// The message in memory: what the script functions read and change.
struct MessageState {
    MsgRec msg;
    MsgRec old_msg;
    TextLines text;  // msg_text
    TextLines vias;  // msg_vias
};

// Level-1 summary of a message, once per message: `msgnum` is its number in
// the selected area.
void log_message_line(MsgRec& m, std::int32_t msgnum);

// Kludge table.
struct KludgeRow {
    const char* name;
    std::uint16_t id;
    std::uint32_t kind;  // 1 head kludge, 2 tail kludge that may repeat
};
enum KludgeId : std::uint16_t {
    KL_AREA, KL_DOMAIN, KL_FLAGS, KL_FMPT, KL_INTL, KL_MSGID, KL_PATH, KL_PID, KL_REPLY,
    KL_SEENBY, KL_TID, KL_TOPT, KL_VIA, KL_RECV
};
const std::vector<KludgeRow>& kludge_table();
// The row whose name begins `body` (a kludge line after its first character)
// without regard to case and as a whole word: followed by ':', a blank, a
// tab or nothing. nullptr when no row matches.
const KludgeRow* match_kludge_name(std::string_view body);
// A kludge line as the kludge look-ups read it: its first 127 characters
// without the line end.
std::string_view kludge_line_text(const std::string& line);

bool is_tearline(const std::string& text);
bool is_origin_line(const std::string& text);
bool is_via_line(const std::string& text);
bool is_kludge_line(const std::string& text);
int get_kludge_kind(const std::string& text);
bool ends_logical_line(const std::string& node);  // ends in CR or CR LF

std::size_t text_length(const TextLines& lines);
// Splits a text into nodes: each ends after a CR (and an LF right behind
// it) or after kLineMax characters; the rest is the last node.
void append_text_lines(TextLines& lines, std::string_view text);
// The same for a text that ends at its first zero byte.
TextLines text_to_lines(std::string_view text);
TextLines string_to_lines(const std::string& text);
void append_line(TextLines& lines, const std::string& text);
// The node of an echomail's AREA: line: the first node after the leading
// kludge lines, when it begins with "AREA:"; lines.size() when there is none.
std::size_t area_line_index(const TextLines& lines);
// The nodes of the AREA: line that begins a text (its first logical line),
// 0 when the text does not begin with one.
std::size_t area_line_nodes(const TextLines& text);
// The text as a packet carries it: an AREA: line that follows the leading
// kludges goes before them (the nodes of that one logical line, in order).
// Unchanged when the AREA: line is first or there is none.
void append_area_line_first(std::string& out, const TextLines& lines);
// Inserts copies of `insert` before body line n (kludges, tear and Origin
// lines are no body lines; raw: every node is a line). n = -1: after the
// body with its tear and Origin lines, before the tail kludges; n = 0: before
// everything, but right behind the AREA: line of echomail.
void insert_lines(TextLines& lines, const TextLines& insert, int n, bool raw);
bool delete_line(TextLines& lines, int n, bool raw);
void hide_via_lines(TextLines& lines);
// Control information of a base (kludges run together, each beginning with
// ^A, up to a NUL) as text nodes, one kludge a line.
TextLines ctrl_to_lines(const std::string& ctrl);
// With chat on, the tag of the area and the number of the message being read.
void show_scanning(const Config& cfg, const std::string& tag, std::int32_t msgnum);

}  // namespace qordep
