// The getters: scripts read the current message (its body, kludges, Via
// lines, header fields, attributes, raw lines and a checksum) without
// changing it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/crc32.h"
#include "base/names.h"
#include "base/text.h"
#include "message/attr_text.h"
#include "area/area_dispatcher.h"
#include "message/message.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

// Each getter reaches the current message through the session's AreaDispatcher, builds strings
// from its record, text nodes or Via nodes, and leaves the result in the call. Except for GetText,
// they first ask need_message and return early with undef, an empty string or 0 when it fails. A
// text node may be just a piece of a logical line, so GetText and GetKludges join nodes, while
// GetMsg and GetRawMsg hand them out one by one.
constexpr char kSoh = '\x01';
// GetKludges gathers one kludge line in a buffer of 1024 bytes.
constexpr std::size_t kKludgeMax = 1023;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string without_eol(std::string s) { return strip_eol(s); }

}  // namespace

// Works on the empty record when no message is read: no lines, undef.
void fn_GetText(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    std::vector<std::string> out;
    const TextLines& text = areas.state().text;
    std::string line;
    bool in_line = false;  // a logical line has begun
    bool kludge = false;   // and its first node is a kludge line
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string& node = text[i];
        if (node.empty()) continue;
        if (!in_line) {
            in_line = true;
            // The kludge test is made on the first node only and holds until the logical line
            // ends. A continuation that happens to look like a kludge therefore stays in its body
            // line, and the continuations of a kludge are left out with it.
            kludge = is_kludge_line(node);
            line.clear();
        }
        if (!kludge) line += node;
        // The last node closes its line even without a line end. A node "abc" followed by "def"
        // with a line end gives the single entry "abcdef".
        if (ends_logical_line(node) || i + 1 == text.size()) {
            if (!kludge) out.push_back(without_eol(line));
            in_line = false;
        }
    }
    // A last node that is empty ends the list while a line is open.
    if (in_line && !kludge) out.push_back(without_eol(line));
    call.set_list(std::move(out));
}

void fn_GetKludges(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call)) return call.set_undef();
    std::vector<std::string> out;
    std::string buffer;
    bool continuing = false;
    for (const std::string& node : areas.state().text) {
        if (!continuing && !is_kludge_line(node)) continue;
        const bool fitted = strcat_max(buffer, node, kKludgeMax);
        // A kludge runs on into the next node only when this node is exactly kLineMax long, has no
        // line end and fitted into the buffer. The continuation is then taken without the kludge
        // test. Once an append does not fit, the line is closed here and the next node must pass
        // that test itself.
        if (node.size() == kLineMax && !ends_logical_line(node) && fitted) {
            continuing = true;
            continue;
        }
        continuing = false;
        strip_eol(buffer);
        // SEEN-BY lines carry no control byte in front, so they are kept whole; other kludges lose
        // their first character, so that "PID: x" is left of a control byte and "PID: x".
        if (starts_with(buffer, "SEEN-BY"))
            out.push_back(buffer);
        else
            out.push_back(buffer.empty() ? buffer : buffer.substr(1));
        buffer.clear();
    }
    call.set_list(std::move(out));
}

void fn_GetVias(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call)) return call.set_undef();
    std::vector<std::string> out;
    for (const std::string& node : areas.state().vias) {
        // A node of five characters or fewer has nothing after its prefix and gives no entry. One
        // with just a line end after the prefix is dropped by the empty test below.
        if (node.size() <= 5) continue;
        std::string via = without_eol(node.substr(5));
        if (!via.empty()) out.push_back(std::move(via));
    }
    call.set_list(std::move(out));
}

void fn_GetTo(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call, "getTo: no active message in memory\n")) return call.set_str("");
    const MsgRec& m = areas.msg();
    call.set_str(addr_to_str(m.dest) + " " + m.to);
}

void fn_GetFrom(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call, "getFrom: no active message in memory\n")) return call.set_str("");
    const MsgRec& m = areas.msg();
    call.set_str(addr_to_str(m.orig) + " " + m.from);
}

void fn_GetHdr(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call)) return call.set_undef();
    const MsgRec& m = areas.msg();
    // The script gets seven items in this fixed order. The last joins three attribute texts with
    // single spaces, which stay even when one of the texts is empty.
    call.set_list({m.from, addr_to_str(m.orig), m.to, addr_to_str(m.dest), m.subject, m.date,
                   attr_to_str(m.attr) + " " + flags_to_str(m.flags) + " " +
                       iflags_to_str(m.status)});
}

void fn_GetSubject(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call, "getSubj: no active message in memory")) return call.set_str("");
    call.set_str(areas.msg().subject);
}

void fn_GetTime(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call, "getTime: no active message in memory\n")) return call.set_str("");
    call.set_str(areas.msg().date);
}

void fn_GetRouting(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call, "getRouting: no active message in memory")) return call.set_str("");
    call.set_str(addr_to_str(areas.msg().route_to));
}

void fn_GetAttribute(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call)) return call.set_undef();
    call.set_str(format_attrs(areas.msg()));
}

namespace {

// Gives one entry per node, empty ones included, so entry positions match node positions. The
// control byte is replaced in the copy, not in the message.
void message_lines(Call& call, bool mark_kludges) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call)) return call.set_undef();
    std::vector<std::string> out;
    out.reserve(areas.state().text.size());
    for (const std::string& node : areas.state().text) {
        std::string line = without_eol(node);
        if (mark_kludges && !line.empty() && line[0] == kSoh) line[0] = '@';
        out.push_back(std::move(line));
    }
    call.set_list(std::move(out));
}

}  // namespace

void fn_GetMsg(Call& call) { message_lines(call, true); }
void fn_GetRawMsg(Call& call) { message_lines(call, false); }

void fn_GetCRC(Call& call) {
    AreaDispatcher& areas = call.session().areas();
    if (!need_message(call, "getCRC: no active message in memory")) return call.set_int(0);
    std::uint32_t crc = 0;
    const Area* area = areas.selected_area();
    // Without a selected area or a message file the sum runs over the text nodes in memory, each
    // step continuing from the previous value; header fields do not enter into it.
    if (const std::optional<std::string> file = area ? area->message_file() : std::nullopt) {
        // The checksum of the message file as it stands on disk.
        crc = crc32_file(*file);
    } else {
        for (const std::string& node : areas.state().text) crc = crc32_update(crc, node.data(), node.size());
    }
    // The upper half of the unsigned range turns negative for the script: 0xFFFFFFFF is handed
    // back as -1.
    call.set_int(static_cast<std::int32_t>(crc));
}

}  // namespace qordep::script
