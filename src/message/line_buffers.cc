#include "message/line_buffers.h"

namespace qordep {

namespace {

// Enough for a message and its copy of a few hundred lines each; lines that
// fit the string's own room have no buffer to keep.
constexpr std::size_t kMaxSpare = 1024;
constexpr std::size_t kSmallLine = 15;

std::vector<std::string>& spare() {
    thread_local std::vector<std::string> lines;
    return lines;
}

}  // namespace

void push_line(std::vector<std::string>& lines, std::string_view text) {
    std::vector<std::string>& s = spare();
    std::string& line = lines.emplace_back();
    if (!s.empty() && text.size() > kSmallLine) {
        line = std::move(s.back());
        s.pop_back();
    }
    line.assign(text.data(), text.size());
}

void drop_lines(std::vector<std::string>& lines) {
    std::vector<std::string>& s = spare();
    for (std::string& line : lines) {
        if (s.size() >= kMaxSpare) break;
        if (line.capacity() > kSmallLine) s.push_back(std::move(line));
    }
    lines.clear();
}

std::vector<std::string> copy_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> copy;
    copy.reserve(lines.size());
    for (const std::string& line : lines) push_line(copy, line);
    return copy;
}

}  // namespace qordep
