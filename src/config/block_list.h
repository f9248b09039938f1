// The list of named blocks that each data-block type keeps, and the steps
// every data-block handler shares.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "base/text.h"

namespace qordep {

struct Config;

// Items keep their addresses while later lines (or DefDataBlock) append to
// the block, so readers may hold references across a redefinition.
template <typename Item>
struct Block {
    std::string name;
    std::deque<Item> items;  // in line order; items.back() is the last added
};

template <typename Item>
class BlockList {
public:
    // The first block whose name equals `name` without regard to case.
    Block<Item>* find(const std::string& name) {
        for (auto& b : blocks_)
            if (iequals(b.name, name)) return &b;
        return nullptr;
    }
    const Block<Item>* find(const std::string& name) const {
        for (auto& b : blocks_)
            if (iequals(b.name, name)) return &b;
        return nullptr;
    }
    // Appends `item` to the block of that name, which is created at the end
    // of the list when it does not exist yet.
    Item& add(const std::string& name, Item&& item) {
        Block<Item>* b = find(name);
        if (!b) {
            blocks_.emplace_back();
            b = &blocks_.back();
            b->name = name;
        }
        b->items.push_back(std::move(item));
        return b->items.back();
    }
    void clear() { blocks_.clear(); }
    bool empty() const { return blocks_.empty(); }
    std::size_t size() const { return blocks_.size(); }
    auto begin() { return blocks_.begin(); }
    auto end() { return blocks_.end(); }
    auto begin() const { return blocks_.begin(); }
    auto end() const { return blocks_.end(); }

private:
    std::deque<Block<Item>> blocks_;
};

// A fatal configuration error: the text goes to standard error behind a BEL
// and into the log at `log_level`, then the abort path runs.
[[noreturn]] void config_error(const std::string& text, int log_level = 0);

// The steps every handler takes before its line is parsed: the tag is
// upper-cased for the types that store it so, cut to 19 characters, refused
// when empty (`empty_msg_suffix` ends ROUTING's message), and registered.
// `register_now` false leaves the registration to the caller.
void begin_data_line(Config& cfg, int type, std::string& tag, bool upper_tag,
                     const std::string& position, bool register_now = true, int empty_log_level = 0,
                     const char* empty_msg_suffix = "");

// Compiles `pattern` when regular expressions are on for the line being read
// (USEREGEXP, case-blind under RXIGNORECASE); a bad pattern is fatal with
// "<position> regular expression syntax : `<shown>' (<error>)<suffix>".
// False when regular expressions are off (nothing compiled).
bool compile_data_regex(const Config& cfg, Regex& rx, const std::string& pattern,
                        const std::string& shown, const std::string& position,
                        const char* suffix = "");

inline constexpr std::size_t kTagMax = 19;

// Reads a number as atoi does (leading blanks, a sign, the digits up to the
// first other character), saturating far beyond 32 bits instead of
// overflowing, so that callers can refuse values that do not fit their field.
inline long long parse_number_wide(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        if (v < 1000000000000LL) v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

}  // namespace qordep
