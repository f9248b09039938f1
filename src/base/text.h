// Byte-string helpers. Message text is 8-bit data in whatever code page the
// sender used, so nothing here depends on the user's locale: case folding is
// ASCII only, and regular expressions run under the C locale.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qordep {

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string& str_toupper(std::string& s);
std::string& str_tolower(std::string& s);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Case-blind byte order (upper-cased), for sorting directory listings.
int icompare(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
// Case-blind substring search; npos when absent.
std::size_t ifind(std::string_view hay, std::string_view needle);

// Words separated by runs of blanks and tabs: at most 20, each at most 255
// characters; a longer word is cut there and ends the split.
std::vector<std::string> split_words(std::string_view text);
// Takes the first word (up to a blank, tab or end) off the line into `word`,
// then trims the blanks and tabs around what remains. False for an empty line
// (the word is then left alone).
bool get_word(std::string& line, std::string& word);
std::string& trim_blanks(std::string& s);
std::string trimmed(std::string_view s);
// Removes one pair of enclosing double quotes, then one of single quotes.
std::string& unquote(std::string& s);
std::string& strip_eol(std::string& s);
// Appends as much of `text` as keeps `dest` at most `limit` characters long.
// True when all of it fitted and `dest` stays below the limit.
bool strcat_max(std::string& dest, std::string_view text, std::size_t limit);
// Non-empty and only digits and minus signs ("1-2" counts).
bool is_number(std::string_view s);
// The first `n` characters of `s` (the fixed-field cuts of the file formats).
inline std::string cut(std::string_view s, std::size_t n) {
    return std::string(s.substr(0, n));
}
// Reads a decimal integer as atoi does: leading blanks, an optional sign, the
// digits up to the first other character; 0 when there are none. Clamped to
// the range of int instead of overflowing.
int parse_int(std::string_view s);
// strtoul-like with base 0 (decimal, 0x hex, leading-0 octal). `whole` is set
// when the number used up the whole text.
unsigned long parse_c_number(std::string_view s, bool* whole);

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A POSIX extended regular expression compiled and run under the C locale.
class Regex {
public:
    Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();
    // Compiles; on failure returns false and puts the library's text in `error`.
    bool compile(const std::string& pattern, bool icase, std::string* error);
    bool search(std::string_view text) const;
    // The first match in `text` as [begin, end); false when there is none.
    bool find(std::string_view text, std::size_t& begin, std::size_t& end) const;
    bool valid() const { return impl_ != nullptr; }
    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    // Shared so that the holder never needs the complete type; a compiled
    // expression is never changed after compile().
    std::shared_ptr<Impl> impl_;
    std::string pattern_;
};

// Runs the enclosed code under the C locale for the calling thread, whatever
// the embedded interpreter set.
class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    void* saved_;
};

}  // namespace qordep
