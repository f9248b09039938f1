// Edits of a message text in place: the work of DeleteLine, KillKludge,
// SubstText, ZapText, InvalideTearOrig and AddIntl. A logical line is the
// run of nodes up to one that ends in CR (or CR LF); a kludge is removed
// with all its nodes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/text.h"
#include "config/block_list.h"
#include "config/text_blocks.h"
#include "message/message.h"

namespace qordep {

// A line against a pattern: `relaxed` finds the pattern anywhere, without
// regard to case (an empty pattern is found in every line); otherwise the
// line must equal it.
bool match_text(const std::string& line, const std::string& pattern, bool relaxed);

// Whether the text of a line (no line end) is named: by `target` itself
// when `block` is null, else by one item of the TextString block (its
// regular expression when it has one).
bool text_string_matches(const std::string& line, const std::string& target, bool relaxed,
                         const Block<TextStringDef>* block);

// Removes the logical lines whose first node (without its line end)
// matches: the first such line, or all of them. True when one went.
bool delete_matching_lines(TextLines& text, const std::function<bool(const std::string&)>& matches,
                           bool all);

// Which kludges KillKludge removes: those whose word ("^AMSGID", "SEEN-BY")
// equals one of `names` (contains it, without regard to case, when
// `relaxed`), or is found by one of `patterns` when there are any;
// `invert` removes the others instead.
struct KludgeKill {
    std::vector<std::string> names;
    std::vector<const Regex*> patterns;  // owned by the configuration's block
    bool relaxed = false;
    bool invert = false;
};
// The kludges named by the words of a direct argument ("MSGID PID"); words
// starting with "!" name none.
void add_direct_kludges(const std::string& words, KludgeKill& rule);
// The kludges named by a Kludge block: its positive patterns, as regular
// expressions when the block's first pattern was compiled as one.
void add_block_kludges(const Block<KludgeSet>& block, KludgeKill& rule);
// Removes every kludge the rule names, each with all its nodes; true when
// one went.
bool kill_kludges(TextLines& text, const KludgeKill& rule);
// Removes every kludge line (SEEN-BY lines included).
void kill_all_kludges(TextLines& text);

// Replaces `pattern` by `repl` in each node (see match_text for
// `relaxed`): the first occurrence of the first node that has one, or
// every occurrence of every node. A node that grows beyond 255 characters
// is split, keeping its line end. True when anything was replaced.
bool subst_plain(TextLines& text, const std::string& pattern, const std::string& repl,
                 bool relaxed, bool all);
// The same with a regular expression.
bool subst_regex(TextLines& text, const Regex& rx, const std::string& repl, bool all);
// A TextString block taken as pairs of lines: pattern, replacement (a last
// pattern without one is replaced by nothing).
bool subst_by_block(TextLines& text, const Block<TextStringDef>& block, bool relaxed, bool all);

// Keeps only the kludges, each with all its nodes.
void zap_text(TextLines& text);
// Makes tear and Origin lines invalid ("-+-", " + Origin").
void invalidate_tear_origin(TextLines& text);

// Whether a kludge line holds INTL.
bool has_intl_line(const TextLines& text);
// Puts an INTL line for the two addresses (points left out) in front.
void add_intl_line(TextLines& text, Addr dest, Addr orig);

}  // namespace qordep
