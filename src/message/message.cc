// Messages in memory: the summary line, the kludge table and the text-line helpers.
#include "message/message.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "base/log.h"
#include "base/text.h"
#include "message/line_buffers.h"

namespace qordep {

void log_message_line(MsgRec& m, std::int32_t msgnum) {
    if (m.status & ST_LOGGED) return;
    if (log_wanted(1))
        write_log(1, "%d %s (%s) -> %s (%s)\n", int(msgnum), m.from.c_str(),
                  addr_to_str(m.orig).c_str(), m.to.c_str(), addr_to_str(m.dest).c_str());
    m.status |= ST_LOGGED;
}

const std::vector<KludgeRow>& kludge_table() {
    static const std::vector<KludgeRow> table = {
        {"AREA", KL_AREA, 1},   {"DOMAIN", KL_DOMAIN, 1}, {"FLAGS", KL_FLAGS, 1},
        {"FMPT", KL_FMPT, 1},   {"INTL", KL_INTL, 1},     {"MSGID", KL_MSGID, 1},
        {"PATH", KL_PATH, 2},   {"PID", KL_PID, 1},       {"REPLY", KL_REPLY, 1},
        {"SEEN-BY", KL_SEENBY, 2}, {"TID", KL_TID, 1},    {"TOPT", KL_TOPT, 1},
        {"Via", KL_VIA, 2},     {"Recv", KL_RECV, 2},
    };
    return table;
}

const KludgeRow* match_kludge_name(std::string_view body) {
    if (body.empty()) return nullptr;
    // Every kludge line of every message comes here, several times: only the
    // rows of the same first letter are tried, in table order, and the rest
    // of the name is compared letter by letter, without a call.
    static const std::array<std::vector<const KludgeRow*>, 256> by_first = [] {
        std::array<std::vector<const KludgeRow*>, 256> rows;
        for (const KludgeRow& row : kludge_table())
            rows[static_cast<unsigned char>(ascii_upper(row.name[0]))].push_back(&row);
        return rows;
    }();
    for (const KludgeRow* row_at : by_first[static_cast<unsigned char>(ascii_upper(body[0]))]) {
        const KludgeRow& row = *row_at;
        const char* name = row.name;
        std::size_t n = 1;
        while (name[n] != '\0' && n < body.size() && ascii_upper(name[n]) == ascii_upper(body[n])) ++n;
        if (name[n] != '\0') continue;
        // REPLYADDR is no REPLY kludge.
        if (body.size() == n) return &row;
        const char next = body[n];
        if (next == ':' || next == ' ' || next == '\t') return &row;
    }
    return nullptr;
}

std::string_view kludge_line_text(const std::string& line) {
    std::string_view text = std::string_view(line).substr(0, 127);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

namespace {

constexpr char kSoh = '\x01';

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Texts end at their first NUL byte, as the stored message bodies do.
std::size_t c_length(const std::string& text) {
    std::size_t nul = text.find('\0');
    return nul == std::string::npos ? text.size() : nul;
}

}  // namespace

// These are asked of every line of a message, several times a message: the
// first byte rules out nearly every line before a comparison is made.
bool is_tearline(const std::string& text) {
    if (text.empty() || text[0] != '-') return false;
    // A tear line stored with CR LF is still a tear line: both end a line.
    return starts_with(text, "--- ") || text == "---\r" || text == "---\r\n";
}

bool is_origin_line(const std::string& text) {
    return !text.empty() && text[0] == ' ' && starts_with(text, " * Origin:");
}

bool is_via_line(const std::string& text) {
    return text.size() >= 4 && text[0] == kSoh && iequals(std::string_view(text).substr(1, 3), "Via");
}

bool is_kludge_line(const std::string& text) {
    if (text.empty()) return false;
    return text[0] == kSoh || (text[0] == 'S' && starts_with(text, "SEEN-BY"));
}

int get_kludge_kind(const std::string& text) {
    std::string_view rest(text);
    if (!rest.empty() && rest[0] == kSoh) rest.remove_prefix(1);
    for (const KludgeRow& row : kludge_table()) {
        std::string_view name(row.name);
        if (rest.substr(0, name.size()) != name) continue;
        // Only the whole word counts: REPLYADDR is no REPLY kludge.
        if (rest.size() == name.size()) return static_cast<int>(row.kind);
        char next = rest[name.size()];
        if (next == ':' || next == ' ' || next == '\t' || next == '\r' || next == '\n')
            return static_cast<int>(row.kind);
    }
    return 0;
}

bool ends_logical_line(const std::string& node) {
    if (node.empty()) return false;
    if (node.back() == '\r') return true;
    return node.size() >= 2 && node[node.size() - 1] == '\n' && node[node.size() - 2] == '\r';
}

std::size_t text_length(const TextLines& lines) {
    std::size_t total = 0;
    for (const std::string& line : lines) total += line.size();
    return total;
}

void append_text_lines(TextLines& lines, std::string_view text) {
    std::size_t pos = 0;
    const std::size_t end = text.size();
    // Room for a line per CR at once, rather than growing by doubling; a
    // reused text keeps the room of its last message.
    if (lines.empty() && lines.capacity() == 0) {
        std::size_t crs = 0;
        for (const char* p = text.data(); p != nullptr; ++crs) {
            p = static_cast<const char*>(std::memchr(p, '\r', std::size_t(text.data() + end - p)));
            if (p != nullptr) ++p;
        }
        lines.reserve(crs);
    }
    while (pos < end) {
        std::size_t start = pos;
        // Up to and including the first CR, at most kLineMax characters.
        const std::size_t limit = std::min(end - start, kLineMax);
        const void* cr = std::memchr(text.data() + start, '\r', limit);
        pos = cr ? std::size_t(static_cast<const char*>(cr) - text.data()) + 1 : start + limit;
        if (pos < end && text[pos] == '\n' && pos - start < kLineMax) ++pos;
        push_line(lines, text.substr(start, pos - start));
    }
}

TextLines text_to_lines(std::string_view text) {
    TextLines lines;
    append_text_lines(lines, text.substr(0, text.find('\0')));
    return lines;
}

TextLines string_to_lines(const std::string& text) {
    constexpr std::size_t kPiece = 254;
    TextLines lines;
    const std::size_t end = c_length(text);
    if (end == 0) {
        lines.emplace_back("\r");
        return lines;
    }
    std::size_t pos = 0;
    while (pos < end) {
        std::string piece = text.substr(pos, std::min(kPiece, end - pos));
        pos += piece.size();
        if (piece.size() < kPiece || pos == end) piece += '\r';
        lines.push_back(std::move(piece));
    }
    return lines;
}

void append_line(TextLines& lines, const std::string& text) {
    lines.push_back(cut(text, kLineMax));
}

namespace {

// One past the last node of the logical line that begins at node `from`.
std::size_t logical_line_end(const TextLines& lines, std::size_t from) {
    std::size_t end = from + 1;
    while (end < lines.size() && !ends_logical_line(lines[end - 1])) ++end;
    return end;
}

}  // namespace

std::size_t area_line_nodes(const TextLines& text) {
    if (text.empty() || !starts_with(text[0], "AREA:")) return 0;
    return logical_line_end(text, 0);
}

std::size_t area_line_index(const TextLines& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_kludge_line(lines[i])) continue;
        return starts_with(lines[i], "AREA:") ? i : lines.size();
    }
    return lines.size();
}

void append_area_line_first(std::string& out, const TextLines& lines) {
    const std::size_t area_at = area_line_index(lines);
    std::size_t from = 0;
    if (area_at > 0 && area_at < lines.size()) {
        const std::size_t end = logical_line_end(lines, area_at);
        for (std::size_t i = area_at; i < end; ++i) out += lines[i];
        for (std::size_t i = 0; i < area_at; ++i) out += lines[i];
        from = end;
    }
    for (std::size_t i = from; i < lines.size(); ++i) out += lines[i];
}

void insert_lines(TextLines& lines, const TextLines& insert, int n, bool raw) {
    if (n == 0) {
        // Before everything, except that echomail keeps its AREA: line in
        // front: a text that no longer begins with it is netmail to every
        // reader, and its tag is lost. The lines go right behind it, before
        // the kludges that follow it.
        const std::size_t area_at = area_line_index(lines);
        if (area_at < lines.size()) {
            const std::size_t at = logical_line_end(lines, area_at);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(),
                         insert.end());
            return;
        }
        n = 1;
        raw = true;
    }
    // The area line of an echomail is no body line: read from a base it
    // follows the kludges that the base keeps apart from the text.
    const std::size_t area_at = raw ? lines.size() : area_line_index(lines);
    // Finds the node before which the copies go; lines.size() means the end.
    std::size_t at = lines.size();
    int count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& node = lines[i];
        if (raw) {
            if (++count == n) {
                at = i;
                break;
            }
            continue;
        }
        if (is_kludge_line(node) || i == area_at) {
            if (get_kludge_kind(node) == 2) {
                at = i;
                break;
            }
            continue;
        }
        if ((is_tearline(node) || is_origin_line(node)) && n != -1) {
            at = i;
            break;
        }
        bool starts_line = i == 0 || ends_logical_line(lines[i - 1]);
        if (starts_line && ++count == n) {
            at = i;
            break;
        }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
}

bool delete_line(TextLines& lines, int n, bool raw) {
    // The area line of an echomail is no body line here either, so that
    // line numbers agree with insert_lines.
    const std::size_t area_at = raw ? lines.size() : area_line_index(lines);
    int count = 0;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::size_t first = i;
        std::size_t last = i;
        while (last + 1 < lines.size() && !ends_logical_line(lines[last])) ++last;
        const std::string& head = lines[first];
        bool skipped = !raw && (is_kludge_line(head) || is_tearline(head) ||
                                is_origin_line(head) || first == area_at);
        if (!skipped && ++count == n) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
                        lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
            return true;
        }
        i = last + 1;
    }
    return false;
}

void hide_via_lines(TextLines& lines) {
    for (std::string& line : lines)
        if (is_via_line(line)) line[0] = '@';
}

void show_scanning(const Config& cfg, const std::string& tag, std::int32_t msgnum) {
    if (!cfg.settings.chat) return;
    std::printf("Scanning %s         %d\r", upper(tag).c_str(), msgnum);
    std::fflush(stdout);
}

TextLines ctrl_to_lines(const std::string& ctrl) {
    TextLines lines;
    std::string line;
    std::size_t n = ctrl.find('\0');
    if (n == std::string::npos) n = ctrl.size();
    for (std::size_t i = 0; i < n; ++i) {
        line += ctrl[i];
        bool last = i + 1 >= n || ctrl[i + 1] == '\x01';
        if (last || line.size() == kLineMax) {
            if (line.size() < kLineMax) line += '\r';
            lines.push_back(std::move(line));
            line.clear();
        }
    }
    return lines;
}

}  // namespace qordep
