// Parsing a message read from an area, and the loop checks on its Via lines.
#include "message/parse.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "config/aka.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "base/version.h"
#include "message/line_buffers.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';

// The kludge row a line names (after its first character); the value is the
// text after the name, one colon and one more character.
const KludgeRow* lookup_kludge(std::string_view rest, std::string& value) {
    const KludgeRow* row = match_kludge_name(rest);
    if (!row) return nullptr;
    std::size_t pos = std::string_view(row->name).size();
    if (pos < rest.size() && rest[pos] == ':') ++pos;
    ++pos;
    value = pos < rest.size() ? std::string(rest.substr(pos)) : std::string();
    return row;
}

bool is_word_sep(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n'; }

std::string first_word(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_blank(text[j]) && text[j] != '\r' && text[j] != '\n') ++j;
    return text.substr(i, j - i);
}

std::string aka_text(const Addr& a) {
    std::string s = addr_to_str(a);
    if (!a.domain.empty()) s += "@" + a.domain;
    return s;
}

// The local time of a Via stamp, daylight saving off.
std::time_t via_stamp_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}

}  // namespace

bool parse_first_address(const std::string& text, Addr& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_word_sep(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_word_sep(text[j])) ++j;
        if (j > i) {
            Addr a;
            if (str_to_addr(text.substr(i, j - i), a)) {
                out = a;
                return true;
            }
        }
        i = j;
    }
    return false;
}

std::uint32_t parse_kludges(const Config& cfg, KludgeBuffers& k, Addr& orig, Addr& dest) {
    std::uint32_t bits = 0;
    if (k.has_fmpt) orig.point = static_cast<std::uint16_t>(parse_int(k.fmpt));
    if (k.has_topt) dest.point = static_cast<std::uint16_t>(parse_int(k.topt));

    bool zonegated = false;
    if (!k.intl.empty()) {
        std::vector<std::string> words = split_words(k.intl);
        Addr idest, iorig;
        if (words.size() < 2 || !str_to_addr(words[0], idest) || !str_to_addr(words[1], iorig)) {
            k.intl.clear();
            write_log(3, "parse_kludges: INTL not valid, ignored\n");
        } else {
            bits |= ST_INTL;
            orig.zone = iorig.zone;
            if (dest.net == idest.net && dest.node == idest.node) {
                dest.zone = idest.zone;
            } else {
                zonegated = true;
                dest.zone = orig.zone;
            }
        }
    }
    if (orig.zone == 0) {
        write_log(3, "parse_kludges: try to fetch zone from MSGID\n");
        Addr a;
        if (str_to_addr(first_word(k.msgid), a) && a.net == orig.net && a.node == orig.node &&
            a.point == orig.point) {
            orig.zone = a.zone;
        } else if (!k.msgid.empty()) {
            write_log(3, "parse_kludges: MSGID not valid or doesn't match, ignored\n");
        }
    }
    if (orig.zone == 0) {
        write_log(3, "parse_kludges: try to fetch zone from REPLYTO\n");
        Addr a;
        if (!k.reply.empty() && str_to_addr(first_word(k.reply), a) && a.net == dest.net &&
            a.node == dest.node && a.point == dest.point) {
            orig.zone = a.zone;
        } else if (!k.reply.empty()) {
            write_log(3, "parse_kludges: REPLYTO not valid or doesn't match, ignored\n");
        }
    }
    if (zonegated) write_log(3, "parse_kludges: zonegating detected (who cares? ;-)\n");
    if (orig.zone == 0) {
        write_log(3, "parse_kludges: fetch def zone from MainAddress\n");
        orig.zone = cfg.settings.main_address.zone;
    }
    if (dest.zone == 0) dest.zone = orig.zone;
    if (dest.zone != orig.zone) bits |= ST_INTERZONE;
    return bits;
}

std::uint32_t check_vias(const TextLines& vias, const Addr& aka, MsgRec& msg) {
    std::uint32_t bits = 0;
    int after_us = 0;
    bool have_prev = false;
    Addr prev;
    for (const std::string& line : vias) {
        Addr a;
        const std::string rest = line.size() > 5 ? line.substr(5) : std::string();
        if (!parse_first_address(rest, a)) continue;
        if (addr_equal(a, aka)) {
            bits |= ST_SEEN;
        } else if (have_prev && addr_equal(prev, aka)) {
            ++after_us;
            if (after_us == 1) bits |= ST_LOOP;
            else if (after_us <= 3) bits |= ST_LOOP2;
        }
        prev = a;
        have_prev = true;
    }
    msg.vias_after_us = after_us;
    if (have_prev && addr_equal(prev, aka)) {
        bits |= ST_LASTVIA;
        // The stamp follows the address word: "^AVia <addr> @YYYYMMDD.HHMMSS...".
        const std::string& last = vias.back();
        const std::string rest = last.size() > 5 ? last.substr(5) : std::string();
        int y, mo, d, h, mi, s;
        if (std::sscanf(rest.c_str(), "%*s @%4d%2d%2d.%2d%2d%2d.", &y, &mo, &d, &h, &mi, &s) == 6)
            msg.last_via_time = via_stamp_time(y, mo, d, h, mi, s);
    }
    return bits;
}

bool check_zaloop(const Config& cfg, const TextLines& vias, const Addr& route_to,
                  const std::string& system) {
    Addr aka;
    match_aka(cfg, system, route_to, aka);
    bool seen = false;
    for (const std::string& line : vias) {
        Addr a;
        if (!parse_first_address(line, a)) continue;
        if (seen && addr_equal(a, route_to)) return true;
        if (addr_equal(a, aka)) seen = true;
    }
    return false;
}

namespace {

// Every message tossed gets one, the same for one address within a second:
// the last is kept, and handed out without a copy.
const std::string& via_line_for(const Addr& aka) {
    thread_local Addr last_aka;
    thread_local std::string last_stamp, last_line;
    std::string stamp = systime_stamp();
    if (last_line.empty() || stamp != last_stamp || !addr_equal(aka, last_aka) ||
        aka.domain != last_aka.domain) {
        last_line = std::string(1, kSoh) + "Via " + aka_text(aka) + " " + stamp + " " +
                    kProgramName + " " + version_text() + "\r";
        last_stamp = std::move(stamp);
        last_aka = aka;
    }
    return last_line;
}

}  // namespace

std::string make_via_line(const Addr& aka) { return via_line_for(aka); }

void add_via_line(TextLines& text, const Addr& aka) {
    push_line(text, std::string_view(via_line_for(aka)).substr(0, kLineMax));
}

void copy_origin_line(const TextLines& text, std::string& out) {
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        if (is_origin_line(*it)) {
            out = *it;
            return;
        }
    }
}

bool get_echo_from(const std::string& line, Addr& out) {
    const std::size_t open = line.rfind('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || open > close) return false;
    std::size_t i = open + 1;
    while (i < close && !is_digit(line[i])) ++i;
    if (i >= close) return false;
    const std::string text = line.substr(i, close - i);
    Addr a;
    if (!str_to_addr(text, a)) {
        write_log(4, "get_echo_from: error parsing origin address:`%s'\n", text.c_str());
        return false;
    }
    out = a;
    return true;
}

std::uint16_t attr_to_flavor(std::uint16_t attr, std::uint16_t flags) {
    std::uint16_t f = 0;
    if (attr & ATTR_HOLD) f |= FLAV_HOLD;
    if (flags & FLAG_IMM) f |= FLAV_IMM;
    if (attr & ATTR_CRASH) f |= FLAV_CRASH;
    if (flags & FLAG_DIR) f |= FLAV_DIR;
    return f ? f : std::uint16_t(FLAV_NORMAL);
}

std::optional<std::string> find_area_line(const TextLines& text) {
    const std::size_t at = area_line_index(text);
    if (at == text.size()) return std::nullopt;
    std::string tag = text[at].substr(5);
    std::size_t i = 0;
    while (i < tag.size() && is_blank(tag[i])) ++i;
    tag.erase(0, i);
    // Line ends first, then blanks: "AREA:FOO \r" names FOO.
    while (!tag.empty() && (tag.back() == '\r' || tag.back() == '\n' || is_blank(tag.back())))
        tag.pop_back();
    return tag;
}

ParseContext parse_context_for(const Config& cfg, int kind, const std::string& tag,
                               std::string system) {
    ParseContext area;
    const KindTraits& traits = *cfg.areas.rows().at(std::size_t(kind)).traits;
    area.echo_tag_outside_text = traits.echo_tag_outside_text;
    area.origin_line_sender = traits.origin_line_sender;
    area.echo_area = area_is_echo(cfg, kind, tag);
    area.system = std::move(system);
    return area;
}

namespace {

// What one pass over a message's lines finds.
struct TextScan {
    std::uint32_t status = 0;  // ST_ROUTEDECHO, ST_ECHOMAIL
    std::uint16_t flags = 0;   // from the first FLAGS kludge
    int body = 0;              // lines of text proper
    KludgeBuffers kludges;
};

// A kludge line of the current message: `node` is the whole line, `value`
// what follows the kludge's name. Via lines are collected in `vias`, each
// ending in CR.
void note_kludge(const KludgeRow& row, std::string& value, const std::string& node,
                 TextScan& scan, TextLines& vias) {
    KludgeBuffers& k = scan.kludges;
    switch (row.id) {
        case KL_AREA:
            if (scan.body == 0) scan.status |= ST_ROUTEDECHO;
            break;
        case KL_FLAGS:
            if (scan.flags == 0) scan.flags = flags_from_str(value);
            break;
        case KL_FMPT: k.fmpt = value; k.has_fmpt = true; break;
        case KL_TOPT: k.topt = value; k.has_topt = true; break;
        case KL_INTL: k.intl = value; break;
        case KL_MSGID: k.msgid = value; break;
        case KL_REPLY: k.reply = value; break;
        case KL_VIA: {
            std::string copy = node;
            if (!ends_logical_line(node)) {
                write_log(0, "no <cr> at end,  fucking BiP here?\n");
                if (node.size() <= 254) copy += '\r';
            }
            vias.push_back(std::move(copy));
            break;
        }
        default:
            break;
    }
}

// Reads the kludges and counts the body lines; the last line gets the CR
// it lacks.
TextScan scan_text(TextLines& text, TextLines& vias) {
    TextScan scan;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string& node = text[i];
        if (is_kludge_line(node)) {
            const std::string_view line = kludge_line_text(node);
            std::string value;
            const KludgeRow* row = line.empty() ? nullptr : lookup_kludge(line.substr(1), value);
            if (row) note_kludge(*row, value, node, scan, vias);
        } else if (!is_tearline(node) && !is_origin_line(node)) {
            // Squish and JAM readers put the kludges of the control information
            // before the text, so the AREA: line is the first body line, not
            // necessarily the first node.
            if (scan.body == 0 && node.compare(0, 5, "AREA:") == 0) scan.status |= ST_ECHOMAIL;
            ++scan.body;
        }
        if (i + 1 == text.size() && !ends_logical_line(node) && node.size() <= 254) node += '\r';
    }
    return scan;
}

// The address without its domain.
Addr net_address(const Addr& a) {
    Addr out;
    out.zone = a.zone;
    out.net = a.net;
    out.node = a.node;
    out.point = a.point;
    return out;
}

// Where the origin line names the sender, it becomes the message's origin;
// the packet's origin is kept as the first.
void take_origin_line_sender(MsgRec& msg, const TextLines& text) {
    std::string line;
    copy_origin_line(text, line);
    Addr from;
    if (get_echo_from(line, from)) {
        msg.first_orig = msg.orig;
        msg.orig = from;
    } else {
        write_log(4, "parse_msg error: origin not found or incorrect:`%s'\n", line.c_str());
    }
}

}  // namespace

void parse_msg(const Config& cfg, MsgRec& msg, TextLines& text, TextLines& vias,
               const ParseContext& area) {
    const std::string& system = area.system;
    TextScan scan = scan_text(text, vias);
    std::uint32_t status = msg.status | scan.status;
    const std::uint16_t flags = scan.flags;
    const int body = scan.body;
    KludgeBuffers& k = scan.kludges;

    // Other tossers keep the echo tag of Squish and JAM mail outside the text:
    // in such an area defined echomail, a message counts as echomail without
    // an AREA: line, so that reading the base does not stamp a Via line on it.
    if (area.echo_tag_outside_text && area.echo_area)
        status |= ST_ECHOMAIL;

    Addr dest = net_address(msg.dest), orig = net_address(msg.orig);
    status |= parse_kludges(cfg, k, orig, dest);

    Addr aka;
    match_aka(cfg, system, dest, aka);
    if (log_wanted(3))
        write_log(3, "parse_msg: aka matching for Data System %s : to=%s   aka=%s\n", system.c_str(),
                  addr_to_str(dest).c_str(), addr_to_str(aka).c_str());

    status |= check_vias(vias, aka, msg);

    if (!(status & ST_LASTVIA) && !((status & ST_ECHOMAIL) && !cfg.settings.touch_echomail)) {
        add_via_line(text, aka);
        status |= ST_CHANGED;
    }

    msg.dest = dest;
    msg.orig = orig;
    if (area.origin_line_sender && (area.echo_area || (status & ST_ECHOMAIL)))
        take_origin_line_sender(msg, text);
    // The origin's domain is our AKA's, also when the origin comes from the
    // Origin line: a JAM header written from a packet then holds the origin
    // as the base's own write-back of the message writes it.
    msg.orig.domain = aka.domain;

    if (body == 0) status |= ST_NULL;

    msg.flags = flags;
    msg.status = status;
    msg.flavour = attr_to_flavor(msg.attr, flags);
    msg.route_to = msg.dest;
    msg.aka_domain = aka.domain;
    msg.reply = k.reply;
    msg.msgid = k.msgid;
    msg.intl = k.intl;
    msg.line_count = body;
    msg.length_cache = 0;
}

}  // namespace qordep
