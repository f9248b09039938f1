// Reads a nodelist as fgets did: pieces of at most `limit` bytes, each
// ending after a line feed or where the limit cut the line, with the file
// position of every piece.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qordep {

class LineReader {
public:
    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Opens for reading in binary; false when it cannot be opened.
    bool open(const std::string& path);
    // Moves to a byte offset; false when it lies beyond the end of the file.
    bool seek(std::uint64_t offset);
    // The next piece (line feed included when it fits); false at the end.
    bool next(std::string& piece, std::size_t limit);
    // Where the last piece began.
    std::uint64_t piece_offset() const { return piece_offset_; }
    void close();

private:
    std::FILE* f_ = nullptr;
    std::uint64_t pos_ = 0;
    std::uint64_t piece_offset_ = 0;
};

}  // namespace qordep
