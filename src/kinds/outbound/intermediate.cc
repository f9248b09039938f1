#include "base/invariant.h"
#include "kinds/outbound/intermediate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/aka.h"
#include "base/process.h"
#include "base/datetime.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "packet/packet.h"
#include "outbound/intermediate_format.h"
#include "outbound/outbound_names.h"
#include "packet/packet_header.h"

namespace qordep {

namespace {

// The intermediate files are this system's own.
constexpr mode_t kOipMode = 0600;

void print_open_error(const std::string& path, const std::string& msg) {
    std::perror(path.c_str());
    std::fprintf(stderr, "\a%s", msg.c_str());
    std::fflush(stderr);
    write_log_text(0, msg);
}

// What one write_intermediate call wrote, so that a later part that fails can take
// the earlier ones back: the caller keeps the message then, and its lines
// must not reach the outbound twice.
struct Written {
    std::string path;
    std::int64_t old_size = 0;  // 0: the file is new
};

// Takes back what this call wrote: a new file goes, an appended one is cut
// back. What cannot be taken back stays (the failure is logged already).
void take_back(const std::vector<Written>& done) {
    for (const Written& w : done) {
        if (w.old_size == 0) {
            ::unlink(w.path.c_str());
            continue;
        }
        const UniqueFd fd = open_fd(w.path, O_RDWR);
        if (fd) set_file_size(fd.get(), w.old_size);
    }
}

// Logs what a write adds to an intermediate file, in the order of a writer
// that made the file first and then wrote into it: the file's creation
// (`created`) before the lines of what went in, although a new file
// appears only with its content.
using Announce = std::function<void(bool created, const std::string& path)>;

// Adds `data` to the intermediate file `name` of this run: appended in place
// (and cut back when that fails), or, when there is no such file, written
// whole with `head` in front under a name that nobody else took (`name`
// comes back as the one used). Failures are printed and logged with the
// two formats; `announce` runs before an append, or after a new file was
// written, never for a file that could not be opened or made.
bool put_oip(IntermediateNames& names, const std::string& dir, std::string& name,
             const std::string& head,
             const std::string& data, const char* open_error, const char* write_error,
             std::vector<Written>& done, const Announce& announce) {
    const std::string chosen = name;
    std::string path = dir + "/" + name;
    UniqueFd fd = open_fd(path, O_RDWR | O_APPEND);
    if (!fd && errno == ENOENT) {
        const std::string ext = name.substr(std::min(name.find('.'), name.size()));
        for (int tries = 0; tries < 100; ++tries) {
            if (write_file_new(path, head + data, kOipMode)) {
                names.renamed(dir, chosen, name);
                done.push_back(Written{path, 0});
                announce(true, path);
                return true;
            }
            if (errno != EEXIST) break;
            name = strprintf("%08x", new_serial()) + ext;
            path = dir + "/" + name;
        }
        std::perror(path.c_str());
        const std::string msg = strprintf(write_error, path.c_str());
        std::fprintf(stderr, "\a%s", msg.c_str());
        std::fflush(stderr);
        write_log_text(0, msg);
        names.forget(dir, chosen);
        return false;
    }
    const std::int64_t size = fd ? file_length(fd.get()) : -1;
    if (size < 0) {
        print_open_error(path, strprintf(open_error, path.c_str()));
        fd.reset();
        names.forget(dir, chosen);
        return false;
    }
    // A file left empty by an earlier run gets its header now.
    const std::string bytes = size == 0 ? head + data : data;
    if (size > 0) announce(false, path);
    const bool ok = write_all(fd.get(), bytes);
    if (!ok) set_file_size(fd.get(), size);
    if (fd.close() != 0 || !ok) {
        write_log(0, write_error, path.c_str());
        names.forget(dir, chosen);
        return false;
    }
    if (size == 0) announce(true, path);
    done.push_back(Written{path, size});
    return true;
}

// Shared by the attach and request lists: the list header for a new list,
// then one line per accepted word.
int write_list(IntermediateNames& names, const MsgRec& rec, const std::string& path, const std::vector<std::string>& words,
               const char* who, const char* line_log, const std::string& prefix,
               std::string* file_names, std::vector<Written>& done) {
    const std::string open_error = std::string(who) + ": error opening file: `%s'\n";
    const std::string write_error = std::string(who) + ": error writing target file `%s'\n";
    std::string lines;
    std::vector<std::string> accepted;  // logged once the list exists
    for (const std::string& word : words) {
        if (!is_safe_attach_word(word)) {
            write_log(0, "%s: unsafe file name refused: `%s'\n", who, word.c_str());
            continue;
        }
        accepted.push_back(word);
        lines += prefix + word + "\r\n";
        if (file_names) {
            if (!file_names->empty()) *file_names += ' ';
            std::size_t start = 0;
            for (std::size_t k = 0; k < word.size(); ++k)
                if (word[k] == '/' || word[k] == '\\' || word[k] == ':') start = k + 1;
            *file_names += word.substr(start);
        }
    }
    // Nothing acceptable: no list that would only hold its header.
    if (lines.empty()) return 1;
    const std::size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    const Announce announce = [&](bool created, const std::string& list) {
        if (created)
            write_log(1, "   %s created for %s\n", list.c_str(), addr_to_str(rec.route_to).c_str());
        for (const std::string& word : accepted) write_log(1, line_log, prefix.c_str(), word.c_str());
    };
    return put_oip(names, dir, name, encode_list_hdr(rec.route_to), lines, open_error.c_str(),
                   write_error.c_str(), done, announce)
               ? 1
               : 0;
}

}  // namespace

std::string qdx_dir(const AreaDef& area) {
    std::string dir = cut(area.path, 123);
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + ".qdx";
}

bool is_safe_attach_word(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (word[0]) {
        case '^': case '#': case '~': case '!': case '@': case '-': return false;
        default: return true;
    }
}

namespace {

int append_attach_lines(IntermediateNames& names, MsgRec& rec, const std::string& path, bool whole,
                        std::vector<Written>& done) {
    std::vector<std::string> words;
    if (whole) words.push_back(rec.subject);
    else words = split_words(rec.subject);
    const std::string prefix = (rec.flags & FLAG_KFS) ? "^" : (rec.flags & FLAG_TFS) ? "#" : "";
    std::string file_names;
    if (!write_list(names, rec, path, words, "write_FIF", "   FIF : %s%s\n", prefix, &file_names,
                    done))
        return 0;
    rec.subject = file_names;
    return 1;
}

int append_request_lines(IntermediateNames& names, const MsgRec& rec, const std::string& path,
                         std::vector<Written>& done) {
    return write_list(names, rec, path, split_words(rec.subject), "write_IR", "   IR : %s%s\n", "",
                      nullptr, done);
}

}  // namespace

namespace {

// What a write made must reach the disk before its source goes: new files
// with their names, the others' content.
void list_written(const std::vector<Written>& done, std::vector<DurableWrite>& written) {
    for (const Written& w : done)
        written.push_back(w.old_size == 0 ? DurableWrite::named(w.path)
                                          : DurableWrite::in_place(w.path));
}

}  // namespace

bool new_intermediate_name(const std::string& dir, char letter, char mode, std::string& name) {
    const std::string ext = mode ? strprintf("%ci%c", letter, mode) : std::string("ir");
    for (int i = 0; i < 100; ++i) {
        std::string candidate = strprintf("%08x.%s", new_serial(), ext.c_str());
        if (path_exists(dir + "/" + candidate)) continue;
        // Taken only when the file appears with its first content: the
        // writer never replaces a file, so another run writing into the
        // same directory cannot share the name.
        name = candidate;
        return true;
    }
    write_log(6, "make_new_oip_name: get new name from %dth attempt\n", 100);
    return false;
}

bool IntermediateNames::file_for(const Addr& route_to, const Addr& aka, char letter, char mode,
                                 const std::string& dir, std::string& name) {
    QORDEP_ASSERT(mode == 'p' || mode == 'f' || mode == 0,
                  Broken::shown("get_oip_name: internal error #5534 (mode is not `P' or `F' or "
                                "zero)\n"));
    for (const Entry& e : entries_) {
        // Directories differing in case are different directories here.
        if (addr_equal(e.route_to, route_to) && addr_equal(e.aka, aka) && e.dir == dir &&
            e.letter == letter && e.mode == mode) {
            name = e.name;
            write_log(4, "get_oip_name: get name from cache, `%s'\n", name.c_str());
            return true;
        }
    }
    if (!new_intermediate_name(dir, letter, mode, name)) {
        write_log(4, "get_oip_name: fail to get a new name\n");
        return false;
    }
    write_log(4, "get_oip_name: add new name to cache, `%s'\n", name.c_str());
    entries_.push_back(Entry{route_to, aka, name, dir, letter, mode});
    return true;
}

void IntermediateNames::renamed(const std::string& dir, const std::string& chosen,
                                const std::string& name) {
    for (Entry& e : entries_)
        if (e.dir == dir && e.name == chosen) e.name = name;
}

// A file that failed takes nothing more in this run: its end may be a half
// message or a half line that could not be cut back (which DoOutbound
// passes over), and nothing must follow it.
void IntermediateNames::forget(const std::string& dir, const std::string& name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->dir == dir && it->name == name) {
            entries_.erase(it);
            return;
        }
}

Result<std::optional<std::string>> write_intermediate(const Config& cfg,
                                                      IntermediateNames& names,
                                                      const std::string& tag, const MsgRec& in,
                                                      const TextLines& text,
                                                      std::vector<DurableWrite>& written) {
    const AreaDef* area = find_bink_area(cfg, tag);
    if (!area) return std::nullopt;
    MsgRec rec = in;
    Addr aka;
    match_aka(cfg, area->system, rec.route_to, aka);
    const std::string dir = qdx_dir(*area);
    if (Status made = fix_path(dir); !made.ok()) return made;

    // Every part of one message, or none: a part that fails takes back
    // those written before it.
    std::vector<Written> done;
    std::string last;  // the path of the last file written
    auto failed = [&]() -> Result<std::optional<std::string>> {
        take_back(done);
        note_write_failure();
        return std::nullopt;
    };
    // Mail from elsewhere cannot make the mailer send, delete or truncate
    // files of this system, nor request files in our name.
    const bool local = (rec.attr & ATTR_LOCAL) != 0;
    if ((rec.attr & ATTR_FILE) && !(rec.status & ST_IGNOREATTACH)) {
        if (!local) {
            write_log(0, "writeOIP: file attach of non-local mail refused: `%s'\n",
                      rec.subject.c_str());
        } else {
            std::string name;
            if (!names.file_for(rec.route_to, aka, flo_flavor_char(rec.flavour), 'f', dir, name))
                return failed();
            const std::string path = dir + "/" + name;
            // A flow-file line stands for one file, blanks and all.
            if (!append_attach_lines(names, rec, path, (rec.status & ST_DUMMYATTACH) != 0, done))
                return failed();
            last = done.empty() ? path : done.back().path;
        }
    }
    if (rec.attr & ATTR_REQUEST) {
        if (!local) {
            write_log(0, "writeOIP: file request of non-local mail refused: `%s'\n",
                      rec.subject.c_str());
        } else {
            std::string name;
            if (!names.file_for(rec.route_to, aka, flo_flavor_char(rec.flavour), 0, dir, name))
                return failed();
            const std::string path = dir + "/" + name;
            if (!append_request_lines(names, rec, path, done)) return failed();
            last = done.empty() ? path : done.back().path;
        }
    }
    if (rec.status & ST_DUMMYATTACH) {
        list_written(done, written);
        return last;
    }

    std::string name;
    if (!names.file_for(rec.route_to, aka, pkt_flavor_char(rec.flavour), 'p', dir, name))
        return failed();
    PktAreaState st;
    rec.first_orig = Addr{};
    fill_pkt_msghdr(rec, st);
    st.msghdr.cost = 0;
    const std::string packed = pack_pkt_msg(st, text, false);
    const Announce announce = [&](bool created, const std::string&) {
        if (created)
            write_log(1, "   %s created for %s\n", name.c_str(), addr_to_str(rec.route_to).c_str());
    };
    if (!put_oip(names, dir, name, encode_pkt_hdr(fill_pkt_hdr(cfg, rec, aka, tag)), packed,
                 "writeOIP: error opening pkt file: `%s'\n",
                 "writeOIP: error writing target file `%s'\n", done, announce))
        return failed();
    write_log(1, "   written to Bundle %s\n", tag.c_str());
    list_written(done, written);
    return dir + "/" + name;
}

}  // namespace qordep
