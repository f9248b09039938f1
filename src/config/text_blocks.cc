/*
 * Turns the data lines of five block types into stored patterns. Four of them share one helper and
 * differ in type code, target list and the length kept; the fifth splits its line into words and
 * stores them together as one set. On both paths begin_data_line comes first and the tag it was
 * given then selects the block, and a pattern is compiled before it is stored.
 */
#include "config/text_blocks.h"

#include "config/config.h"
#include "config/data_blocks.h"

namespace qordep {

namespace {

void text_pattern(Config& cfg, int type, BlockList<TextPatternDef>& list, std::size_t limit,
                  std::string& tag, const std::string& line, const std::string& position) {
    begin_data_line(cfg, type, tag, false, position);
    TextPatternDef item;
    std::string text = line;
    unquote(text);
    // Compiled before the cut: the expression may be longer than the text kept.
    compile_data_regex(cfg, item.rx, text, text, position);
    item.pattern = cut(text, limit);
    list.add(tag, std::move(item));
}

}  // namespace

void def_data_name(Config& cfg, std::string& tag, const std::string& line,
                   const std::string& position) {
    text_pattern(cfg, DT_NAME, cfg.text.name, 35, tag, line, position);
}

void def_data_subject(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position) {
    text_pattern(cfg, DT_SUBJECT, cfg.text.subject, 71, tag, line, position);
}

void def_data_textstring(Config& cfg, std::string& tag, const std::string& line,
                         const std::string& position) {
    text_pattern(cfg, DT_TEXTSTRING, cfg.text.textstring, 255, tag, line, position);
}

void def_data_echoname(Config& cfg, std::string& tag, const std::string& line,
                       const std::string& position) {
    text_pattern(cfg, DT_ECHONAME, cfg.text.echoname, 19, tag, line, position);
}

void def_data_kludge(Config& cfg, std::string& tag, const std::string& line,
                     const std::string& position) {
    begin_data_line(cfg, DT_KLUDGE, tag, true, position);
    // The set is added even when the line yields no word.
    KludgeSet& set = cfg.text.kludge.add(tag, KludgeSet{});
    std::string rest = line, word;
    while (get_word(rest, word)) {
        // The cut leaves room for the ^A put in front, 127 in all. A leading "!" counts towards
        // the 126, so a negated word keeps at most 125 characters of its own. A lone "!" yields a
        // negated pattern of just ^A.
        word = cut(word, 126);
        KludgePattern p;
        if (!word.empty() && word[0] == '!') {
            p.positive = false;
            word.erase(0, 1);
        }
        p.pattern = "\x01" + word;
        compile_data_regex(cfg, p.rx, p.pattern, p.pattern, position);
        set.patterns.push_back(std::move(p));
    }
}

}  // namespace qordep
