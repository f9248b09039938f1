/*
 * Drops, trims or disables kludge lines according to the table id that kludge_line_id finds for
 * them. invalidate_kludges keeps the lines and alters them in place, whereas strip_netmail_kludges
 * shortens the text and sends FLAGS lines through filter_flags_line.
 */
#include "compose/kludge_filters.h"

#include <vector>

#include "base/log.h"
#include "base/names.h"
#include "base/text.h"

namespace qordep {

namespace {

// The words of one line without its line end.
std::string line_body(const std::string& line) {
    std::string s = line;
    strip_eol(s);
    return s;
}

}  // namespace

int kludge_line_id(const std::string& line) {
    if (!is_kludge_line(line) || line.size() < 2) return -1;
    const std::string_view text = kludge_line_text(line);
    const KludgeRow* row = text.empty() ? nullptr : match_kludge_name(text.substr(1));
    return row ? row->id : -1;
}

void invalidate_kludges(TextLines& text, bool all) {
    for (std::string& line : text) {
        if (!is_kludge_line(line)) continue;
        if (!all) {
            switch (kludge_line_id(line)) {
                case KL_DOMAIN: case KL_FMPT: case KL_INTL: case KL_MSGID: case KL_TOPT: case KL_VIA:
                    // Continues the loop over the lines, not the switch, so these kludges keep
                    // their first character.
                    continue;
                default:
                    break;
            }
        }
        line[0] = '@';
    }
}

void filter_flags_line(std::string& line) {
    const std::vector<std::string> words = split_words(line_body(line));
    std::string kept;
    // Starts at 1 to skip the FLAGS word itself; 0xffff is the look-up's answer for a word that is
    // no flag name, and those words are kept.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (flag_from_name(words[i]) != 0xffff) continue;
        if (!kept.empty()) kept += ' ';
        kept += words[i];
    }
    // The line end was stripped before splitting, so the carriage return is put back here.
    line = kept.empty() ? std::string() : std::string("\x01" "FLAGS ") + kept + "\r";
}

void strip_netmail_kludges(TextLines& text) {
    // Write position for compacting in place: a dropped line does not advance it, and later lines
    // move down over the gap.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string& line = text[i];
        // Every kludge dropped or filtered here starts with SOH; the text
        // lines and SEEN-BY lines of an echomail message need no look-up.
        const int id = !line.empty() && line[0] == '\x01' ? kludge_line_id(line) : -1;
        switch (id) {
            case KL_DOMAIN: case KL_FMPT: case KL_INTL: case KL_TOPT: case KL_VIA: case KL_RECV:
                continue;
            case KL_FLAGS:
                filter_flags_line(line);
                break;
            default:
                break;
        }
        if (kept != i) text[kept] = std::move(line);
        ++kept;
    }
    text.resize(kept);
}

void apply_invalidations(const MsgRec& rec, TextLines& text, int level, const char* vias_log,
                         const char* kludges_log, bool all_kludges) {
    // A null `vias_log` turns this step off; `kludges_log` has no such test and must be a real
    // string whenever ST_INVKLUDGES can be set.
    if (vias_log && (rec.status & ST_INVALIDVIAS)) {
        write_log(level, "%s", vias_log);
        hide_via_lines(text);
    }
    if (rec.status & ST_INVKLUDGES) {
        write_log(level, "%s", kludges_log);
        invalidate_kludges(text, all_kludges);
    }
}

}  // namespace qordep
