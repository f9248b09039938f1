#include "kinds/packet/packet_area.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/addr_pattern.h"
#include "config/address_blocks.h"
#include "config/aka.h"
#include "base/fd.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "base/datetime.h"
#include "base/consumed.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/leftovers.h"
#include "base/log.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "area/area_dispatcher.h"
#include "outbound/outbound_names.h"
#include "packet/header_strings.h"
#include "packet/packet_header.h"

namespace qordep {

namespace {

// "<four decimal numbers separated by dots>..." at the start of `s`.
bool begins_with_four_numbers(const std::string& s) {
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return false;
    }
    return true;
}

// The directories of every configured area: where the mail taken from a
// packet may lie.
std::vector<std::string> area_dirs(const Config& cfg, const std::string& dir) {
    std::vector<std::string> dirs{dir};
    for (std::size_t kind = 0; kind < cfg.areas.rows().size(); ++kind)
        for (const AreaDef& a : cfg.areas.list(int(kind))) {
            const std::size_t slash = a.path.rfind('/');
            if (slash != std::string::npos) dirs.push_back(a.path.substr(0, slash + 1));
        }
    return dirs;
}

// Packets that an earlier run consumed but did not live to remove
// (base/consumed.h). Consumed since the machine's last boot: the kernel
// still holds the mail taken from them, which a sync of the file systems of
// the configured areas puts on the disk; then they go. Consumed before a
// restart: that mail may be lost with it, so they get their names back and
// are read again (duplicates at worst, never a loss). True when one came back.
bool settle_consumed(const Config& cfg, DurableLedger& ledger, const std::string& dir,
                     const std::vector<DirEntry>& entries) {
    bool synced = false, back = false, removed = false;
    for (const DirEntry& e : entries) {
        std::string original, boot;
        if (!parse_consumed_name(e.name, original, boot) || !is_pkt_name(original)) continue;
        const std::string path = dir + e.name;
        if (ledger.holds(path)) continue;  // this run's own, not yet settled
        if (consumed_in_this_boot(boot)) {
            if (!synced && !sync_file_systems(area_dirs(cfg, dir))) {
                write_log(0, "select_pkt: error flushing the areas to disk: %s, `%s' kept\n",
                          std::strerror(errno), path.c_str());
                return back;
            }
            synced = true;
            if (::unlink(path.c_str()) == 0) {
                write_log(0, "select_pkt: removed `%s', consumed by an earlier run\n", path.c_str());
                removed = true;
            }
            continue;
        }
        std::string name = original;
        int rc = rename_noreplace(path, dir + name);
        for (int i = 0; rc != 0 && errno == EEXIST && i < 100; ++i) {
            name = strprintf("%08x.pkt", new_serial());
            rc = rename_noreplace(path, dir + name);
        }
        if (rc != 0) {
            write_log(0, "select_pkt: error renaming `%s' back to `%s': %s\n", path.c_str(),
                      original.c_str(), std::strerror(errno));
            continue;
        }
        write_log(0, "select_pkt: `%s' consumed before a restart, read again as `%s'\n",
                  path.c_str(), (dir + name).c_str());
        back = true;
    }
    // Removed for good: a power loss now would bring them back once more.
    if (removed) (void)sync_dir(dir);
    return back;
}

void scan_packets(const Config& cfg, DurableLedger& ledger, const std::string& dir,
                  std::vector<std::string>& files) {
    std::vector<DirEntry> entries = find_files(dir + "*", false);
    if (settle_consumed(cfg, ledger, dir, entries)) entries = find_files(dir + "*", false);
    for (const DirEntry& e : entries) {
        if (!is_pkt_name(e.name)) continue;
        // A new packet that a power loss left empty holds nothing to set
        // aside as damaged. (A packet with any bytes in it is, as always.)
        if (remove_power_loss_leftover(dir, e, 1, "select_pkt")) continue;
        files.push_back(dir + e.name);
        write_log(4, "select_pkt: found pktfile `%s'\n", files.back().c_str());
    }
}

// The packets in the box sub-directories of a box area's directory.
void scan_box_packets(const Config& cfg, DurableLedger& ledger, const std::string& dir, int box,
                      std::vector<std::string>& files) {
    for (const DirEntry& e : find_files(dir + "*", true)) {
        if (!e.is_dir || e.name == "." || e.name == "..") continue;
        std::string rest = e.name;
        if (box == 1) {
            std::size_t dot = rest.find('.');
            if (dot == std::string::npos) continue;
            rest = rest.substr(dot + 1);
        }
        if (begins_with_four_numbers(rest)) scan_packets(cfg, ledger, dir + e.name + "/", files);
    }
}

bool same_addr(const Addr& a, const Addr& b) { return addr_equal(a, b); }

// Creates the directories of `dir` (ending in "/") below `base` as needed.
bool make_dirs(const std::string& base, const std::string& dir) {
    for (std::size_t i = base.size(); i < dir.size(); ++i) {
        if (dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (part.empty() || is_directory(part)) continue;
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return is_directory(dir);
}

// A name "%08x.pkt" not present in `dir`; false after 100 tries.
bool new_pkt_name(const std::string& dir, std::string& name) {
    for (int tries = 0; tries < 100; ++tries) {
        name = strprintf("%08x.pkt", new_serial());
        if (!path_exists(dir + name)) return true;
    }
    write_log(4, "get_pkt_name: fail to get a new name\n");
    return false;
}

// Writes a new packet whole under a name of its own: the name appears only
// with the complete packet, and a packet that another process created in
// between under the same name is never written into. `name` is the first
// name to try and comes back as the one taken. False on failure (logged
// with `write_error`); the packet is listed in `written` once it is there.
bool write_new_pkt(const std::string& dir, std::string& name, const std::string& content,
                   const char* write_error, std::vector<DurableWrite>& written) {
    for (int tries = 0; tries < 100; ++tries) {
        if (write_file_new(dir + name, content, 0666)) {
            written.push_back(DurableWrite::named(dir + name));
            return true;
        }
        if (errno != EEXIST) break;
        if (!new_pkt_name(dir, name)) return false;
    }
    std::perror((dir + name).c_str());
    write_log(0, write_error, (dir + name).c_str());
    return false;
}

}  // namespace

// Where the next message for the state's destination goes.
struct PacketKind::OutPkt {
    std::string root;  // the area's directory
    std::string dir;   // the packet's directory, ending in "/"
    std::string name;
    bool fresh = false;  // a new packet, to be written whole
};

// Chooses the packet for the state's destination through the cache and the
// size limit; false when there is none (logged).
bool PacketKind::choose_out_pkt(const Config& cfg, const std::string& tag, const PktAreaState& st,
                                std::size_t msg_size, std::uint16_t flavour,
                                const PktAreaState* reading, OutPkt& out) {
    const AreaDef* area = cfg.areas.list(AREA_PKT).find(tag);
    if (!area) return false;
    std::string dir = area->path;
    if (std::optional<std::string> sub = box_subdir_for(cfg, tag, st.pkt_dest, flavour)) {
        std::string s = *sub;
        while (!s.empty() && s.back() == '/') s.pop_back();
        if (!s.empty()) dir += s + "/";
        if (!make_dirs(area->path, dir)) {
            std::perror(dir.c_str());
            write_log(0, "write_pkt_msg: error opening pkt file : `%s'\n", dir.c_str());
            return false;
        }
    }
    out.root = area->path;
    out.dir = dir;
    const std::uint32_t limit = packet_size_limit(cfg, st.pkt_dest, area->path);
    const auto size = static_cast<std::uint32_t>(msg_size);
    if (limit) {
        write_log(4, "get_pkt_name: max length for %s = %lu\n", addr_to_str(st.pkt_dest).c_str(),
                  static_cast<unsigned long>(limit));
    }
    const std::string loaded = reading && reading->loaded ? reading->cur_path : std::string();
    for (Written& e : written_) {
        if (!same_addr(e.dest, st.pkt_dest) || !same_addr(e.orig, st.pkt_orig) || e.dir != dir ||
            e.dir + e.name == loaded)
            continue;
        write_log(4, "get_pkt_name: curmsg len = %lu, curpkt len = %lu, maxlen = %lu\n",
                  static_cast<unsigned long>(size), static_cast<unsigned long>(e.length),
                  static_cast<unsigned long>(limit));
        if (!limit || std::uint64_t(e.length) + size <= limit) {
            write_log(4, "get_pkt_name: get name from cache, `%s'\n", e.name.c_str());
            if (limit) e.length += size;
            out.name = e.name;
            // Moved away since (PackPKT, another program): it starts anew.
            out.fresh = !path_exists(dir + e.name);
            return true;
        }
        if (!new_pkt_name(dir, out.name)) return false;
        write_log(4, "get_pkt_name: file too long, assign new name `%s'\n", out.name.c_str());
        e.name = out.name;
        e.length = limit ? size + std::uint32_t(PKT_HDR_SIZE) : 0;
        out.fresh = true;
        return true;
    }
    if (!new_pkt_name(dir, out.name)) return false;
    Written e;
    e.dest = st.pkt_dest;
    e.orig = st.pkt_orig;
    e.name = out.name;
    e.dir = dir;
    e.length = limit ? size + std::uint32_t(PKT_HDR_SIZE) : 0;
    write_log(4, "get_pkt_name: add new name to cache, `%s', len=%lu\n", out.name.c_str(),
              static_cast<unsigned long>(e.length));
    written_.push_back(std::move(e));
    out.fresh = true;
    return true;
}

// A packet whose append failed takes no more messages in this run: what
// follows goes into a new packet.
void PacketKind::forget_out_pkt(const std::string& dir, const std::string& name) {
    for (auto it = written_.begin(); it != written_.end(); ++it)
        if (it->dir == dir && it->name == name) {
            written_.erase(it);
            return;
        }
}

namespace {

// ---- appends that a broken run left unfinished ----
//
// A message is appended to a packet of this run in place, over its
// terminator. Before that, an undo record in the area's directory names the
// packet and its length; it goes again once the append is whole, or undone.
// A record that a killed run left, or one whose undo failed as well, is
// carried out by the next listing of the area: the packet is cut back to
// that length and ends in its terminator again, so that it neither gets
// set aside as damaged nor keeps half a message. The writer holds a lock on
// its record, so that a listing by another process leaves a live append
// alone.

constexpr const char* kUndoPrefix = ".pktundo.";
constexpr const char* kUndoMagic = "qordep packet undo";

// Cuts a packet back to `length` and writes its terminator at the end.
bool cut_back_pkt(int fd, std::int64_t length) {
    return length >= std::int64_t(PKT_HDR_SIZE + 2) && set_file_size(fd, length) == 0 &&
           pwrite_all(fd, std::string(2, '\0'), off_t(length - 2));
}

class UndoRecord {
public:
    UndoRecord() = default;
    UndoRecord(const UndoRecord&) = delete;
    UndoRecord& operator=(const UndoRecord&) = delete;

    // Records the packet below `root` and its length; false when the record
    // could not be written whole (none is left then, as far as possible).
    bool begin(const std::string& root, const std::string& packet, std::int64_t length) {
        std::string tmpl = root + kUndoPrefix + "XXXXXX";
        UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
        if (!fd) return false;
        path_ = tmpl;
        fd_ = above_stdio(std::move(fd));
        if (!fd_) {
            ::unlink(path_.c_str());
            return false;
        }
        lock_region(fd_.get(), 0, 1);
        const std::string text = strprintf("%s\n%lld\n%s\n", kUndoMagic,
                                           static_cast<long long>(length),
                                           packet.substr(root.size()).c_str());
        if (write_all(fd_.get(), text)) return true;
        ::unlink(path_.c_str());
        return false;
    }
    // The append is whole, or undone: the record goes. False when it stays.
    bool end() { return ::unlink(path_.c_str()) == 0; }

private:
    UniqueFd fd_;  // holds the record's lock while the append lasts
    std::string path_;
};

// The packet and length an undo record names; false when the record is not
// whole (its append never began).
bool read_undo_record(const std::string& text, const std::string& root, std::string& packet,
                      std::int64_t& length) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) return false;
        lines.push_back(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    if (lines.size() != 3 || lines[0] != kUndoMagic || lines[1].empty() || lines[2].empty())
        return false;
    char* end = nullptr;
    const long long n = std::strtoll(lines[1].c_str(), &end, 10);
    if (*end != '\0' || n < std::int64_t(PKT_HDR_SIZE + 2)) return false;
    packet = root + lines[2];
    length = n;
    return true;
}

// Carries out the undo records in a packet area's directory. The packets it
// could not put right, and those being appended to by a live process, are
// returned: they are not read now.
std::vector<std::string> finish_broken_appends(const std::string& root) {
    std::vector<std::string> held;
    for (const DirEntry& e : find_files(root + kUndoPrefix + "*")) {
        const std::string record = root + e.name;
        UniqueFd fd = open_fd(record, O_RDWR);
        if (!fd) continue;
        const bool live = lock_region(fd.get(), 0, 1) != 0;
        const std::optional<std::string> text = read_file(record);
        fd.reset();  // our lock goes before the record may go
        std::string packet;
        std::int64_t length = 0;
        const bool whole = text && read_undo_record(*text, root, packet, length);
        if (live) {
            if (whole) held.push_back(packet);
            continue;
        }
        if (!whole) {
            // Its writer ended before the packet was touched.
            ::unlink(record.c_str());
            continue;
        }
        // Cut back also when only the terminator is missing (the undo got
        // that far); a packet shorter than the record says is no longer the
        // one it was written for, and is left alone.
        bool ok = true;
        if (const UniqueFd pfd = open_fd(packet, O_RDWR)) {
            if (file_length(pfd.get()) >= length) ok = cut_back_pkt(pfd.get(), length);
        } else {
            ok = errno == ENOENT;
        }
        if (ok && ::unlink(record.c_str()) == 0) {
            write_log(1, "select_pkt: unfinished append to `%s' undone\n", packet.c_str());
            continue;
        }
        write_log(0, "select_pkt: error undoing an unfinished append to `%s', left for later\n",
                  packet.c_str());
        note_write_failure();
        held.push_back(packet);
    }
    return held;
}

// The header date as "%d %b %y  %X"; fields out of range (foreign packets)
// are carried over as a calendar would.
std::string hdr_date_text(const PktHdr& h) {
    std::tm tm{};
    tm.tm_year = int(h.year) - 1900;
    tm.tm_mon = h.month;
    tm.tm_mday = h.day;
    tm.tm_hour = h.hour;
    tm.tm_min = h.minute;
    tm.tm_sec = h.second;
    std::time_t t = timegm(&tm);
    std::tm norm{};
    gmtime_r(&t, &norm);
    return format_time("%d %b %y  %X", norm);
}

}  // namespace

bool is_pkt_name(const std::string& name) {
    if (name.size() != 12 || !iequals(name.substr(8), ".pkt")) return false;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(name[std::size_t(i)])) return false;
    return true;
}

void select_pkt(const Config& cfg, DurableLedger& ledger, const std::string& dir,
                std::vector<std::string>& files) {
    int box = 0;
    for (const AreaDef& a : cfg.areas.list(AREA_PKT))
        if (a.path == dir) box = packet_options(a).box;
    write_log(5, "select_pkt: scanning %s\n", dir.c_str());
    const std::size_t first = files.size();
    const std::vector<std::string> held = finish_broken_appends(dir);
    if (box == 0) {
        scan_packets(cfg, ledger, dir, files);
    } else {
        scan_box_packets(cfg, ledger, dir, box, files);
    }
    if (held.empty()) return;
    files.erase(std::remove_if(files.begin() + long(first), files.end(),
                               [&](const std::string& f) {
                                   return std::find(held.begin(), held.end(), f) != held.end();
                               }),
                files.end());
}

std::optional<std::string> box_subdir(const Config& cfg, int box, const std::string& tag,
                                      const Addr& dest, std::uint16_t flavour) {
    if (box == 1) {
        std::string system;
        get_area_system(cfg, tag, system);
        Addr aka;
        match_aka(cfg, system, dest, aka);
        return aka.domain + strprintf(".%hu.%hu.%hu.%hu.", dest.zone, dest.net, dest.node,
                                      dest.point) +
               flavor_name_of_attr(flavour);
    }
    if (box == 2) {
        return strprintf("%hu.%hu.%hu.%hu", dest.zone, dest.net, dest.node, dest.point) +
               ((flavour & FLAV_HOLD) ? ".H" : "");
    }
    return std::nullopt;
}

std::optional<std::string> PacketKind::box_subdir_for(const Config& cfg, const std::string& tag,
                                                      const Addr& dest,
                                                      std::uint16_t flavour) const {
    const AreaDef* a = cfg.areas.list(AREA_PKT).find(tag);
    if (!a) return std::nullopt;
    if (fbox_) return *fbox_;
    return box_subdir(cfg, packet_options(*a).box, tag, dest, flavour);
}

std::uint32_t packet_size_limit(const Config& cfg, const Addr& dest, const std::string& area_path) {
    const AreaDef* area = nullptr;
    for (const AreaDef& a : cfg.areas.list(AREA_PKT))
        if (a.path == area_path) {
            area = &a;
            break;
        }
    if (!area) return 0;
    write_log(5, "get_maxpktsz: got pktlentag: `%s'\n", packet_options(*area).pkt_length.c_str());
    if (packet_options(*area).pkt_length.empty()) return 0;
    const Block<PktLengthDef>* block = cfg.address.pktlength.find(packet_options(*area).pkt_length);
    if (!block) return 0;
    for (const PktLengthDef& line : block->items)
        if (matches_addr_pattern(cfg, dest, line.pattern))
            return line.length > 0 ? static_cast<std::uint32_t>(line.length) : 0;
    return 0;
}

std::optional<std::string> PacketKind::write_message(const Config& cfg, const std::string& tag,
                                                     const PktAreaState& st,
                                                     const TextLines& text, std::uint16_t flavour,
                                                     const PktAreaState* reading,
                                                     std::vector<DurableWrite>& written) {
    const bool file_attach = (st.msghdr.attr & ATTR_FILE) != 0;
    const std::string bytes = pack_pkt_msg(st, text, file_attach);
    OutPkt out;
    if (!choose_out_pkt(cfg, tag, st, bytes.size(), flavour, reading, out)) return std::nullopt;
    if (out.fresh) {
        std::string content = encode_pkt_hdr(st.hdr) + bytes;
        content.append(2, '\0');
        const std::string chosen = out.name;
        if (!write_new_pkt(out.dir, out.name, content,
                           "write_pkt_msg: error writing pktfile (hdr) `%s'\n", written)) {
            forget_out_pkt(out.dir, chosen);
            note_write_failure();
            return std::nullopt;
        }
        for (Written& e : written_)  // another process may have taken the name
            if (e.dir == out.dir && e.name == chosen) e.name = out.name;
        return out.dir + out.name;
    }
    const std::string path = out.dir + out.name;
    UniqueFd fd = open_fd(path, O_RDWR);
    if (!fd) {
        std::perror(path.c_str());
        write_log(0, "write_pkt_msg: error opening pkt file : `%s'\n", path.c_str());
        forget_out_pkt(out.dir, out.name);
        note_write_failure();
        return std::nullopt;
    }
    auto fail = [&](const char* format) -> std::optional<std::string> {
        write_log(0, format, path.c_str());
        fd.reset();
        forget_out_pkt(out.dir, out.name);
        note_write_failure();
        return std::nullopt;
    };
    // Our own packet of this run: it must end in its terminator, which the
    // new message replaces.
    const std::int64_t size = file_length(fd.get());
    unsigned char tail[2] = {1, 1};
    if (size < std::int64_t(PKT_HDR_SIZE + 2) || !pread_all(fd.get(), tail, 2, size - 2) ||
        tail[0] != 0 || tail[1] != 0)
        return fail("write_pkt_msg: seek error in `%s'\n");
    UndoRecord undo;
    if (!undo.begin(out.root, path, size)) return fail("write_pkt_msg: error writing pktfile (msg) `%s'\n");
    std::string more = bytes;
    more.append(2, '\0');
    const bool appended = pwrite_all(fd.get(), more, off_t(size - 2));
    if (appended && undo.end()) {
        written.push_back(DurableWrite::in_place(path));
        if (fd.close() != 0) {
            write_log(0, "write_pkt_msg: error writing pktfile (msg) `%s'\n", path.c_str());
            note_write_failure();
            return std::nullopt;
        }
        return path;
    }
    // Back to the packet as it was, terminator and all; when even that
    // fails, the record stays and the next listing of the area does it.
    // A record that could not be removed after a whole append would cut the
    // message off later: then the message is not in the packet either.
    if (cut_back_pkt(fd.get(), size)) undo.end();
    return fail("write_pkt_msg: error writing pktfile (msg) `%s'\n");
}

const KindTraits kPacketTraits = {
    .name = "packet",
    .keyword = "PKTAREA",
    .echo_flags = "",
    .numbered_base = false,
    .packet_file = true,
    .plain_text = false,
    .has_system = true,
    .listed = true,
    .echo_tag_outside_text = false,
    .origin_line_sender = true,
    .flavour_in_file_name = false,
};

// ---- the area ----

PacketArea::PacketArea(const Config& cfg, PacketKind& kind, std::string tag,
                       const std::string& path)
    : kind_(kind), tag_(std::move(tag)) {
    select_pkt(cfg, kind.ledger(), path, st_.files);
    st_.index = -1;
}

// The message is kept as read, the rest of the packet is dropped.
bool PacketArea::drop_rest() {
    if (!st_.loaded) return true;
    // Out of memory ends the run rather than rewriting the packet without it.
    if (!st_.keep_current_raw()) throw std::bad_alloc();
    st_.cursor = st_.length;
    const bool ok = rewrite_packet_file(kind_.ledger(), st_.cur_path, st_, false, true);
    // The reader must not load this packet again.
    if (st_.loaded_index == st_.index) {
        ++st_.index;
        st_.advanced = true;
    }
    st_.unload();
    return ok;
}

bool PacketArea::copy_rest(const Config& cfg, const std::string& tag, bool rest_only) {
    if (!st_.loaded) return false;
    const AreaDef* area = cfg.areas.list(AREA_PKT).find(tag);
    if (!area) return false;
    std::string dir;
    if (!get_area_path(cfg, tag, dir) || dir.empty()) {
        write_log(4, "copypkt: couldn't get areapath");
        return false;
    }
    const std::size_t from = std::min(st_.cursor, st_.length);
    std::string content = encode_pkt_hdr(st_.hdr);
    if (!rest_only) content += st_.kept;
    content.append(st_.data, from, st_.length - from);
    content.append(2, '\0');
    if (content.size() == PKT_HDR_SIZE + 2) return true;  // nothing to copy
    std::string name;
    if (!new_pkt_name(dir, name)) return false;
    write_log(4, "update_pkt: end of pkt/?ut, updating the original file `%s'\n",
              (dir + name).c_str());
    std::vector<DurableWrite> written;
    const bool ok =
        write_new_pkt(dir, name, content, "update_pkt: error writing pkt/?ut file `%s'\n", written);
    kind_.ledger().note(std::move(written));
    if (!ok) note_write_failure();
    return ok;
}

// Loads the packet at the reader's index; not Ok when it was not loaded.
PktLoad PacketArea::load_packet() {
    st_.cur_path = st_.files[std::size_t(st_.index)];
    st_.loaded_at = kind_.ledger().mark();
    PktLoad r = read_pkt_data(st_.cur_path, st_);
    if (r != PktLoad::Ok) {
        st_.unload();
        return r;
    }
    st_.loaded = true;
    st_.loaded_index = st_.hdr_index = st_.index;
    publish_addrs();
    return r;
}

ReadOutcome PacketArea::next(const Config&, LocalTime, const std::string& caller) {
    if (st_.index < 0) st_.index = 0;
    while (st_.index < st_.count()) {
        if (st_.loaded && st_.loaded_index != st_.index) {
            rewrite_packet_file(kind_.ledger(), st_.cur_path, st_, false, true);
            st_.unload();
        }
        if (!st_.loaded) {
            PktLoad r = load_packet();
            if (r != PktLoad::Ok) {
                write_log(3, "%s error reading file `%s'\n", caller.c_str(), st_.cur_path.c_str());
                // Only damage moves a packet aside: one that could not be
                // opened or read now may be sound.
                if (r == PktLoad::Damaged) rename_bad_pkt(st_.cur_path);
                st_.advanced = true;
                ++st_.index;
                continue;
            }
            write_log(4, "read_msg (pkt): pkt read in memory OK\n");
        }
        if (st_.exhausted()) {
            // An empty packet, or one whose rest was dropped: rewrite (or
            // remove) it and go on.
            rewrite_packet_file(kind_.ledger(), st_.cur_path, st_, false, true);
            st_.unload();
            st_.advanced = true;
            ++st_.index;
            continue;
        }
        ReadMessage read;
        if (!read_pkt_msg(st_, read.text)) {
            write_log(3, "%s error reading pkt msg, read next *.pkt\n", caller.c_str());
            rename_bad_pkt(st_.cur_path);
            st_.unload();
            st_.advanced = true;
            ++st_.index;
            continue;
        }
        if (st_.exhausted()) {
            st_.advanced = true;
            ++st_.index;
        } else {
            // The index names the packet being read, so ReadPkt moves on from it.
            st_.advanced = false;
        }
        pkt_msg_to_cur(st_, read.msg);
        write_log(4, "read_msg (pkt): next pkt msg read OK\n");
        ++st_.counter;
        read.msgnum = read.base_number = st_.counter;
        publish_addrs();
        return {std::move(read), Status(), 0};
    }
    write_log(3, "%s end of pkt area found\n", caller.c_str());
    return {};
}

bool PacketArea::finish_file(const char* /*who*/) {
    const bool ok = rewrite_packet_file(kind_.ledger(), st_.cur_path, st_, false, true);
    st_.unload();
    return ok;
}

bool PacketArea::kill(const CurMsgState&) { return kill_current(); }

// A changed message goes into a packet of the area for its new destination,
// under the loaded packet's header.
Result<bool> PacketArea::write_changed(const Config& cfg, const MsgRec& msg,
                                       const TextLines& text) {
    PktAreaState copy;
    copy.hdr = st_.hdr;
    copy.msghdr = st_.msghdr;
    copy.pkt_orig = st_.pkt_orig;
    fill_pkt_msghdr(msg, copy);
    const Addr& to = msg.route_to;
    copy.hdr.dest_zone = copy.hdr.dest_zone_q = to.zone;
    copy.hdr.dest_net = to.net;
    copy.hdr.dest_node = to.node;
    copy.hdr.dest_point = to.point;
    copy.pkt_dest = Addr{to.zone, to.net, to.node, to.point, std::string()};
    // A write-back: the packet read may be rewritten within the same update,
    // so the copy is noted at once.
    std::vector<DurableWrite> written;
    const bool ok =
        kind_.write_message(cfg, tag_, copy, text, msg.flavour, &st_, written).has_value();
    kind_.ledger().note(std::move(written));
    return ok;
}

Result<bool> PacketArea::update(const Config& cfg, const MessageState& m, const CurMsgState&) {
    return update_current(cfg, m.msg, m.text, "update_msg: failed to update mail in pkt area\n",
                          "update_msg error: low memo (pkt.new_buf)\n");
}

void PacketArea::close() { close_loaded(); }

bool PacketArea::advance_packet() {
    if (st_.index == -1) st_.index = 0;
    else if (st_.advanced) st_.advanced = false;
    else ++st_.index;
    return st_.index < st_.count();
}

bool PacketArea::open_next_packet() {
    if (st_.loaded) {
        rewrite_packet_file(kind_.ledger(), st_.cur_path, st_, false, true);
        st_.unload();
    }
    st_.cur_path = st_.files[std::size_t(st_.index)];
    if (!open_packet(st_.cur_path, st_)) return false;
    st_.hdr_index = st_.index;
    publish_addrs();
    return true;
}

std::optional<std::vector<std::string>> PacketArea::header_strings() const {
    if (!addrs_.known) return std::nullopt;
    const PktHdr& h = st_.hdr;
    return std::vector<std::string>{
        addr_to_str(st_.pkt_orig), addr_to_str(st_.pkt_dest), hdr_date_text(h),
        h.password_text(), strprintf("%x", h.prod_code_hi), strprintf("%x", h.prod_code_lo),
        strprintf("%x", h.rev_minor), strprintf("%x", h.rev_major),
        strprintf("%x", h.product_data), st_.cur_path};
}

void PacketArea::set_header(const std::vector<std::string>& strings, const std::string& caller) {
    if (!addrs_.known) return;
    // A header that ReadPkt opened reaches its file when the packet is
    // rewritten: load the packet now, so that loading it for ReadMsg does not
    // read the old header back.
    if (!st_.loaded && st_.hdr_index == st_.index && st_.index >= 0 && st_.index < st_.count()) {
        PktHdr wanted = st_.hdr;
        if (!parse_pkt_hdr_array(strings, caller, wanted)) return;
        if (load_packet() != PktLoad::Ok) return;
        st_.hdr = wanted;
        set_pkt_addrs_from_hdr(st_);
        publish_addrs();
        return;
    }
    PktHdr h = st_.hdr;
    if (!parse_pkt_hdr_array(strings, caller, h)) return;
    st_.hdr = h;
    set_pkt_addrs_from_hdr(st_);
    publish_addrs();
}

// ---- the kind ----

std::unique_ptr<Area> PacketKind::open(const Config& cfg, const std::string& tag,
                                       const std::string& path, const TimeStamps&) {
    forget_written_packets();
    return std::make_unique<PacketArea>(cfg, *this, tag, path);
}

AddResult PacketKind::add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                          Area* selected) {
    const MsgRec& rec = msg.rec;
    std::string system;
    get_area_system(cfg, tag, system);
    Addr aka;
    match_aka(cfg, system, rec.route_to, aka);
    PktAreaState st;
    if (msg.packet_header && msg.packet_header->size() == PKT_HDR_SIZE) {
        st.hdr = decode_pkt_hdr(reinterpret_cast<const unsigned char*>(msg.packet_header->data()));
        force_pkt_hdr_constants(st.hdr);
    } else {
        st.hdr = fill_pkt_hdr(cfg, rec, aka, tag);
    }
    set_pkt_addrs_from_hdr(st);
    fill_pkt_msghdr(rec, st);
    const auto* reader = dynamic_cast<const PacketArea*>(selected);
    AddResult added;
    std::optional<std::string> path = write_message(
        cfg, tag, st, msg.text, rec.flavour, reader ? &reader->state() : nullptr, added.written);
    if (!path) {
        write_log(0, "add_msg error: failed to add mail to pkt area\n");
        note_write_failure();
        return added;
    }
    added.number = 1;
    added.path = std::move(*path);
    return added;
}

std::unique_ptr<AreaKind> make_packet_kind() { return std::make_unique<PacketKind>(); }

PacketKind* packet_kind(AreaDispatcher& areas) {
    return dynamic_cast<PacketKind*>(areas.installed_area_kind(AREA_PKT));
}

Result<AreaDef> define_packet_area(const Config& cfg, std::string& words,
                                   const std::string& position) {
    AreaDef area;
    auto options = std::make_shared<PacketOptions>();
    area.path = directory_rule(cfg, take_path_word(words), position,
                               "def_pkt_area: try areapath: `%s'\n");
    area.tag = take_tag(words, position);
    bool echomail = false;
    std::string word;
    while (get_word(words, word)) {
        word = cut(word, kTagMax);
        if (system_or_password(cfg, word, area.system, options->password)) continue;
        if (!echomail && iequals(word, "echomail")) {
            echomail = true;
            area.echomail = 1;
        } else if (options->pkt_length.empty() && cfg.address.pktlength.find(word)) {
            options->pkt_length = word;
        } else if (options->box == 0 && iequals(word, "b-box")) {
            options->box = 1;
        } else if (options->box == 0 && iequals(word, "t-box")) {
            options->box = 2;
        } else {
            option_error(position, word);
        }
    }
    area.options = std::move(options);
    return area;
}

}  // namespace qordep
