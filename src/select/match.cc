// The text comparison that all matchers share, and the age test.

#include "select/matchers.h"

#include <cstdint>

#include "base/text.h"

namespace qordep {

bool match_string(const std::string& text, const std::string& pattern, bool relaxed) {
    if (!relaxed) return text == pattern;
    if (pattern.empty()) return true;
    return ifind(cut(text, 255), cut(pattern, 255)) != std::string::npos;
}

bool older_than(long long time, long long age, long long now) {
    const long long bound = now - age;
    if (bound <= 0) return false;
    return static_cast<std::uint64_t>(time) < static_cast<std::uint64_t>(bound);
}

}  // namespace qordep
