// Data blocks of text patterns: NAME, SUBJECT, TEXTSTRING, ECHONAME and
// KLUDGE. A pattern is plain text, or a regular expression when USEREGEXP
// was on where the line was read.
#pragma once

#include <string>
#include <vector>

#include "config/block_list.h"
#include "base/text.h"

namespace qordep {

struct Config;

// NAME (35 characters kept), SUBJECT (71), TEXTSTRING (255), ECHONAME (19;
// its expression is compiled from the whole line).
struct TextPatternDef {
    std::string pattern;
    Regex rx;  // compiled only when regular expressions were on
};
using NameDef = TextPatternDef;
using SubjectDef = TextPatternDef;
using TextStringDef = TextPatternDef;
using EchoNameDef = TextPatternDef;

struct KludgePattern {
    std::string pattern;  // ^A and the word, at most 127 characters
    bool positive = true; // false when the word began with "!"
    Regex rx;
};
// One line: patterns that must hold together; the sets of a block are
// alternatives.
struct KludgeSet {
    std::vector<KludgePattern> patterns;
};

// The five lists of the text types, as the configuration holds them.
struct TextBlocks {
    BlockList<NameDef> name;
    BlockList<SubjectDef> subject;
    BlockList<TextStringDef> textstring;
    BlockList<EchoNameDef> echoname;
    BlockList<KludgeSet> kludge;
};

void def_data_name(Config& cfg, std::string& tag, const std::string& line,
                   const std::string& position);
void def_data_subject(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position);
void def_data_textstring(Config& cfg, std::string& tag, const std::string& line,
                         const std::string& position);
void def_data_echoname(Config& cfg, std::string& tag, const std::string& line,
                       const std::string& position);
void def_data_kludge(Config& cfg, std::string& tag, const std::string& line,
                     const std::string& position);

}  // namespace qordep
