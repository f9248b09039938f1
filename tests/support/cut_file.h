// Reading the side file into which a mend keeps what it cuts from a base
// ("<base>.cut"), as a sysop's tool would: a line
//   qordep cut DATE TIME ZONE what=WORD offset=N length=N file=PATH
// then the N bytes and a newline. A piece that a full disk cut short is
// passed over: the next line that begins with "qordep cut " starts the
// next piece.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qordep::test {

struct CutPiece {
    std::string when;  // "YYYY-MM-DD HH:MM:SS +ZZZZ"
    std::string what, file;
    std::uint64_t offset = 0;
    std::string bytes;
};

inline std::vector<CutPiece> read_cut_pieces(const std::string& data) {
    static const std::string kStart = "qordep cut ";
    std::vector<CutPiece> out;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t eol = data.find('\n', at);
        bool whole = false;
        if (data.compare(at, kStart.size(), kStart) == 0 && eol != std::string::npos) {
            const std::string line = data.substr(at, eol - at);
            const std::size_t what = line.find(" what="), off = line.find(" offset="),
                              len = line.find(" length="), file = line.find(" file=");
            if (what != std::string::npos && off != std::string::npos &&
                len != std::string::npos && file != std::string::npos) {
                CutPiece p;
                p.when = line.substr(kStart.size(), what - kStart.size());
                p.what = line.substr(what + 6, off - what - 6);
                p.offset = std::strtoull(line.c_str() + off + 8, nullptr, 10);
                const std::size_t n = std::strtoull(line.c_str() + len + 8, nullptr, 10);
                p.file = line.substr(file + 6);
                // The bytes, a newline, and the end or the next piece.
                const std::size_t next = eol + 2 + n;
                if (next <= data.size() && data[next - 1] == '\n' &&
                    (next == data.size() || data.compare(next, kStart.size(), kStart) == 0)) {
                    p.bytes = data.substr(eol + 1, n);
                    out.push_back(p);
                    at = next;
                    whole = true;
                }
            }
        }
        if (whole) continue;
        const std::size_t next = data.find("\n" + kStart, at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return out;
}

// Whether `pieces` hold the `bytes` that lay at `offset` of `file`.
inline bool holds_piece(const std::vector<CutPiece>& pieces, const std::string& file,
                        std::uint64_t offset, const std::string& bytes) {
    for (const CutPiece& p : pieces)
        if (p.file == file && p.offset == offset && p.bytes == bytes) return true;
    return false;
}

}  // namespace qordep::test
