// Matchers whose rules are texts: NAME, SUBJECT, TEXTSTRING, KLUDGE and
// ECHONAME, and the searches over the message text they share.

#include <optional>
#include <string>

#include "config/config.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/text.h"
#include "config/text_blocks.h"
#include "message/message.h"
#include "message/parse.h"
#include "select/matchers.h"

namespace qordep {

namespace {

// Tests message texts against patterns: sender or recipient name, subject, body lines, kludge
// words and the area tag. Direct data is compared without macro expansion, while a block is
// searched item by item until one matches. NAME, SUBJECT and ECHONAME have a single text to test
// and share pattern_block; TEXTSTRING and KLUDGE scan the message lines through the search_
// functions. The relaxed flag chooses between containment ignoring case and exact equality, and
// has no effect where an expression decides.
const char* P(const std::string& s) { return s.c_str(); }

// Works on a copy and removes the whole run of trailing CR and LF, so a stored line ending in both
// still equals a pattern without them.
std::string without_eol(const std::string& node) {
    std::string s = node;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// NAME, SUBJECT and ECHONAME blocks: an expression decides where one was
// compiled, otherwise the pattern is expanded now and compared as text (the
// whole expansion, however long it grew). `log_format` may be null.
Result<int> pattern_block(const Config& cfg, MacroSource& macros,
                          const BlockList<TextPatternDef>& list, const std::string& name,
                          const char* no_such, const std::string& text, bool relaxed,
                          const char* log_format) {
    const auto found = find_block(list, name, no_such);
    if (!found.ok()) return found.status();
    for (const TextPatternDef& item : found.value()->items) {
        if (item.rx.valid()) {
            if (item.rx.search(text)) return 1;
            // A compiled expression that does not match settles this item; its pattern is not
            // tried as text afterwards.
            continue;
        }
        const std::string pattern = expanded(cfg, macros, item.pattern);
        if (log_format) write_log(4, log_format, P(text), P(pattern));
        if (match_string(text, pattern, relaxed)) return 1;
    }
    return 0;
}

// A kludge name matches as a whole word: after the pattern the word must end
// or go on with its colon (REPLY must not find REPLYADDR).
bool kludge_contains(const std::string& word, const std::string& text) {
    const bool ends_in_colon = text.back() == ':';
    for (std::size_t from = 0;;) {
        std::size_t at = ifind(std::string_view(word).substr(from), text);
        if (at == std::string::npos) return false;
        // The hit is relative to the shortened view, so the start offset is added back to index
        // into word.
        at += from;
        const std::size_t end = at + text.size();
        // With REPLY sought in REPLYADDR, end is 5 and word[5] is A, so this hit is rejected and
        // the search resumes one character further on. In REPLY: the same position holds the colon
        // and the hit counts. A pattern that brings its own colon needs no such check.
        if (ends_in_colon || end == word.size() || word[end] == ':') return true;
        from = at + 1;
    }
}

}  // namespace

// Strict mode wants a whole line equal to text; relaxed mode wants text somewhere within a line.
// An empty text matches the first line in relaxed mode, but with no lines at all the result is
// false.
bool search_text_lines(const TextLines& lines, const std::string& text, bool relaxed) {
    for (const std::string& node : lines) {
        const std::string line = without_eol(node);
        if (relaxed) {
            if (text.empty() || ifind(line, text) != std::string::npos) return true;
        } else if (line == text) {
            return true;
        }
    }
    return false;
}

bool match_text_patterns(const TextLines& lines, const Regex& rx) {
    for (const std::string& node : lines)
        if (rx.search(without_eol(node))) return true;
    return false;
}

// Compares only the first word of each kludge line, never the value after it. Strict mode needs
// the exact word, including the leading 0x01 byte and any colon.
bool search_kludges(const Config& cfg, const TextLines& lines, const std::string& text,
                    const Regex* rx, bool relaxed) {
    // With expressions switched off in the settings, the search falls back to text, which is why
    // callers pass the pattern along with the expression.
    if (!cfg.settings.use_regexp) rx = nullptr;
    for (const std::string& node : lines) {
        if (!is_kludge_line(node)) continue;
        std::size_t end = 0;
        while (end < node.size() && !is_blank(node[end])) ++end;
        std::string word = node.substr(0, end);
        // A kludge alone on its line still ends at the line end.
        word = without_eol(word);
        if (rx) {
            if (rx->search(word)) return true;
        } else if (relaxed) {
            if (text.empty() || kludge_contains(word, text)) return true;
        } else if (word == text) {
            return true;
        }
    }
    return false;
}

Result<int> select_name(const Config& cfg, MacroSource& macros, const MsgRec& m,
                        const std::string& data, int side, bool block, bool relaxed) {
    // Points into m, so the header's name is not copied. A side other than the two known ones is
    // logged and gives 0 instead of a fatal status.
    const std::string* name = nullptr;
    if (side == kSideFrom) name = &m.from;
    else if (side == kSideTo) name = &m.to;
    else {
        write_log_text(3, "select_name error: fromTo is not FROM or TO");
        return 0;
    }
    if (!block) return match_string(*name, cut(data, 35), relaxed);
    return pattern_block(cfg, macros, cfg.text.name, data,
                         "select_name: no such <Data Name> : `%s'\n", *name, relaxed,
                         "select_name: compare `%s' in msg and `%s' in block ");
}

Result<int> select_subject(const Config& cfg, MacroSource& macros, const MsgRec& m,
                           const std::string& data, bool block, bool relaxed) {
    const std::string& subject = m.subject;
    if (!block) return match_string(subject, cut(data, 71), relaxed);
    return pattern_block(cfg, macros, cfg.text.subject, data,
                         "select_subject: no such <Data Subject> : `%s'\n", subject, relaxed,
                         "select_subject: compare `%s' in msg and `%s' in block ");
}

Result<int> select_textstr(const Config& cfg, MacroSource& macros, const TextLines& text,
                           const std::string& data, bool block, bool relaxed) {
    if (!block) return search_text_lines(text, cut(data, 255), relaxed);
    const auto found = find_block(cfg.text.textstring, data,
                                  "select_textstr error: no such <Data TextString> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const TextStringDef& item : b.items) {
        // Each item scans all lines before the next item is tried. Macros are expanded only for
        // items without an expression, and relaxed applies only to those.
        const bool ok = item.rx.valid()
                            ? match_text_patterns(text, item.rx)
                            : search_text_lines(text, expanded(cfg, macros, item.pattern), relaxed);
        if (ok) return 1;
    }
    return 0;
}

Result<int> select_kludge(const Config& cfg, const TextLines& text, const std::string& data,
                          bool block, bool relaxed) {
    if (!block) {
        std::string rest = data, word;
        while (get_word(rest, word)) {
            const bool positive = word[0] != '!';
            // Direct data is written without the 0x01 byte that starts the stored word, so it is
            // added here, after the ! is taken off.
            const std::string pattern = "\x01" + (positive ? word : word.substr(1));
            // All words must hold: "PID: !TID:" gives 1 only if PID: is found and TID: is not. If
            // there are no words, the loop is skipped and the answer is 1.
            if (search_kludges(cfg, text, pattern, nullptr, relaxed) != positive) return 0;
        }
        return 1;
    }
    const auto found =
        find_block(cfg.text.kludge, data, "select_kludge error: no such <Data Kludge> : `%s'\n");
    if (!found.ok()) return found.status();
    const auto& b = *found.value();
    for (const KludgeSet& set : b.items) {
        // A set is an AND of its patterns, each wanted present or absent by its positive flag; an
        // empty set matches. The patterns are used as stored, without macro expansion.
        bool all = true;
        for (const KludgePattern& p : set.patterns) {
            const Regex* rx = p.rx.valid() ? &p.rx : nullptr;
            if (search_kludges(cfg, text, p.pattern, rx, relaxed) != p.positive) {
                all = false;
                break;
            }
        }
        if (all) return 1;
    }
    return 0;
}

Result<int> select_echoname(const Config& cfg, MacroSource& macros, const TextLines& text,
                            const std::string& data, bool block, bool relaxed) {
    const std::optional<std::string> tag = find_area_line(text);
    // Without an area line nothing matches, not even an empty relaxed pattern, which match_string
    // would accept.
    if (!tag) return 0;
    if (!block) return match_string(*tag, cut(data, 19), relaxed);
    return pattern_block(cfg, macros, cfg.text.echoname, data,
                         "select_name: no such <Data EchoName> : `%s'\n", *tag, relaxed, nullptr);
}

// An unknown block and an empty one both give false and leave out untouched. The pattern is handed
// over with its macros unexpanded.
bool block_first_string(const Config& cfg, const std::string& name, std::string& out) {
    const auto* b = cfg.text.name.find(name);
    if (!b || b->items.empty()) return false;
    out = b->items.front().pattern;
    return true;
}

// name_in_out enters as the block name and leaves as the first pattern, so a caller that still
// needs the name must keep a copy. An empty block succeeds with an empty string; on failure the
// name is unchanged.
Status block_first_subject(const Config& cfg, std::string& name_in_out, const char* caller) {
    const auto* b = cfg.text.subject.find(name_in_out);
    if (!b)
        return Status::fatal(
            strprintf("%s no such <Data Subject> : `%s'\n", caller, P(name_in_out)));
    name_in_out = b->items.empty() ? std::string() : b->items.front().pattern;
    return Status();
}

}  // namespace qordep
