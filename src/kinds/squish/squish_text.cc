#include "kinds/squish/squish_text.h"

#include <ctime>

#include "base/datetime.h"
#include "base/text.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';

// Which lines of a text belong into the control information.
bool starts_soh(const std::string& s) { return !s.empty() && s[0] == kSoh; }

void strip_line_ends(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

// Where the head kludges of echomail begin: text lines inserted at line 0
// stand between the AREA: line (ending at `area`) and them. Those lines stay
// the first of the stored text, and the kludges behind them are control
// information all the same. `area` when no head kludge follows plain text
// lines there: the body, its tear and Origin lines and the tail kludges are
// never passed over.
std::size_t head_kludges_after_area(const TextLines& text, std::size_t area) {
    std::size_t i = area;
    while (i < text.size()) {
        const std::string& line = text[i];
        if (starts_soh(line))
            return (is_via_line(line) || get_kludge_kind(line) == 2) ? area : i;
        if (is_kludge_line(line) || is_tearline(line) || is_origin_line(line)) return area;
        while (i + 1 < text.size() && !ends_logical_line(text[i])) ++i;
        ++i;
    }
    return area;
}

}  // namespace

void xmsg_to_msg(const XMsg& x, MsgRec& rec) {
    rec.dest.zone = x.dest.zone;
    rec.dest.net = x.dest.net;
    rec.dest.node = x.dest.node;
    rec.dest.point = x.dest.point;
    rec.orig.zone = x.orig.zone;
    rec.orig.net = x.orig.net;
    rec.orig.node = x.orig.node;
    rec.orig.point = x.orig.point;
    rec.from = cut(field_text(x.from), 35);
    rec.to = cut(field_text(x.to), 35);
    rec.subject = cut(field_text(x.subj), 71);
    rec.date = cut(field_text(x.ftsc_date), 19);
    rec.attr = static_cast<std::uint16_t>(x.attr & 0xFFFF);
    rec.time = sqdate_to_unix(x.date_written);
}

void msg_to_xmsg(const MsgRec& rec, XMsg& x, bool arrived_now) {
    x.dest = SqAddr{rec.dest.zone, rec.dest.net, rec.dest.node, rec.dest.point};
    x.orig = SqAddr{rec.orig.zone, rec.orig.net, rec.orig.node, rec.orig.point};
    set_field_text(x.from, rec.from);
    set_field_text(x.to, rec.to);
    set_field_text(x.subj, rec.subject);
    set_field_text(x.ftsc_date, rec.date);
    x.date_written = unix_to_sqate(rec.time);
    if (arrived_now) x.date_arrived = unix_to_sqate(std::time(nullptr));
    x.attr = (x.attr & 0xFFFF0000u) | rec.attr;
}

void split_control_text(const TextLines& text, std::string& ctrl, std::string& body) {
    ctrl.clear();
    body.clear();
    // The AREA: line of echomail stays the first line of the stored text;
    // the kludges after it are control information all the same, where
    // Squish readers look for MSGID and REPLY.
    const std::size_t area = area_line_nodes(text);
    const std::size_t head_at = area > 0 ? head_kludges_after_area(text, area) : 0;
    for (std::size_t i = 0; i < head_at; ++i) body += text[i];
    bool head = true;
    bool continues = false;  // the previous head node did not end its line
    bool dropping = false;   // that node belonged to a dropped FMPT or TOPT line
    for (std::size_t i = head_at; i < text.size(); ++i) {
        const std::string& line = text[i];
        // Only ^A kludges before the first other line are control
        // information; a SEEN-BY line already belongs to the stored text.
        // A kludge longer than one node goes on in the next node.
        if (head && !continues && (!starts_soh(line) || is_via_line(line))) head = false;
        if (!head) {
            body += line;
            continue;
        }
        if (!continues)
            dropping = line.compare(0, 5, "\x01" "FMPT") == 0 || line.compare(0, 5, "\x01TOPT") == 0;
        continues = line.empty() || (line.back() != '\r' && line.back() != '\n');
        if (dropping) continue;
        std::string l = line;
        strip_line_ends(l);
        ctrl += l;
    }
}

TextLines stored_text_lines(const XMsg& x, const std::string& ctrl, std::string body) {
    std::size_t nul = body.find('\0');
    if (nul != std::string::npos) body.resize(nul);
    TextLines lines = ctrl_to_lines(ctrl);
    bool has_topt = false, has_fmpt = false;
    std::size_t intl = 0;
    for (std::size_t i = 0; i < lines.size() && is_kludge_line(lines[i]); ++i) {
        const std::string& l = lines[i];
        if (l.compare(0, 5, "\x01TOPT") == 0) has_topt = true;
        if (l.compare(0, 5, "\x01" "FMPT") == 0) has_fmpt = true;
        if (l.compare(0, 5, "\x01INTL") == 0) intl = i + 1;
    }
    if (!has_topt && x.dest.point != 0)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(intl),
                     strprintf("\x01TOPT %d\r", int(x.dest.point)));
    if (!has_fmpt && x.orig.point != 0)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(intl),
                     strprintf("\x01" "FMPT %d\r", int(x.orig.point)));
    // The control lines go before the text, after its AREA: line when
    // it begins with one: scripts see the AREA: line, the kludges and
    // the body, however the message was stored.
    TextLines body_lines = text_to_lines(body);
    const auto after_area =
        body_lines.begin() + static_cast<std::ptrdiff_t>(area_line_nodes(body_lines));
    body_lines.insert(after_area, std::make_move_iterator(lines.begin()),
                      std::make_move_iterator(lines.end()));
    return body_lines;
}

}  // namespace qordep
