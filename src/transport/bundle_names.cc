/*
 * Picks the arcmail bundle a node's packet goes into and edits the flow files that announce
 * bundles and packets to the mailer. choose_bundle asks in turn the run's cache, the node's flow
 * file or file box on disk, and make_new_arcname, and as a last resort returns to the cached
 * bundle although it is full. Its result tells the caller whether the bundle still has to be
 * listed, which list_in_flow_file does; when that fails, drop_cache keeps later packets out of the
 * unlisted bundle. Names take their day by UTC from a replaceable clock, while file dates are
 * compared by the local calendar.
 */
#include "transport/bundle_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "base/crc32.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/archivers.h"

namespace qordep {

namespace {

// Local calendar day of a time, for "modified today".
bool same_local_day(std::time_t a, std::time_t b) {
    // The day of the year alone would also match the same date of another year. Two times a few
    // minutes apart on either side of local midnight count as different days.
    std::tm ta = local_tm(a), tb = local_tm(b);
    return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

// Upper-case letters are outside the set, so the caller lowers the character first, as
// get_last_char does.
bool in_name_set(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

// Size and mtime without following a link; false when there is no file.
bool file_status(const std::string& path, std::int64_t& size, std::time_t& mtime) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    size = st.st_size;
    mtime = st.st_mtime;
    return true;
}

// A flow line less its line end (and trailing blanks, which some tools
// leave) and less one leading "^" or "#".
std::string flow_entry_key(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || is_blank(line.back())))
        line.pop_back();
    // Only one flag goes, and only from the first position: "^/out/B029E994.Mo0" with its CR LF
    // becomes "/out/B029E994.Mo0" and so equals a path given without a flag.
    if (!line.empty() && (line[0] == '^' || line[0] == '#')) line.erase(0, 1);
    return line;
}

}  // namespace

void BundleNamer::set_clock(Clock clock) { clock_ = clock; }

std::time_t BundleNamer::now() const { return clock_ ? clock_() : std::time(nullptr); }

// The result counts from 0 for Sunday. today_name and started_today both start from it, so a name
// made now is recognised as today's until midnight UTC.
int BundleNamer::utc_weekday() const {
    std::time_t t = now();
    std::tm tm;
    gmtime_r(&t, &tm);
    return tm.tm_wday;
}

// The pointer leads into cache_, so a push_back in add_cache or an erase in drop_cache can
// invalidate it. choose_bundle adds an entry only on paths where this returned null.
BundleNamer::Entry* BundleNamer::find_cache(const Addr& dest, const std::string& dir) {
    for (Entry& e : cache_)
        if (addr_equal(e.address, dest) && iequals(e.directory, dir)) return &e;
    return nullptr;
}

std::string bundle_tag(const Addr& dest) {
    // The last address field is left empty, so addresses that differ only there get the same tag.
    const std::string text = addr_to_str(Addr{dest.zone, dest.net, dest.node, dest.point, {}});
    const std::uint32_t reg = crc32_update(0xFFFFFFFFu, text.data(), text.size());
    // The cast matches %lX, which takes an unsigned long whatever its width. The zero padding
    // keeps the tag at the eight digits is_arcmail_name demands.
    return strprintf("%08lX", static_cast<unsigned long>(reg));
}

std::string BundleNamer::today_name() const { return weekday_name(utc_weekday()); }

int BundleNamer::started_today(const std::string& name) const {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return 0;
    const std::string ext = name.substr(dot + 1);
    write_log(6, "is_curdate: current entry's extention is `%s'", ext.c_str());
    const int wday = utc_weekday();
    write_log(6, "is_curdate:  day of week: %d", wday);
    return ext.size() >= 2 && iequals(ext.substr(0, 2), std::string(weekday_name(wday), 2)) ? 1
                                                                                            : 0;
}

bool is_arcmail_name(const std::string& name) {
    // The length is tested first because the lines below index into the name. In B029E994.Mo0,
    // positions 0 to 7 are the tag, 8 is the dot, 9 and 10 are the day, and 11 is the last
    // character, which is not tested.
    if (name.size() != 12 || name[8] != '.') return false;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(name[i])) return false;
    const std::string day = upper(name.substr(9, 2));
    for (const char* d : {"SU", "MO", "TU", "WE", "TH", "FR", "SA"})
        if (day == d) return true;
    return false;
}

bool is_pkt_ext(const std::string& text) {
    // Only a prefix is compared, so a flow line that still carries its CR LF passes too;
    // list_in_flow_file relies on that.
    const std::size_t dot = text.rfind('.');
    return dot != std::string::npos && istarts_with(text.substr(dot + 1), "PKT");
}

// The file is read, extended in memory and replaced without a lock taken here, so the caller has
// to keep other writers out meanwhile, or a line they add between the read and the write is lost.
int list_in_flow_file(const std::string& flow_path, const std::string& line) {
    // A flow file another tool spelled in other case is that node's file.
    const std::string path = creation_name(flow_path);
    std::string data;
    // An absent file in an existing directory means an empty list and skips the read. When the
    // directory is missing too, the read is tried so that its failure reports the error before
    // anything is written.
    if (path_exists(path) || !is_directory(dir_part(path))) {
        std::optional<std::string> read = read_file(path);
        if (!read) {
            write_log(0, "pupdate_FLO: error opening `%s'", flow_path.c_str());
            return -1;
        }
        data = std::move(*read);
    }
    // Only packets are looked up. A bundle line is appended without a search, since
    // choose_bundle's result already tells the caller whether one is needed.
    if (is_pkt_ext(line)) {
        const std::string key = flow_entry_key(line);
        std::size_t pos = 0;
        while (pos < data.size()) {
            std::size_t lf = data.find('\n', pos);
            // A last line without a line feed still counts and is compared up to the end of the
            // data.
            const std::size_t end = lf == std::string::npos ? data.size() : lf + 1;
            const std::string existing = data.substr(pos, end - pos);
            pos = end;
            if (iequals(flow_entry_key(existing), key)) {
                std::string shown = existing;
                strip_eol(shown);
                write_log(4, "pupdate_FLO: entry already exists: `%s'", shown.c_str());
                // The file stays untouched, so the listed line keeps its own flag even when the
                // new line carries another.
                return 0;
            }
        }
    }
    // Rewritten whole: the mailer never reads half a line, and a failed
    // write leaves the file as it was.
    if (!write_file_atomic(path, data + line, 0666)) {
        write_log(0, "pupdate_FLO: error writing `%s'", flow_path.c_str());
        return -1;
    }
    return 1;
}

int unlist_from_flow_file(const std::string& flow_path, const std::string& bundle,
                          bool remove_if_empty) {
    const std::string path = creation_name(flow_path);
    if (!path_exists(path)) return 0;
    std::optional<std::string> data = read_file(path);
    if (!data) {
        write_log(0, "pupdate_FLO: error opening `%s'", flow_path.c_str());
        return -1;
    }
    std::string kept;
    bool found = false;
    for (std::size_t pos = 0; pos < data->size();) {
        const std::size_t lf = data->find('\n', pos);
        const std::size_t end = lf == std::string::npos ? data->size() : lf + 1;
        const std::string line = data->substr(pos, end - pos);
        pos = end;
        // Each matching line is dropped, not just the first, and the others are kept byte for
        // byte. Only the line's side is stripped of its flag, so the bundle must be passed without
        // one.
        if (iequals(flow_entry_key(line), bundle)) found = true;
        else kept += line;
    }
    // Returning before the write also keeps the file's modification time, by which
    // last_listed_bundle decides whether the flow file is of today.
    if (!found) return 0;
    // An empty flow file would make the mailer call the node for nothing.
    const bool ok = kept.empty() && remove_if_empty ? ::unlink(path.c_str()) == 0
                                                    : write_file_atomic(path, kept, 0666);
    if (!ok) {
        write_log(0, "pupdate_FLO: error writing `%s'", flow_path.c_str());
        return -1;
    }
    return 1;
}

int is_size_ok(const std::string& bundle, const std::string& packet, const PackingState& st) {
    write_log(5, "is_size_ok: check length of `%s'", bundle.c_str());
    std::int64_t arclen = 0, pktlen = 0;
    std::time_t mtime;
    if (!file_status(bundle, arclen, mtime)) {
        write_log(0, "is_size_ok: archive not found: `%s'", bundle.c_str());
        return 0;
    }
    // Without a limit the packet's size does not matter, but an empty bundle is still refused
    // here.
    if (st.max_len == 0) return arclen > 0 ? 1 : 0;
    if (!file_status(packet, pktlen, mtime)) {
        write_log(0, "is_size_ok: pkt not found: `%s'", packet.c_str());
        return 0;
    }
    // 64 bits: big packets must not wrap the estimate into "fits".
    const std::int64_t ratio = st.ratio != 0 ? st.ratio : 32;
    // The ratio is ten times the compression factor, so 32 means 3.2 to 1. A packet of 6400 bytes
    // is expected to add 6400 * 10 / 32 = 2000 bytes; a bundle of 100000 is then estimated at
    // 102000, which a max_len of 102000 still admits.
    const std::int64_t estimate = arclen + pktlen * 10 / ratio;
    write_log(5, "is_size_ok: current arclen=%ld, pktlen=%d, ratio=%ld, est. newlen=%ld maxlen=%ld",
              static_cast<long>(arclen), static_cast<int>(std::min<std::int64_t>(pktlen, INT_MAX)),
              static_cast<long>(ratio), static_cast<long>(estimate),
              static_cast<long>(st.max_len));
    return estimate >= 0 && static_cast<std::uint64_t>(estimate) <= st.max_len ? 1 : 0;
}

// The directory has to end in a slash, as the two parts are simply joined, and the pattern in the
// one "?" that the result replaces. The character after the highest one in use comes first and
// gaps only after z, so a bundle that is gone does not pass its name on while a higher one
// remains.
char get_last_char(const std::string& dir, const std::string& pattern) {
    const std::string mask = dir + pattern;
    write_log(4, "get_last_char (arcmail naming): search for pattern: `%s'", mask.c_str());
    int maxc = -1;
    for (const DirEntry& e : find_files(mask)) {
        if (!is_arcmail_name(e.name)) continue;
        const char lc = ascii_lower(e.name.back());
        // Only 0-9 and a-z take part: one past a foreign last character
        // could be "/" or a quote.
        if (in_name_set(lc) && static_cast<unsigned char>(lc) > maxc) maxc = static_cast<unsigned char>(lc);
        write_log(4, "get_last_char (arcmail naming): found file `%s', lchar: `%c', maxlchar: `%c'",
                  e.name.c_str(), lc, maxc < 0 ? ' ' : char(maxc));
    }
    // With no file the result is "0", and after 3 comes 4. After 9 comes ":", which the next line
    // moves on to "a". After z comes "{", which fails the test against z and starts the search for
    // a hole.
    int c = maxc < 0 ? '0' : maxc + 1;
    if (c > '9' && c < 'a') c = 'a';
    write_log(4, "get_last_char (arcmail naming): max char is : `%c'", char(c));
    if (c <= 'z') return char(c);

    write_log(4, "get_last_char (arcmail naming): all chars used, try to find a hole");
    const std::string stem = pattern.substr(0, pattern.size() - 1);
    for (const char* set : {"0123456789", "abcdefghijklmnopqrstuvwxyz"}) {
        for (const char* p = set; *p; ++p) {
            const std::string path = dir + stem + *p;
            // Another spelling of the name is the same bundle to a receiver
            // on a case-blind file system.
            std::vector<DirEntry> taken = find_files(path);
            if (taken.empty()) {
                write_log(4, "get_last_char (arcmail naming): file not exist (%s), use it",
                          path.c_str());
                return *p;
            }
            bool all_empty = true;
            for (const DirEntry& e : taken) all_empty = all_empty && e.size == 0;
            // One spelling with content is enough to keep the character taken, since that file may
            // still hold mail.
            if (!all_empty) continue;
            write_log(4, "get_last_char (arcmail naming): file empty (%s), kill&use it",
                      path.c_str());
            // The files are deleted under the names as found, which can differ in case from the
            // path built above.
            for (const DirEntry& e : taken) ::unlink((dir + e.name).c_str());
            return *p;
        }
    }
    // This is the zero byte, not the character "0"; make_new_arcname turns it into its error.
    return 0;
}

// Only a name is made and no file is created, so a second call gives the same name until a file of
// that name exists. On failure the name is left as it was.
bool BundleNamer::make_new_arcname(const Addr& dest, const std::string& dir,
                                   std::string& name) const {
    const std::string pattern = bundle_tag(dest) + "." + today_name().substr(0, 2) + "?";
    const char c = get_last_char(dir, pattern);
    if (c == 0) {
        write_log(0, "make_new_arcname error: extention set exhausted for node %s",
                  addr_to_str(dest).c_str());
        return false;
    }
    name = pattern;
    name.back() = c;
    return true;
}

namespace {

// The last bundle of today that the node's flow file lists directly in
// `dir` ("" for none); nullopt when the flow file is missing, not from
// today or unreadable.
std::optional<std::string> last_listed_bundle(const BundleNamer& namer,
                                              const std::string& flow_path,
                                              const std::string& dir, std::time_t today) {
    std::optional<std::string> flow = find_name(flow_path);
    std::int64_t size;
    std::time_t mtime;
    if (!flow || !file_status(*flow, size, mtime)) {
        write_log(4, "get_last_arc_entry: %s not found", flow_path.c_str());
        return std::nullopt;
    }
    // A flow file last written on an earlier local day is not scanned at all, whatever it lists.
    if (!same_local_day(mtime, today)) {
        write_log(4, "get_last_arc_entry: %s is old", flow_path.c_str());
        return std::nullopt;
    }
    std::optional<std::string> data = read_file(*flow);
    if (!data) {
        write_log(0, "get_last_arc_entry: error opening `%s'", flow_path.c_str());
        return std::nullopt;
    }
    write_log(4, "get_last_arc_entry: scanning %s", flow_path.c_str());
    std::string candidate;
    std::size_t pos = 0;
    while (pos < data->size()) {
        std::size_t lf = data->find('\n', pos);
        const std::size_t end = lf == std::string::npos ? data->size() : lf + 1;
        std::string line = data->substr(pos, end - pos);
        pos = end;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty() && (line[0] == '^' || line[0] == '#')) line.erase(0, 1);
        // Only a bundle directly in the directory: one in a sub-directory
        // is another file than its bare name here.
        if (line.size() < dir.size() || !iequals(line.substr(0, dir.size()), dir) ||
            line.find('/', dir.size()) != std::string::npos) {
            write_log(4, "get_last_arc_entry: path `%s' not found in entry `%s'", dir.c_str(),
                      line.c_str());
            continue;
        }
        const std::string file = line.substr(dir.size());
        if (is_arcmail_name(file) && namer.started_today(file)) {
            write_log(4, "get_last_arc_entry: got entry `%s'", line.c_str());
            // The scan goes on after a match, so the last one wins: list_in_flow_file appends,
            // which puts the newest bundle nearest the end.
            candidate = file;
        } else {
            write_log(4, "get_last_arc_entry: not arcmail or old `%s'", file.c_str());
        }
    }
    return candidate;
}

// The node's bundle of today with the highest last character in the file
// box `dir` ("" for none); old empty bundles found on the way are removed.
std::string last_boxed_bundle(const std::string& dir, const Addr& dest, std::time_t today) {
    const std::string tag = bundle_tag(dest);
    std::string candidate;
    int best = -1;
    for (const DirEntry& e : find_files(dir + "*")) {
        if (e.name == "." || e.name == "..") continue;
        if (!is_arcmail_name(e.name)) {
            write_log(5, "get_last_arc_entry: %s is not arcmail", e.name.c_str());
            continue;
        }
        // Several nodes' bundles can share a box (a file-box path):
        // only this node's own ones may take its mail.
        if (!iequals(e.name.substr(0, 8), tag)) {
            write_log(5, "get_last_arc_entry: %s is another node's arcmail", e.name.c_str());
            continue;
        }
        const std::string path = dir + e.name;
        if (!same_local_day(e.mtime, today)) {
            write_log(5, "get_last_arc_entry: %s is old", e.name.c_str());
            // Only empty leftovers are removed; an old bundle with content stays for the node but
            // gets no more packets.
            if (e.size == 0) {
                write_log(5, "removing old empty arcmail: %s", path.c_str());
                ::unlink(path.c_str());
            }
            continue;
        }
        const int last = static_cast<unsigned char>(e.name.back());
        // Bytes are compared, and digits come before lower-case letters there, so a name ending in
        // .Moa wins over one ending in .Mo9.
        if (last > best) {
            best = last;
            candidate = e.name;
            write_log(5, "get_last_arc_entry: found `%s'", e.name.c_str());
        }
    }
    return candidate;
}

// Whether the bundle at `path` may take the packet: an empty or missing one
// may; else it must stay within the rule's size and be of its archiver.
bool bundle_takes_packet(const Config& cfg, const std::string& path, const std::string& packet,
                         const PackingState& st) {
    std::int64_t size = 0;
    std::time_t mtime;
    // This comes before the other tests because an empty file has neither a size to exceed nor an
    // archive type to detect.
    if (!file_status(path, size, mtime) || size == 0) {
        write_log(4, "get_last_arc_entry: empty or non-existant entry `%s'", path.c_str());
        return true;
    }
    // The size is above zero at this point, so without a limit is_size_ok would agree anyway and
    // is not called.
    if (st.max_len != 0 && !is_size_ok(path, packet, st)) {
        write_log(4, "get_last_arc_entry: maxsize exceeded");
        return false;
    }
    const Archiver* a = detect_arctype(cfg.archivers, path);
    if (!a) {
        write_log(4, "get_last_arc_entry: error detecting archive type for %s", path.c_str());
        return false;
    }
    // A bundle begun with another archiver is refused, so a node whose rule now names a different
    // packer gets a new bundle.
    if (!iequals(a->name, st.packer)) {
        write_log(4, "get_last_arc_entry: different archive types");
        return false;
    }
    return true;
}

}  // namespace

bool BundleNamer::last_bundle_of_today(const Config& cfg, int mode, const std::string& flow_path,
                                       const std::string& packet, const std::string& dir,
                                       const Addr& dest, const PackingState& st,
                                       std::string& name) const {
    // The date comes from the namer's own clock, so a clock set by a test governs file ages as
    // well as day letters.
    const std::time_t today = now();
    std::string candidate;
    if (mode == 0) {
        const std::optional<std::string> listed = last_listed_bundle(*this, flow_path, dir, today);
        // A missing value and an empty name both end in false; for the missing one
        // last_listed_bundle has already logged the reason.
        if (!listed) return false;
        candidate = *listed;
    } else {
        candidate = last_boxed_bundle(dir, dest, today);
    }
    if (candidate.empty()) {
        write_log(4, "get_last_arc_entry: no valid entry found in %s", flow_path.c_str());
        return false;
    }
    // Just this one candidate is tested. When it is refused, an earlier bundle that may have room
    // is not tried, and choose_bundle goes on to a new name.
    if (!bundle_takes_packet(cfg, dir + candidate, packet, st)) return false;
    write_log(4, "get_last_arc_entry: last arcmail entry (w/o path) in %s is %s",
              flow_path.c_str(), candidate.c_str());
    name = candidate;
    return true;
}

int BundleNamer::choose_bundle(const Config& cfg, const std::string& dir,
                               const std::string& packet, const std::string& flow_path,
                               const Addr& dest, std::string& name, int mode,
                               const PackingState& st) {
    // Cleared first because an empty name is how the caller tells "none found or made" from "new
    // bundle" when the result is 0.
    name.clear();
    Entry* entry = find_cache(dest, dir);
    if (entry) {
        const std::string path = dir + entry->name;
        std::int64_t size = 0;
        std::time_t mtime;
        // A bundle the mailer sent and truncated (or removed) is no longer
        // listed: adding to it would leave the mail unlisted.
        if (file_status(path, size, mtime) && size > 0 && is_size_ok(path, packet, st)) {
            write_log(4, "get_arcname: get name from cache `%s'", entry->name.c_str());
            name = entry->name;
            return 1;
        }
    }
    write_log(4, "get_arcname: assign new archive name");
    // The disk is searched only when the cache has no entry. A cached bundle that has just failed
    // goes straight to a new name, because the search could offer it again: bundle_takes_packet
    // accepts an empty or missing file.
    if (!entry) {
        std::string last;
        if (last_bundle_of_today(cfg, mode, flow_path, packet, dir, dest, st, last)) {
            write_log(4, "get_arcname: assign last found name:  `%s'", last.c_str());
            // From here on the node's packets for this directory are tested against the cached
            // name, without another scan of the flow file or box.
            add_cache(dest, dir, last);
            write_log(4, "get_arcname: add new name to cache: `%s'", last.c_str());
            name = last;
            return 1;
        }
    }
    std::string made;
    if (make_new_arcname(dest, dir, made)) {
        write_log(4, "get_arcname: made new name`%s'", made.c_str());
        if (entry) {
            // The entry is changed in place: find_cache returns the first match, so a second entry
            // added behind it would never be found.
            entry->name = made;
            write_log(4, "get_arcname: replace current cache entry for `%s'", made.c_str());
        } else {
            add_cache(dest, dir, made);
            write_log(4, "get_arcname: add new name to cache: `%s'", made.c_str());
        }
        name = made;
        return 0;
    }
    // Over the limit rather than nowhere, but only into a bundle still listed.
    if (entry) {
        std::int64_t size = 0;
        std::time_t mtime;
        // This is the cache test from above without the size limit; an empty or missing file still
        // does not qualify.
        if (file_status(dir + entry->name, size, mtime) && size > 0) {
            name = entry->name;
            return 1;
        }
    }
    // The name is still empty here, so the caller can tell that there is no bundle for the packet.
    return 0;
}

// No check for an existing entry is made, so the caller looks with find_cache first, as
// choose_bundle does.
void BundleNamer::add_cache(const Addr& dest, const std::string& dir, const std::string& name) {
    cache_.push_back({Addr{dest.zone, dest.net, dest.node, dest.point, {}}, name, dir});
}

// If the entry stayed after a failed listing, the next packet would get result 1 and join a bundle
// that no flow file names. Once it is dropped, choose_bundle searches the disk again.
void BundleNamer::drop_cache(const Addr& dest, const std::string& dir) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (addr_equal(it->address, dest) && iequals(it->directory, dir)) {
            // The erase invalidates the iterator, so the loop must end here; one entry per node
            // and directory is enough to remove.
            cache_.erase(it);
            return;
        }
}

}  // namespace qordep
