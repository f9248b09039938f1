// One line of a nodelist in the published text format, as the node index
// builder and the node look-up split it: the keyword (before the first comma,
// cut to 3 characters), the number (between the first and the second comma,
// cut to 5) and the class letter.
#pragma once

#include <string>

namespace qordep {

struct NodelistLine {
    std::string keyword;
    std::string number_text;
    int number = 0;
    // First character of the keyword, or its third when the first is 'H'
    // (Host 's', Hub 'b', Hold 'l'); '\0' for a plain node line; '?' when
    // there is none to take.
    char cls = '\0';
};

enum class LineSplit { Ok, NoComma, NotNumeric };

// `line` without its line feed.
LineSplit split_nodelist_line(const std::string& line, NodelistLine& out);

}  // namespace qordep
