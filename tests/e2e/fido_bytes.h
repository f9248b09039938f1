// Bytes of FidoNet files built in end-to-end tests: little-endian words,
// zero-filled fields and stored *.MSG messages.
#pragma once

#include <cstddef>
#include <string>

namespace qordep::test {

inline std::string w16(unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }

// The text in a field of `w` bytes: at most w-1 characters, zero-filled.
inline std::string fixed(const std::string& s, std::size_t w) {
    std::string f = s.substr(0, w - 1);
    f.resize(w, '\0');
    return f;
}

struct Net {
    unsigned zone, net, node, point;
};

// A stored *.MSG message: the 190-byte header, the text, a NUL.
inline std::string msg_file(const std::string& from, const std::string& to,
                            const std::string& subject, Net dest, Net orig, unsigned attr,
                            const std::string& text) {
    std::string h = fixed(from, 36) + fixed(to, 36) + fixed(subject, 72) +
                    fixed("01 Jan 24  12:00:00", 20);
    h += w16(0) + w16(dest.node) + w16(orig.node) + w16(0) + w16(orig.net) + w16(dest.net);
    h += w16(dest.zone) + w16(orig.zone) + w16(dest.point) + w16(orig.point);
    h += w16(0) + w16(attr) + w16(0);
    return h + text + std::string(1, '\0');
}

}  // namespace qordep::test
