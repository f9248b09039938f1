// The compress configuration reader, the archiver list and the signature test.
#include "config/archivers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace qordep {

namespace {


// Longer values are cut to these lengths, not refused. A name over 19 characters is therefore
// found later only by its first 19, because find_archiver compares whole names.
constexpr std::size_t kNameMax = 19;
constexpr std::size_t kExtMax = 3;
constexpr std::size_t kViewMax = 127;
// fgets into a buffer of 255 bytes: a longer line is read in pieces.
constexpr std::size_t kPieceMax = 254;

const char* P(const std::string& s) { return s.c_str(); }

// Logs at level 0 and ends the run. Callers rely on it not returning: command_template
// dereferences `program` right after its check.
[[noreturn]] void cfg_fatal(const std::string& text) {
    write_log_text(0, text);
    fatal("\a" + text + "\n");
}

// The first word up to a blank or tab; the rest with leading blanks removed.
void split_first(const std::string& s, std::string& word, std::string& rest) {
    std::size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    word = s.substr(0, end);
    while (end < s.size() && is_blank(s[end])) ++end;
    rest = s.substr(end);
}

// -1 marks a character that is no hex digit, which parse_ident turns into a refusal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_runnable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A script needs only read permission because it is handed to /bin/sh instead of being
    // executed itself.
    return ::access(path.c_str(), is_script_program(path) ? R_OK : X_OK) == 0;
}

std::string current_dir() {
    std::string buf(256, '\0');
    // ERANGE means the path did not fit, so the buffer doubles from 256 to 512 and so on; another
    // error gives an empty string.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return std::string();
        buf.resize(buf.size() * 2);
    }
    // Drops the NUL bytes behind the path, which would otherwise become part of the string and of
    // names joined to it.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// An empty `dir` gives `name` unchanged, and a `dir` ending in "/" gets no second slash.
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Add and Extract: the program looked up once, here, and the rest kept.
CommandTemplate command_template(const std::string& arg, const char* keyword,
                                 const std::string& position) {
    CommandTemplate t;
    std::string word;
    // Only the first word is the program, so a program path containing blanks cannot be written in
    // the file.
    split_first(arg, word, t.rest);
    std::optional<std::string> program = find_program(word);
    if (!program)
        cfg_fatal(strprintf("%s archiver not found in curdir or PATH: `%s'\n", P(position), P(word)));
    t.program = *program;
    // The placeholders count in the template only, never in the program's path.
    if (t.rest.find("%a") == std::string::npos || t.rest.find("%f") == std::string::npos)
        cfg_fatal(strprintf("%s %%a or %%f missing for `%s'\n", P(position), keyword));
    return t;
}

// The ratio times ten: single precision as written, multiplied exactly.
bool parse_ratio(const std::string& arg, std::int32_t& out) {
    const char* start = arg.c_str();
    char* end = nullptr;
    errno = 0;
    float f = std::strtof(start, &end);
    // `end` equal to `start` means no number was read; an overflowing value comes back infinite
    // and is refused as well. Text behind a valid number is not looked at.
    if (end == start || !std::isfinite(f)) return false;
    double v = static_cast<double>(f) * 10.0;
    // A negative or huge ratio would turn every size estimate into nonsense.
    if (v < 0.0 || v >= 2147483648.0) return false;
    // The cast drops the fraction: "2.5" becomes 25, while "3.3", whose nearest float lies just
    // below 3.3, becomes 32.
    out = static_cast<std::int32_t>(v);
    return true;
}

void list_archivers(const Archivers& archivers) {
    for (const Archiver& a : archivers) {
        write_log(5, "Archiver: %s", P(a.name));
        write_log(5, "                Ext:     %s", P(a.extension));
        write_log(5, "                Add:     %s", P(a.add.text()));
        write_log(5, "                Extract: %s", P(a.extract.text()));
        write_log(5, "                View:    %s", P(a.view));
        write_log(5, "                Ratio:   %d", a.ratio);
        std::string ident = strprintf("                Ident:   off=%d  ", a.ident_offset);
        // Bytes are printed without leading zeros, so the signature 504b0304 is listed as "50 4b 3
        // 4".
        for (unsigned char b : a.ident) ident += strprintf("%x ", b);
        write_log_text(5, ident);
    }
}

// The lines of the file as fgets with a 255-byte buffer gives them.
std::vector<std::string> file_pieces(const std::string& data) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t lf = data.find('\n', i);
        // The line feed stays with its piece and counts towards the limit. A line of 300 bytes
        // with its line feed gives pieces of 254 and 46 bytes.
        std::size_t end = lf == std::string::npos ? data.size() : lf + 1;
        if (end - i > kPieceMax) end = i + kPieceMax;
        pieces.push_back(data.substr(i, end - i));
        i = end;
    }
    return pieces;
}

}  // namespace



bool is_script_program(const std::string& program) {
    const std::string name = file_part(program);
    // Looks at the file name alone, so a dot in a directory name is not taken for an extension;
    // only the last dot counts, so "a.sh.bak" is no script.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = name.substr(dot);
    return iequals(ext, ".cmd") || iequals(ext, ".sh");
}

// Accepts an optional sign, digits, a comma, optional blanks and a run of hex digits. Results are
// collected in locals and handed over at the end, so a refused argument leaves `bytes` and
// `offset` as they were.
bool parse_ident(const std::string& arg, std::vector<unsigned char>& bytes, std::int32_t& offset) {
    std::size_t i = 0;
    if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9') ++i;
    // Rejects a sign without digits and an offset not directly followed by the comma.
    if (i == digits || i >= arg.size() || arg[i] != ',') return false;
    // An offset beyond 32 bits would silently test other bytes: refused.
    errno = 0;
    long long off = std::strtoll(arg.substr(0, i).c_str(), nullptr, 10);
    if (errno == ERANGE || off < INT32_MIN || off > INT32_MAX) return false;
    ++i;
    while (i < arg.size() && is_blank(arg[i])) ++i;
    std::size_t end = i;
    while (end < arg.size() && !is_blank(arg[end])) ++end;
    const std::string word = arg.substr(i, end - i);
    if (word.empty()) return false;
    std::vector<unsigned char> out;
    for (std::size_t p = 0; p < word.size(); p += 2) {
        // A signature with a character that is no hex digit would never
        // match the intended archives: refused rather than read as 0.
        int hi = hex_value(word[p]);
        if (hi < 0) return false;
        // An odd last digit stands for a byte of its own: "504" gives 0x50 and 0x04.
        if (p + 1 == word.size()) {
            out.push_back(static_cast<unsigned char>(hi));
            break;
        }
        int lo = hex_value(word[p + 1]);
        if (lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    bytes = std::move(out);
    offset = static_cast<std::int32_t>(off);
    return true;
}

// A full path is tested as it stands and never searched for. Other words are tried from the
// current directory before PATH, and a hit is joined to a directory so that the stored path does
// not depend on a later change of directory.
std::optional<std::string> find_program(const std::string& word) {
    if (word.empty()) return std::nullopt;
    if (is_full_path(word)) {
        if (is_runnable(word)) return word;
        return std::nullopt;
    }
    const std::string cwd = current_dir();
    if (is_runnable(word)) return join(cwd, word);
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "";
    std::size_t start = 0;
    // "<=" lets an empty entry at the very end count: "/bin:" has length 5, and after the colon
    // `start` is 5, which yields one more, empty entry. An unset PATH likewise gives a single
    // empty entry.
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(start, colon - start);
        start = colon + 1;
        // An empty entry is the current directory; a relative one lies below it.
        if (dir.empty() || dir == ".") dir = cwd;
        else if (!is_full_path(dir)) dir = join(cwd, dir);
        const std::string cand = join(dir, word);
        if (is_runnable(cand)) return cand;
    }
    return std::nullopt;
}

// Returns the first match in list order. The pointer refers into the vector, so it must not be
// kept across a new read_compress_cfg, which clears and refills the list.
const Archiver* find_archiver(const Archivers& archivers, const std::string& name) {
    for (const Archiver& a : archivers)
        if (iequals(a.name, name)) return &a;
    return nullptr;
}

// Walks the file piece by piece, collects one definition in `open`, and moves it to the list at
// its End line. A file without a complete definition leaves the old list in place.
bool read_compress_cfg(Archivers& archivers, const std::string& path) {
    std::optional<std::string> data = read_text_file(path);
    if (!data) {
        write_log(3, "can`t open compress config `%s'", P(path));
        return false;
    }
    // Holds a value exactly while a definition is open; the checks for nested, stray and
    // unfinished definitions all rest on this.
    std::optional<Archiver> open;
    bool replaced = false;  // the old list goes with the first complete definition
    std::string position;
    int line_no = 0;
    for (std::string line : file_pieces(*data)) {
        // Counts pieces, so a line longer than 254 bytes raises the number by more than one and
        // shifts the positions reported after it.
        ++line_no;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) continue;
        // Cuts at the first ";" anywhere in the line, quoted or not, so a command cannot contain
        // one.
        if (std::size_t semi = line.find(';'); semi != std::string::npos) line.erase(semi);
        trim_blanks(line);
        if (line.empty()) continue;
        position = position_text(path, line_no);

        std::string keyword, arg;
        split_first(line, keyword, arg);
        // The order is fixed: "DOS OS2 Add ..." loses both markers, whereas "OS2 DOS Add ..."
        // leaves DOS as the keyword, which is unknown and fatal.
        if (iequals(keyword, "DOS")) split_first(std::string(arg), keyword, arg);
        if (iequals(keyword, "OS2")) split_first(std::string(arg), keyword, arg);
        // This holds for every keyword, so a bare "End" is also an error.
        if (arg.empty())
            cfg_fatal(strprintf("%s syntax error (empty argument): `%s'\n", P(position), P(line)));

        // Lines outside a definition are checked the same way, then dropped.
        Archiver scratch;
        // Because the same parsers run on `scratch`, a bad Ident or a missing program is fatal
        // even outside a definition.
        Archiver& cur = open ? *open : scratch;
        if (iequals(keyword, "Archiver")) {
            if (open)
                cfg_fatal(strprintf("%s no `End Archiver' found for `%s'\n", P(position),
                                    P(open->name)));
            open.emplace();
            open->name = cut(arg, kNameMax);
        } else if (iequals(keyword, "Extension")) {
            cur.extension = cut(arg, kExtMax);
        } else if (iequals(keyword, "Ident")) {
            if (!parse_ident(arg, cur.ident, cur.ident_offset))
                cfg_fatal(strprintf("%s Ident syntax: `%s'\n", P(position), P(line)));
        } else if (iequals(keyword, "Add")) {
            cur.add = command_template(arg, "Add", position);
        } else if (iequals(keyword, "Extract")) {
            cur.extract = command_template(arg, "Extract", position);
        } else if (iequals(keyword, "View")) {
            cur.view = cut(arg, kViewMax);
        } else if (iequals(keyword, "Ratio")) {
            if (!parse_ratio(arg, cur.ratio))
                cfg_fatal(strprintf("%s incorrect ratio `%s'\n", P(position), P(arg)));
        } else if (iequals(keyword, "End")) {
            if (!open) cfg_fatal(strprintf("%s unexpected `End Archiver' found\n", P(position)));
            // Borrowed from open->name for the messages below; it must not be used once `open` has
            // been moved into the list.
            const char* name = open->name.c_str();
            if (open->extension.empty())
                cfg_fatal(strprintf("%s no `Extention' defined for `%s'\n", P(position), name));
            if (open->add.empty())
                cfg_fatal(strprintf("%s no `Add' defined for `%s'\n", P(position), name));
            if (open->extract.empty())
                cfg_fatal(strprintf("%s no `Extract' defined for `%s'\n", P(position), name));
            if (open->ident.empty())
                cfg_fatal(strprintf("%s no `Ident' defined for `%s'\n", P(position), name));
            // Clearing waits until the first definition has passed its checks, and happens once so
            // that later definitions are appended.
            if (!replaced) {
                archivers.clear();
                replaced = true;
            }
            archivers.push_back(std::move(*open));
            // Moving from the optional does not empty it; without the reset the next Archiver line
            // would be reported as nested.
            open.reset();
        } else {
            cfg_fatal(strprintf("%s unknown keyword: `%s'\n", P(position), P(keyword)));
        }
    }
    if (open) cfg_fatal(strprintf("%s unexpected end of file\n", P(position)));
    list_archivers(archivers);
    return true;
}

// The reference points into `archivers` and is valid only while that list stays unchanged.
const Archiver& read_compress_block(const Archivers& archivers, const std::string& name,
                                    long& ratio_in_force) {
    const Archiver* a = find_archiver(archivers, name);
    if (!a) fatal(strprintf("read_compress_block error: packer undefined : `%s'\n", P(name)));
    // An archiver without a ratio leaves the caller's value alone, so an earlier ratio stays in
    // force.
    if (a->ratio != 0) ratio_in_force = a->ratio;
    write_log(4, "read_compress_block: got ratio:%ld, addstr:`%s'", ratio_in_force,
              P(a->add.text()));
    return *a;
}

// Tests the signatures in list order on one open file and returns a pointer into `archivers`.
// Order matters: when two signatures both fit, the definition written first wins.
const Archiver* detect_arctype(const Archivers& archivers, const std::string& path) {
    // Never blocks on a FIFO; only a regular file is an archive.
    UniqueFd fd = open_fd(path, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    if (!fd) {
        // Saved because logging may change errno before perror reports it; ENOENT fills in when no
        // cause was set.
        int saved = errno;
        write_log(0, "error opening archive `%s'", P(path));
        errno = saved ? saved : ENOENT;
        std::perror(path.c_str());
        return nullptr;
    }
    const Archiver* found = nullptr;
    std::vector<unsigned char> buf;
    for (const Archiver& a : archivers) {
        off_t pos;
        // An offset of -22 reads from 22 bytes before the end, while 0 reads from the first byte.
        // Both seeks are absolute, so the bytes read for the previous archiver do not matter.
        if (a.ident_offset < 0) {
            write_log(4, "detect_arctype: seeking %ld bytes backward", static_cast<long>(a.ident_offset));
            pos = ::lseek(fd.get(), a.ident_offset, SEEK_END);
        } else {
            write_log(4, "detect_arctype: seeking %ld bytes forward", static_cast<long>(a.ident_offset));
            pos = ::lseek(fd.get(), a.ident_offset, SEEK_SET);
        }
        // Seeking to before the start of the file fails here. A position past the end is accepted
        // by lseek, so that case is left to the read below.
        if (pos < 0) {
            write_log(0, "detect_arctype: seek error");
            break;
        }
        // Sized to this archiver's signature, so the comparison below covers exactly the bytes
        // just read.
        buf.resize(a.ident.size());
        if (!read_all(fd.get(), buf.data(), buf.size())) {
            write_log(0, "detect_arctype: read error");
            break;
        }
        if (buf == a.ident) {
            found = &a;
            break;
        }
    }
    return found;
}

}  // namespace qordep
