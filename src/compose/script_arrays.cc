// Script arrays as text lines.
#include "compose/script_arrays.h"

#include "config/macros.h"

namespace qordep {

namespace {

// A node that is a SEEN-BY, PATH, Via or Recv line: new lines go before it.
bool is_tail_kludge(const std::string& node) {
    return is_kludge_line(node) && get_kludge_kind(node) == 2;
}

}  // namespace

std::string script_array_name(const std::string& text) {
    std::string name;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && colon + 1 < text.size() && text[colon + 1] == ':')
        name = text;
    else
        name = "main::" + text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

TextLines array_text_lines(const Config& cfg, MacroSource& macros, const ArrayLookup& lookup,
                           const std::string& text) {
    const std::string name = script_array_name(text);
    std::optional<std::vector<std::string>> elements;
    if (lookup) elements = lookup(name);
    if (!elements) return string_to_lines(text);
    // Each element goes in before the first trailing kludge gathered so far.
    // The result is kept as a head (no trailing kludge yet) and the tail
    // chunks in reverse order, so that a long array costs linear time.
    TextLines head;
    std::vector<TextLines> tail_chunks;
    for (std::string element : *elements) {
        expand_text(cfg, macros, element);
        TextLines pieces = string_to_lines(element);
        std::size_t k = 0;
        while (k < pieces.size() && !is_tail_kludge(pieces[k])) ++k;
        head.insert(head.end(), std::make_move_iterator(pieces.begin()),
                    std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(k)));
        if (k < pieces.size())
            tail_chunks.emplace_back(std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(k)),
                                     std::make_move_iterator(pieces.end()));
    }
    for (auto it = tail_chunks.rbegin(); it != tail_chunks.rend(); ++it)
        head.insert(head.end(), std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
    return head;
}

}  // namespace qordep
