#include "config/text_blocks.h"

#include "config/config.h"
#include "config/data_blocks.h"

namespace qordep {

namespace {

TextBlocks& lists() { return config().text; }

void text_pattern(int type, BlockList<TextPatternDef>& list, std::size_t limit, std::string& tag,
                  const std::string& line, const std::string& position) {
    begin_data_line(type, tag, false, position);
    TextPatternDef item;
    std::string text = line;
    unquote(text);
    // Compiled before the cut: the expression may be longer than the text kept.
    compile_data_regex(item.rx, text, text, position);
    item.pattern = cut(text, limit);
    list.add(tag, std::move(item));
}

}  // namespace

BlockList<NameDef>& name_blocks() { return lists().name; }
BlockList<SubjectDef>& subject_blocks() { return lists().subject; }
BlockList<TextStringDef>& textstring_blocks() { return lists().textstring; }
BlockList<EchoNameDef>& echoname_blocks() { return lists().echoname; }
BlockList<KludgeSet>& kludge_blocks() { return lists().kludge; }


void def_data_name(std::string& tag, const std::string& line, const std::string& position) {
    text_pattern(DT_NAME, lists().name, 35, tag, line, position);
}

void def_data_subject(std::string& tag, const std::string& line, const std::string& position) {
    text_pattern(DT_SUBJECT, lists().subject, 71, tag, line, position);
}

void def_data_textstring(std::string& tag, const std::string& line,
                         const std::string& position) {
    text_pattern(DT_TEXTSTRING, lists().textstring, 255, tag, line, position);
}

void def_data_echoname(std::string& tag, const std::string& line, const std::string& position) {
    text_pattern(DT_ECHONAME, lists().echoname, 19, tag, line, position);
}

void def_data_kludge(std::string& tag, const std::string& line, const std::string& position) {
    begin_data_line(DT_KLUDGE, tag, true, position);
    // The set is added even when the line yields no word.
    KludgeSet& set = lists().kludge.add(tag, KludgeSet{});
    std::string rest = line, word;
    while (get_word(rest, word)) {
        word = cut(word, 126);
        KludgePattern p;
        if (!word.empty() && word[0] == '!') {
            p.positive = false;
            word.erase(0, 1);
        }
        p.pattern = "\x01" + word;
        compile_data_regex(p.rx, p.pattern, p.pattern, position);
        set.patterns.push_back(std::move(p));
    }
}

}  // namespace qordep
