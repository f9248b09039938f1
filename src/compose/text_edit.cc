/*
 * Edits a message text held as a list of nodes, where one logical line may run over several nodes.
 * Deletions work on logical lines: logical_line_end finds the last node, the test looks at the
 * first node, and the whole run goes or stays. Substitutions work node by node: split_node takes
 * the line end off, a replacer builds the new body, and refit_node puts the line end back and
 * splits what has grown too long. A KludgeKill rule is filled first, by add_direct_kludges or
 * add_block_kludges, and then handed to kill_kludges.
 */
#include "compose/text_edit.h"

#include <iterator>

#include "base/log.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';

// The node without its line end, and that line end (none, CR or CR LF).
struct SplitNode {
    std::string body;
    std::string ending;
};
SplitNode split_node(const std::string& node) {
    SplitNode s{node, std::string()};
    // Characters come off the back and go in front of those already taken, so CR LF keeps its
    // order.
    while (!s.body.empty() && (s.body.back() == '\r' || s.body.back() == '\n')) {
        s.ending.insert(s.ending.begin(), s.body.back());
        s.body.pop_back();
    }
    return s;
}

// A rewritten node: the new text with the node's own line end, split into
// further nodes when it no longer fits one, so that nothing is cut and no
// line is joined to the next.
TextLines refit_node(std::string body, const std::string& ending) {
    TextLines out;
    while (body.size() + ending.size() > kLineMax) {
        // A body that fits alone but not with its line end gives up fewer characters, so the last
        // node still has text before the line end. With a limit of 255, a body of 255 and a CR
        // make 256: 254 characters go out and one stays with the CR.
        const std::size_t take = body.size() > kLineMax ? kLineMax : kLineMax - ending.size();
        out.push_back(body.substr(0, take));
        body.erase(0, take);
    }
    // The earlier pieces get no line end, so all the pieces still read as one logical line.
    out.push_back(body + ending);
    return out;
}

// [first, last] of the logical line that starts at node i.
std::size_t logical_line_end(const TextLines& text, std::size_t i) {
    while (i + 1 < text.size() && !ends_logical_line(text[i])) ++i;
    // A text that stops without a line end has its last node as the end.
    return i;
}

void erase_nodes(TextLines& text, std::size_t first, std::size_t last) {
    text.erase(text.begin() + std::ptrdiff_t(first), text.begin() + std::ptrdiff_t(last + 1));
}

bool starts_kludge(const std::string& node) {
    return (!node.empty() && node[0] == kSoh) || node.compare(0, 7, "SEEN-BY") == 0;
}

// A kludge is its whole logical line: a kludge longer than one node goes
// with all its nodes.
template <typename Pred>
void remove_kludges(TextLines& text, Pred&& should_remove) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t last = logical_line_end(text, at);
        if (starts_kludge(text[at]) && should_remove(text[at])) {
            // The index stays, since the next logical line has moved up to it.
            erase_nodes(text, at, last);
            continue;
        }
        // Stepping by whole logical lines keeps a later node of a long line from being taken for a
        // kludge when it happens to begin like one.
        at = last + 1;
    }
}

// Replaces the occurrences in one line; false when nothing matched.
bool subst_in_line(std::string rest, const std::string& pattern, const std::string& repl,
                   bool relaxed, bool all, std::string& out) {
    // rest is what is still to be searched, out what is done. Replacements go straight to out, so
    // a repl that contains the pattern is not replaced again. Relaxed, with foo replaced by bar,
    // "Foo foo" first gives out "bar" and rest " foo", then "bar bar" and an empty rest, which
    // ends the loop.
    out.clear();
    bool changed = false;
    bool first = true;
    for (;;) {
        const bool hit = relaxed ? (pattern.empty() || ifind(rest, pattern) != std::string::npos)
                                 : rest == pattern;
        // An empty line may still match in the first round; later, an empty rest means the line is
        // used up.
        if (!hit || (!first && rest.empty())) break;
        if (first) write_log(4, "SubstText, `%s' found in `%s'\n", pattern.c_str(), rest.c_str());
        first = false;
        const std::size_t pos = relaxed ? ifind(rest, pattern) : 0;
        out += rest.substr(0, pos);
        out += repl;
        rest.erase(0, pos + pattern.size());
        changed = true;
        if (!all) break;
        // An empty occurrence moves on by one character, so that every
        // position is replaced once and the loop ends.
        if (pattern.empty()) {
            // Reached when the line itself was empty: it gets one replacement.
            if (rest.empty()) break;
            out += rest[0];
            rest.erase(0, 1);
        }
    }
    if (!changed) return false;
    out += rest;
    write_log(4, "SubstText, new string:`%s'\n", out.c_str());
    return true;
}

// Works like subst_in_line, with b and e as the start and end of the match within rest. repl goes
// in as plain text, without group references.
bool subst_regex_in_line(std::string rest, const Regex& rx, const std::string& repl, bool all,
                         std::string& out) {
    out.clear();
    bool changed = false;
    std::size_t b = 0, e = 0;
    while (rx.find(rest, b, e)) {
        out += rest.substr(0, b);
        out += repl;
        changed = true;
        if (e == b) {
            // An empty match: the character after it is taken over as it is.
            if (e >= rest.size()) {
                // The text before the match is already in out; left in rest, it would be added
                // again below.
                rest.clear();
                break;
            }
            out += rest[e];
            ++e;
        }
        rest.erase(0, e);
        // Stopping on an empty rest means that an empty match gets no replacement after the last
        // character: x* replaced by - turns "ab" into "-a-b".
        if (!all || rest.empty()) break;
    }
    if (!changed) return false;
    out += rest;
    return true;
}

// Applies one replacer to every node in turn; without `all` it stops after
// the first changed node.
template <typename Replacer>
bool subst_text(TextLines& text, bool all, Replacer&& replace) {
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i].empty()) {
            ++i;
            continue;
        }
        const SplitNode node = split_node(text[i]);
        std::string out;
        if (!replace(node.body, out)) {
            ++i;
            continue;
        }
        // At least one node comes back, so a body replaced by nothing leaves a node with just its
        // line end, if it had one.
        TextLines nodes = refit_node(std::move(out), node.ending);
        const std::size_t count = nodes.size();
        text.erase(text.begin() + std::ptrdiff_t(i));
        text.insert(text.begin() + std::ptrdiff_t(i), std::make_move_iterator(nodes.begin()),
                    std::make_move_iterator(nodes.end()));
        any = true;
        if (!all) break;
        // Steps over the new nodes, so that replaced text is not searched again.
        i += count;
    }
    return any;
}

}  // namespace

bool match_text(const std::string& line, const std::string& pattern, bool relaxed) {
    if (relaxed) return pattern.empty() || ifind(line, pattern) != std::string::npos;
    return line == pattern;
}

bool text_string_matches(const std::string& line, const std::string& target, bool relaxed,
                         const Block<TextStringDef>* block) {
    if (!block) return match_text(line, target, relaxed);
    // With a block, target is ignored and relaxed counts only for items without a regular
    // expression; an empty block matches nothing.
    for (const TextStringDef& item : block->items) {
        if (item.rx.valid() ? item.rx.search(line) : match_text(line, item.pattern, relaxed))
            return true;
    }
    return false;
}

bool delete_matching_lines(TextLines& text, const std::function<bool(const std::string&)>& matches,
                           bool all) {
    bool removed = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t last = logical_line_end(text, at);
        if (!matches(split_node(text[at]).body)) {
            at = last + 1;
            continue;
        }
        erase_nodes(text, at, last);
        removed = true;
        if (!all) break;
    }
    return removed;
}

void add_direct_kludges(const std::string& words, KludgeKill& rule) {
    for (const std::string& w : split_words(words))
        if (w[0] != '!') rule.names.push_back(std::string(1, kSoh) + w);
}

void add_block_kludges(const Block<KludgeSet>& block, KludgeKill& rule) {
    // The first pattern of the first set decides for the whole block.
    const bool as_rx = !block.items.empty() && !block.items.front().patterns.empty() &&
                       block.items.front().patterns.front().rx.valid();
    // Negative patterns name the kludges a selection must not have; they
    // never name kludges to remove.
    for (const KludgeSet& set : block.items)
        for (const KludgePattern& p : set.patterns) {
            if (!p.positive) continue;
            if (as_rx) {
                // The rule points into the block, so the block must outlive it.
                if (p.rx.valid()) rule.patterns.push_back(&p.rx);
            } else {
                rule.names.push_back(p.pattern);
            }
        }
}

bool kill_kludges(TextLines& text, const KludgeKill& rule) {
    bool any = false;
    remove_kludges(text, [&](const std::string& node) {
        std::string word = split_node(node).body;
        // The word runs up to the first space, punctuation included: "SEEN-BY: 5020/1" gives
        // "SEEN-BY:".
        word = word.substr(0, word.find(' '));
        bool matched = false;
        // As soon as there are patterns, names and relaxed are not looked at.
        if (!rule.patterns.empty()) {
            for (const Regex* rx : rule.patterns)
                if (rx->search(word)) {
                    matched = true;
                    break;
                }
        } else {
            for (const std::string& n : rule.names) {
                if (rule.relaxed ? ifind(word, n) != std::string::npos : word == n) {
                    matched = true;
                    break;
                }
            }
        }
        // A kludge goes when matched and invert differ, so an inverted rule without names and
        // patterns removes every kludge.
        if (matched == rule.invert) return false;
        write_log(4, "kill_kludge: kill this kludge: `%s'\n", word.c_str());
        any = true;
        return true;
    });
    return any;
}

void kill_all_kludges(TextLines& text) {
    remove_kludges(text, [](const std::string&) { return true; });
}

bool subst_plain(TextLines& text, const std::string& pattern, const std::string& repl,
                 bool relaxed, bool all) {
    return subst_text(text, all, [&](const std::string& body, std::string& out) {
        return subst_in_line(body, pattern, repl, relaxed, all, out);
    });
}

bool subst_regex(TextLines& text, const Regex& rx, const std::string& repl, bool all) {
    return subst_text(text, all, [&](const std::string& body, std::string& out) {
        return subst_regex_in_line(body, rx, repl, all, out);
    });
}

bool subst_by_block(TextLines& text, const Block<TextStringDef>& block, bool relaxed, bool all) {
    bool any = false;
    const auto& items = block.items;
    // Each pair works on the text the pairs before it left, so it can also change their
    // replacements. Without all, each pair may still replace one occurrence.
    for (std::size_t k = 0; k < items.size(); k += 2) {
        const TextStringDef& pat = items[k];
        const std::string repl = k + 1 < items.size() ? items[k + 1].pattern : std::string();
        const bool hit = pat.rx.valid() ? subst_regex(text, pat.rx, repl, all)
                                        : subst_plain(text, pat.pattern, repl, relaxed, all);
        any = any || hit;
    }
    return any;
}

void zap_text(TextLines& text) {
    TextLines kept;
    std::size_t at = 0;
    while (at < text.size()) {
        // The end must be found before the nodes are moved out, since the search reads their line
        // ends.
        const std::size_t last = logical_line_end(text, at);
        // A kludge keeps all its nodes.
        if (starts_kludge(text[at]))
            for (std::size_t k = at; k <= last; ++k) kept.push_back(std::move(text[k]));
        at = last + 1;
    }
    text = std::move(kept);
}

void invalidate_tear_origin(TextLines& text) {
    for (std::string& node : text)
        if (is_origin_line(node) || is_tearline(node)) node[1] = '+';
}

bool has_intl_line(const TextLines& text) {
    for (const std::string& line : text) {
        if (!line.empty() && line[0] == kSoh && istarts_with(std::string_view(line).substr(1), "INTL"))
            return true;
    }
    return false;
}

// The addresses are copies, so clearing the points leaves the caller's values alone. An INTL line
// already there is not looked for; has_intl_line tells.
void add_intl_line(TextLines& text, Addr dest, Addr orig) {
    dest.point = 0;
    orig.point = 0;
    text.insert(text.begin(),
                std::string(1, kSoh) + "INTL " + addr_to_str(dest) + " " + addr_to_str(orig) + "\r");
}

}  // namespace qordep
