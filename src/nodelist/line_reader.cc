/*
 * Reads a file in bounded pieces through a buffered stream and counts the bytes itself, so that a
 * caller can note where a piece began and seek back there later.
 */
#include "nodelist/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

namespace qordep {

LineReader::~LineReader() { close(); }

bool LineReader::open(const std::string& path) {
    close();
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) return false;
    struct stat st;
    // A directory or a FIFO is no nodelist.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    f_ = fdopen(fd.get(), "rb");
    if (!f_) return false;
    fd.release();  // the stream owns it now: fclose closes it
    pos_ = piece_offset_ = 0;
    return true;
}

bool LineReader::seek(std::uint64_t offset) {
    if (!f_) return false;
    struct stat st;
    // An offset equal to the file size passes; the next read then reports the end.
    if (fstat(fileno(f_), &st) != 0 || offset > static_cast<std::uint64_t>(st.st_size)) return false;
    if (fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    pos_ = offset;
    return true;
}

bool LineReader::next(std::string& piece, std::size_t limit) {
    piece.clear();
    if (!f_) return false;
    piece_offset_ = pos_;
    // With a limit of 254, a line of 300 bytes comes as a piece of 254 and one of 46.
    while (piece.size() < limit) {
        int c = getc_unlocked(f_);
        if (c == EOF) break;
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    pos_ += piece.size();
    return !piece.empty();
}

void LineReader::close() {
    if (f_) std::fclose(f_);
    // Clearing the pointer makes a second close, or the destructor after it, do nothing.
    f_ = nullptr;
}

}  // namespace qordep
