/*
 * Splits a nodelist line at its first two commas and derives the class letter from the shortened
 * keyword.
 */
#include "nodelist/nodelist_line.h"

#include "base/text.h"

namespace qordep {

LineSplit split_nodelist_line(const std::string& line, NodelistLine& out) {
    const std::size_t c1 = line.find(',');
    if (c1 == std::string::npos) return LineSplit::NoComma;
    const std::size_t c2 = line.find(',', c1 + 1);
    if (c2 == std::string::npos) return LineSplit::NoComma;
    out.keyword = cut(line.substr(0, c1), 3);
    out.number_text = cut(line.substr(c1 + 1, c2 - c1 - 1), 5);
    // On this return the keyword and number text are already overwritten, while number and cls
    // keep their old values, so callers must test the result first.
    if (!is_number(out.number_text)) return LineSplit::NotNumeric;
    out.number = parse_int(out.number_text);
    if (out.keyword.empty())
        out.cls = '\0';
    else if (out.keyword[0] != 'H')
        out.cls = out.keyword[0];
    else
        out.cls = out.keyword.size() >= 3 ? out.keyword[2] : '?';
    return LineSplit::Ok;
}

}  // namespace qordep
