// Spare line buffers: a toss reads, copies and drops the same few dozen
// lines for every message, and allocating each line anew costs more than
// all the parsing done on it. The lines of a dropped text are kept (up to
// a bound) and handed out again for the next message's lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qordep {

// Appends a line holding `text` to `lines`, in a spare buffer when there is
// one: the line is built in its place, not moved there.
void push_line(std::vector<std::string>& lines, std::string_view text);

// Empties `lines`, keeping their buffers for later lines.
void drop_lines(std::vector<std::string>& lines);

// A copy of `lines` made of spare buffers.
std::vector<std::string> copy_lines(const std::vector<std::string>& lines);

}  // namespace qordep
