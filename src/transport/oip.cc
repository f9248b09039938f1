/*
 * Writes outgoing mail into the intermediate directory of an outbound area as packets, attach
 * lists and request lists. writeOIP drives it: get_oip_name picks a file for each kind of output,
 * write_list fills the two kinds of list, and the packed message is appended last. The names sit
 * in a cache shared by the calls, so mail with the same route, own address and flavour collects in
 * one file until free_oip_cache runs. A file of size zero gets its header first, and a failed
 * write takes the file back to its former size.
 */
#include "transport/oip.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/aka.h"
#include "core/app.h"
#include "core/datetime.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/names.h"
#include "core/path.h"
#include "core/text.h"
#include "msgbase/area_ops.h"
#include "msgbase/pkt.h"
#include "transport/oip_format.h"
#include "transport/outbound_names.h"
#include "transport/pkt_header.h"

namespace qordep {

namespace {

// The intermediate files are this system's own.
constexpr mode_t kOipMode = 0600;

// One file already chosen in this run: `name` is the answer, the other fields are the key. `mode`
// is 'p' for a packet, 'f' for an attach list and 0 for a request list.
struct OipCacheEntry {
    Addr route_to;
    Addr aka;
    std::string name;
    std::string dir;
    char letter = 0;
    char mode = 0;
};

// Shared by the whole process and searched from front to back without a lock. An entry outlives
// its file: when roll_back has removed the file, the next open_append creates it again under the
// same name, empty, so it gets a new header.
std::vector<OipCacheEntry> g_cache;

void print_open_error(const std::string& path, const std::string& msg) {
    // perror has to come first, as it reads errno, which the output calls after it may change.
    std::perror(path.c_str());
    std::fprintf(stderr, "\a%s", msg.c_str());
    std::fflush(stderr);
    write_log_text(0, msg);
}

// An appended file that failed goes back to what it was, so that no half
// line or half message stays in it for DoOutbound to copy; a file that was
// empty is removed (an empty list or packet could never be moved).
void roll_back(int fd, const std::string& path, std::int64_t old_size) {
    if (old_size <= 0) ::unlink(path.c_str());
    else set_file_size(fd, old_size);
    ::close(fd);
}

// Opens an intermediate file for appending; -1 on failure (reported with
// `open_error`, a printf format with the path).
int open_append(const std::string& path, const char* open_error, std::int64_t& size) {
    // O_APPEND sends each write to the end of the file, so the callers never have to seek.
    int fd = open_fd(path, O_RDWR | O_APPEND | O_CREAT, kOipMode);
    if (fd < 0) {
        print_open_error(path, strprintf(open_error, path.c_str()));
        return -1;
    }
    // The size before the append serves twice: zero tells the caller that the header is still due,
    // and roll_back cuts the file to this length after a failed write.
    size = file_length(fd);
    if (size < 0) {
        print_open_error(path, strprintf(open_error, path.c_str()));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Shared by the attach and request lists: the list header for a new list,
// then one line per accepted word.
int write_list(const MsgRec& rec, const std::string& path, const std::vector<std::string>& words,
               const char* who, const char* line_log, const std::string& prefix,
               std::string* names) {
    const std::string open_error = std::string(who) + ": error opening file: `%s'\n";
    const std::string write_error = std::string(who) + ": error writing target file `%s'\n";
    std::int64_t size = 0;
    int fd = open_append(path, open_error.c_str(), size);
    if (fd < 0) return 0;
    if (size == 0) {
        if (!write_all(fd, encode_list_hdr(rec.route_to))) {
            write_log(0, write_error.c_str(), path.c_str());
            roll_back(fd, path, size);
            return 0;
        }
        write_log(1, "   %s created for %s\n", path.c_str(), addr_to_str(rec.route_to).c_str());
    }
    // The lines are gathered first and written in one go, so a refused word leaves no trace in the
    // file and a failure has one place to undo.
    std::string lines;
    for (const std::string& word : words) {
        if (!is_safe_attach_word(word)) {
            write_log(0, "%s: unsafe file name refused: `%s'\n", who, word.c_str());
            continue;
        }
        write_log(1, line_log, prefix.c_str(), word.c_str());
        lines += prefix + word + "\r\n";
        if (names) {
            if (!names->empty()) *names += ' ';
            std::size_t start = 0;
            // `start` ends up behind the last slash, backslash or colon: "C:\out\a.zip" moves it
            // to 2, 3 and 7 and leaves "a.zip". A word without a separator is taken whole.
            for (std::size_t k = 0; k < word.size(); ++k)
                if (word[k] == '/' || word[k] == '\\' || word[k] == ':') start = k + 1;
            *names += word.substr(start);
        }
    }
    if (lines.empty() && size == 0) {
        // Nothing acceptable: no list that would only hold its header.
        roll_back(fd, path, size);
        return 1;
    }
    if (!write_all(fd, lines)) {
        write_log(0, write_error.c_str(), path.c_str());
        roll_back(fd, path, size);
        return 0;
    }
    // A write error can show up as late as the close, so a failing close counts as a failed list.
    if (::close(fd) != 0) {
        write_log(0, write_error.c_str(), path.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

// The intermediate directory lies beside the outbound, not in it: "/var/out/" and "/var/out" both
// give "/var/out.qdx".
std::string qdx_dir(const BinkArea& area) {
    std::string dir = cut(area.path, 123);
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + ".qdx";
}

// Decides whether a word may stand on a list line of its own. A control character such as CR or LF
// would split the line in two, and a leading mark such as '^' or '#' would be read as the prefix
// that write_FIF itself puts there. So "^a.zip" is refused while "a^b.zip" passes.
bool is_safe_attach_word(const std::string& word) {
    if (word.empty()) return false;
    // The cast matters where char is signed: a byte from 0x80 up would be negative and pass for a
    // control character.
    for (char c : word)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (word[0]) {
        case '^': case '#': case '~': case '!': case '@': case '-': return false;
        default: return true;
    }
}

// Changes rec.subject as well: on success it holds the bare names of the accepted files. With
// FLAG_KFS, "/out/a.zip /out/b.zip" gives the lines "^/out/a.zip" and "^/out/b.zip" and the
// subject "a.zip b.zip". On failure the subject stays as it was.
int write_FIF(MsgRec& rec, const std::string& path, bool whole) {
    std::vector<std::string> words;
    if (whole) words.push_back(rec.subject);
    else words = split_words(rec.subject);
    // FLAG_KFS wins when both flags are set, as a line takes one prefix.
    const std::string prefix = (rec.flags & FLAG_KFS) ? "^" : (rec.flags & FLAG_TFS) ? "#" : "";
    std::string names;
    if (!write_list(rec, path, words, "write_FIF", "   FIF : %s%s\n", prefix, &names)) return 0;
    rec.subject = names;
    return 1;
}

int write_IR(const MsgRec& rec, const std::string& path) {
    return write_list(rec, path, split_words(rec.subject), "write_IR", "   IR : %s%s\n", "",
                      nullptr);
}

// Builds the name from a serial number, the flavour letter and the mode: serial 0x1a2b with 'c'
// and 'p' gives "00001a2b.cip". With mode 0 the letter is not used and the extension is "ir". The
// file is left behind empty, which is what makes the first writer add the header.
bool make_new_oip_name(const std::string& dir, char letter, char mode, std::string& name) {
    const std::string ext = mode ? strprintf("%ci%c", letter, mode) : std::string("ir");
    for (int i = 0; i < 100; ++i) {
        std::string candidate = strprintf("%08x.%s", new_serial(), ext.c_str());
        const std::string path = dir + "/" + candidate;
        // Only a shortcut past taken names; the exclusive open below is what settles who owns the
        // name.
        if (path_exists(path)) continue;
        // Created at once and exclusively: another run writing into the same
        // directory cannot pick the same name in between.
        int fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, kOipMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        ::close(fd);
        name = candidate;
        return true;
    }
    write_log(6, "make_new_oip_name: get new name from %dth attempt\n", 100);
    return false;
}

// Two calls with equal arguments get the same file. The letter is compared even for mode 0, so
// requests of different flavours go to different files although their names do not show it.
bool get_oip_name(const Addr& route_to, const Addr& aka, char letter, char mode,
                  const std::string& dir, std::string& name) {
    if (mode != 'p' && mode != 'f' && mode != 0)
        fatal("get_oip_name: internal error #5534 (mode is not `P' or `F' or zero)\n");
    for (const OipCacheEntry& e : g_cache) {
        // Directories differing in case are different directories here.
        if (addr_equal(e.route_to, route_to) && addr_equal(e.aka, aka) && e.dir == dir &&
            e.letter == letter && e.mode == mode) {
            name = e.name;
            write_log(4, "get_oip_name: get name from cache, `%s'\n", name.c_str());
            return true;
        }
    }
    if (!make_new_oip_name(dir, letter, mode, name)) {
        write_log(4, "get_oip_name: fail to get a new name\n");
        return false;
    }
    write_log(4, "get_oip_name: add new name to cache, `%s'\n", name.c_str());
    g_cache.push_back(OipCacheEntry{route_to, aka, name, dir, letter, mode});
    return true;
}

// Forgets the names but leaves the files; mail written afterwards starts new ones.
void free_oip_cache() { g_cache.clear(); }

// Returns 1 when the message was handled and 0 on an unknown tag or a failed step. The lists come
// before the packet because write_FIF rewrites the subject that the message header is then filled
// from. A list already written stays when a later step fails.
int writeOIP(const std::string& tag, const MsgRec& in, const TextLines& text) {
    const BinkArea* area = find_bink_area(tag);
    if (!area) return 0;
    // A working copy, since the subject and first_orig are changed below and the caller's record
    // must stay as it is.
    MsgRec rec = in;
    Addr aka;
    match_aka(area->system, rec.route_to, aka);
    const std::string dir = qdx_dir(*area);
    fix_path(dir);

    // Mail from elsewhere cannot make the mailer send, delete or truncate
    // files of this system, nor request files in our name.
    const bool local = (rec.attr & ATTR_LOCAL) != 0;
    if ((rec.attr & ATTR_FILE) && !(rec.status & ST_IGNOREATTACH)) {
        if (!local) {
            write_log(0, "writeOIP: file attach of non-local mail refused: `%s'\n",
                      rec.subject.c_str());
        } else {
            std::string name;
            if (!get_oip_name(rec.route_to, aka, flo_flavor_char(rec.flavour), 'f', dir, name))
                return 0;
            const std::string path = dir + "/" + name;
            // A flow-file line stands for one file, blanks and all.
            if (!write_FIF(rec, path, (rec.status & ST_DUMMYATTACH) != 0)) return 0;
            last_base_path() = path;
        }
    }
    if (rec.attr & ATTR_REQUEST) {
        if (!local) {
            write_log(0, "writeOIP: file request of non-local mail refused: `%s'\n",
                      rec.subject.c_str());
        } else {
            std::string name;
            if (!get_oip_name(rec.route_to, aka, flo_flavor_char(rec.flavour), 0, dir, name)) return 0;
            const std::string path = dir + "/" + name;
            if (!write_IR(rec, path)) return 0;
            last_base_path() = path;
        }
    }
    // A dummy attach exists for its list alone, so it ends here and no message goes into a packet.
    if (rec.status & ST_DUMMYATTACH) return 1;

    std::string name;
    if (!get_oip_name(rec.route_to, aka, pkt_flavor_char(rec.flavour), 'p', dir, name)) return 0;
    const std::string path = dir + "/" + name;
    std::int64_t size = 0;
    int fd = open_append(path, "writeOIP: error opening pkt file: `%s'\n", size);
    if (fd < 0) return 0;
    const std::string write_error = strprintf("writeOIP: error writing target file `%s'\n",
                                              path.c_str());
    std::string out;
    if (size == 0) out = encode_pkt_hdr(fill_pkt_hdr(rec, aka, tag));
    PktAreaState st;
    rec.first_orig = Addr{};
    fill_pkt_msghdr(rec, st);
    st.msghdr.cost = 0;
    // The message is packed completely in memory before the file is touched, so the file takes
    // either all of it or, after roll_back, nothing.
    const std::string packed = pack_pkt_msg(st, text, false);
    if (size == 0 && !write_all(fd, out)) {
        std::fprintf(stderr, "\a%s", write_error.c_str());
        std::fflush(stderr);
        write_log_text(0, write_error);
        roll_back(fd, path, size);
        return 0;
    }
    if (size == 0) write_log(1, "   %s created for %s\n", name.c_str(),
                             addr_to_str(rec.route_to).c_str());
    // `size` is still the length before the header, so a failure here on a new packet removes the
    // file together with its header, while one that was 500 bytes long is cut back to 500.
    if (!write_all(fd, packed)) {
        write_log_text(0, write_error);
        roll_back(fd, path, size);
        return 0;
    }
    if (::close(fd) != 0) {
        write_log_text(0, write_error);
        return 0;
    }
    write_log(1, "   written to Bundle %s\n", tag.c_str());
    last_base_path() = path;
    return 1;
}

}  // namespace qordep
