// The compress configuration: archiver definitions read from the file that
// COMPRESSFILE names, the look-up of an archiver by name for packing, and the
// recognition of a received archive by its signature.
//
// File format, one keyword per line, ";" starts a comment, keywords in any
// case, an optional "DOS" and then "OS2" marker in front of a keyword is
// ignored:
//     Archiver ZIP          ; opens a definition (name: first 19 characters)
//     Extension ZIP         ; first 3 characters; required
//     Ident 0,504b0304      ; signature: offset (negative: from the end), hex bytes
//     Add zip -j -q %a %f   ; pack: %a the archive, %f the packet; required
//     Extract unzip -o -j %a %f -d %d   ; %a, %f the file mask, optional %d the
//                                       ; work directory; required
//     View unzip -l %a      ; kept for the listing only
//     Ratio 3.3             ; compression ratio; stored times ten
//     End Archiver          ; closes the definition
// Every error in the file is fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qordep {

// An archiver command as the file gives it: the program, found when the file
// was read, and the rest of the line with its placeholders. The program is
// kept apart so that a path with blanks is never split again.
struct CommandTemplate {
    std::string program;  // absolute path of the archiver program
    std::string rest;     // the template behind the program, as written
    // The stored form "program rest", as the listing and log lines show it.
    std::string text() const { return program + " " + rest; }
    bool empty() const { return program.empty(); }
};

// One definition of the file. Archivers are kept in the order of the file.
struct Archiver {
    std::string name;       // at most 19 characters, compared without regard to case
    std::string extension;  // at most 3 characters; only listed
    std::int32_t ident_offset = 0;         // from the start; negative: from the end
    std::vector<unsigned char> ident;      // the signature, at least one byte
    CommandTemplate add;                   // pack: %a archive, %f packet
    CommandTemplate extract;               // extract: %a archive, %f mask, %d work dir
    std::string view;                      // as written, at most 127 characters; only listed
    std::int32_t ratio = 0;                // compression ratio times ten; 0: none given
};

// The archiver list, from the reading of the configuration to the clean-up.
// COMPRESSFILE's archivers in the order read.
using Archivers = std::vector<Archiver>;

// Reads the file; false when it cannot be opened (COMPRESSFILE then ends the
// run). Every error inside the file is fatal. The list read replaces the old
// one as soon as the file's first definition is complete.
bool read_compress_cfg(Archivers& archivers, const std::string& path);

// "offset,hexbytes": true with the signature and its offset, else false.
bool parse_ident(const std::string& arg, std::vector<unsigned char>& bytes, std::int32_t& offset);

// The absolute path of an archiver program: as written (relative to the
// current directory), then along PATH. A program must be an executable
// regular file; a ".cmd" or ".sh" script a readable one.
std::optional<std::string> find_program(const std::string& word);

// The archiver of that name, or nullptr.
const Archiver* find_archiver(const Archivers& archivers, const std::string& name);

// The archiver chosen for packing; fatal when there is none. Its ratio, when
// it has one, becomes the ratio in force.
const Archiver& read_compress_block(const Archivers& archivers, const std::string& name,
                                    long& ratio_in_force);

// The first archiver, in list order, whose signature the file carries; the
// search ends without a result at the first archiver whose signature lies
// outside the file.
const Archiver* detect_arctype(const Archivers& archivers, const std::string& path);

// A script program (".cmd" or ".sh", any case) runs through /bin/sh.
bool is_script_program(const std::string& program);

}  // namespace qordep
