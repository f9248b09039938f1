/*
 * Edits, splits, compares and parses byte strings, and wraps POSIX regular expressions, without
 * regard to the user's locale. Helpers that take a non-const string change it in place, and those
 * returning a reference hand back that same string; the copying variants build a string and run
 * the in-place helper on it. Case-blind comparisons fold ASCII letters only, so other bytes must
 * match exactly. Regex work goes through a scope object that switches the calling thread to the C
 * locale and back, both when compiling and when matching.
 */
#include "base/text.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <regex.h>

namespace qordep {

std::string& str_toupper(std::string& s) {
    for (char& c : s) c = ascii_upper(c);
    return s;
}

std::string& str_tolower(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}

std::string upper(std::string_view s) {
    std::string r(s);
    return str_toupper(r);
}

std::string lower(std::string_view s) {
    std::string r(s);
    return str_tolower(r);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Most characters compared are the same byte: fold case only where not.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

int icompare(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so that bytes from 0x80 up sort after ASCII even where char is
        // signed.
        unsigned char ca = static_cast<unsigned char>(ascii_upper(a[i]));
        unsigned char cb = static_cast<unsigned char>(ascii_upper(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // All shared characters match: the shorter string sorts first, "AB" before "abc".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::size_t ifind(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::vector<std::string> split_words(std::string_view text) {
    constexpr std::size_t kMaxWords = 20;
    constexpr std::size_t kMaxWord = 255;
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (is_blank(c)) {
            if (!cur.empty()) {
                words.push_back(std::move(cur));
                // A moved-from string has no specified content; the clear makes it a fresh start
                // for the next word.
                cur.clear();
                if (words.size() == kMaxWords) return words;
            }
            continue;
        }
        // Reached only by a 256th character: a word of exactly 255 followed by a blank is stored
        // whole and the split goes on.
        if (cur.size() == kMaxWord) {
            // An overlong word is stored cut and the rest of the text dropped.
            words.push_back(std::move(cur));
            return words;
        }
        cur.push_back(c);
    }
    if (!cur.empty() && words.size() < kMaxWords) words.push_back(std::move(cur));
    return words;
}

std::string& trim_blanks(std::string& s) {
    std::size_t b = 0;
    while (b < s.size() && is_blank(s[b])) ++b;
    // Stopping at b keeps an all-blank string from running past its start; it ends up empty.
    std::size_t e = s.size();
    while (e > b && is_blank(s[e - 1])) --e;
    s = s.substr(b, e - b);
    return s;
}

std::string trimmed(std::string_view s) {
    std::string r(s);
    return trim_blanks(r);
}

// A line that starts with a blank gives an empty word and true; the trim then leaves the next word
// in front for the following call.
bool get_word(std::string& line, std::string& word) {
    if (line.empty()) return false;
    std::size_t e = 0;
    while (e < line.size() && !is_blank(line[e])) ++e;
    word = line.substr(0, e);
    line.erase(0, e);
    trim_blanks(line);
    return true;
}

// The order matters: "'x'" in double quotes loses both pairs, while '"x"' in single quotes keeps
// its double ones.
std::string& unquote(std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    // A lone quote character is left alone: it encloses nothing.
    if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
    return s;
}

std::string& strip_eol(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

bool strcat_max(std::string& dest, std::string_view text, std::size_t limit) {
    if (dest.size() >= limit) return false;
    std::size_t room = limit - dest.size();
    if (text.size() <= room) {
        dest.append(text);
        // An exact fit is appended whole but still reports false, as nothing more can follow: with
        // limit 10, 8 characters plus 2 gives false, plus 1 gives true.
        return dest.size() < limit;
    }
    dest.append(text.substr(0, room));
    return false;
}

bool is_number(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c) && c != '-') return false;
    return true;
}

int parse_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        // Capped at each digit, so v * 10 cannot overflow however long the number is. The cap is
        // one above INT_MAX because INT_MIN has that magnitude; the positive case is cut back
        // below.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}

unsigned long parse_c_number(std::string_view s, bool* whole) {
    std::string copy(s);
    char* end = nullptr;
    // strtoul sets errno only on failure, so clearing it lets a caller tell an out-of-range number
    // (ERANGE) from a valid one.
    errno = 0;
    unsigned long v = std::strtoul(copy.c_str(), &end, 0);
    // The first test rejects text without any digits, where strtoul leaves end at the start: "12x"
    // gives 12 and false, "" gives 0 and false.
    if (whole) *whole = end != copy.c_str() && *end == '\0';
    return v;
}

std::string strprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring call uses up ap, so the formatting call needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        // One byte more for the terminating NUL that vsnprintf writes, cut off again afterwards.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return out;
}

namespace {

locale_t c_locale() {
    // Made once and kept for the life of the process, so scopes can share it.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

CLocaleScope::CLocaleScope() : saved_(nullptr) {
    locale_t loc = c_locale();
    // uselocale switches only the calling thread and returns its previous locale. If no C locale
    // could be made, saved_ stays null and the destructor restores nothing.
    if (loc != static_cast<locale_t>(0)) saved_ = static_cast<void*>(uselocale(loc));
}

CLocaleScope::~CLocaleScope() {
    if (saved_) uselocale(static_cast<locale_t>(saved_));
}

struct Regex::Impl {
    regex_t re;
    // Set only after regcomp succeeds, since regfree may be called only on a compiled expression.
    bool compiled = false;
    ~Impl() {
        if (compiled) regfree(&re);
    }
};

Regex::Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::compile(const std::string& pattern, bool icase, std::string* error) {
    // Dropped first, so after a failed compile the object is not valid and matches nothing, though
    // pattern() already returns the new text.
    impl_.reset();
    pattern_ = pattern;
    CLocaleScope scope;
    auto impl = std::make_unique<Impl>();
    int flags = REG_EXTENDED | (icase ? REG_ICASE : 0);
    int rc = regcomp(&impl->re, pattern.c_str(), flags);
    if (rc != 0) {
        if (error) {
            char buf[256];
            regerror(rc, &impl->re, buf, sizeof buf);
            *error = buf;
        }
        return false;
    }
    impl->compiled = true;
    impl_ = std::move(impl);
    return true;
}

bool Regex::search(std::string_view text) const {
    if (!impl_) return false;
    // regexec needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    CLocaleScope scope;
    return regexec(&impl_->re, copy.c_str(), 0, nullptr, 0) == 0;
}

bool Regex::find(std::string_view text, std::size_t& begin, std::size_t& end) const {
    if (!impl_) return false;
    std::string copy(text);
    CLocaleScope scope;
    regmatch_t m[1];
    if (regexec(&impl_->re, copy.c_str(), 1, m, 0) != 0) return false;
    // The copy starts where text does, so the offsets hold for text as well; an empty match gives
    // begin equal to end.
    begin = static_cast<std::size_t>(m[0].rm_so);
    end = static_cast<std::size_t>(m[0].rm_eo);
    return true;
}

}  // namespace qordep
