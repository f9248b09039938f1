/*
 * Presents an outbound directory tree, in one of three naming styles, as a mail area that can be
 * read message by message. The files are listed once when the area is opened; next() then loads
 * them one at a time under their busy flags and returns either the messages of a packet or one
 * made-up file-attach message per line of a flow file. Destination and flavour of a flow file come
 * from its path, since its lines hold neither. The state st_ carries the list, the loaded bytes,
 * the read position and the bytes to keep, from which finish_file rewrites the file before its
 * flag goes. New and changed mail never goes straight into these files but through
 * write_intermediate. The last function builds the area definition from a configuration line.
 */
#include "base/invariant.h"
#include "kinds/outbound/outbound_area.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

#include "config/aka.h"
#include "base/fd.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "message/compose.h"
#include "message/parse.h"
#include "outbound/busy_flags.h"
#include "kinds/outbound/intermediate.h"
#include "outbound/outbound_names.h"

namespace qordep {

namespace {

// The length test is part of the answer: a true result for n of at most 8 means hex_value can take
// the string without meeting a foreign character or losing high digits.
bool all_hex(const std::string& s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

// Does no checking of its own, so callers test the characters first. "13a60001" gives 0x13a60001,
// whose upper half is 5030 and lower half 1.
std::uint32_t hex_value(const std::string& s) {
    std::uint32_t v = 0;
    for (char c : s) {
        char l = ascii_lower(c);
        v = v * 16 + std::uint32_t(is_digit(l) ? l - '0' : l - 'a' + 10);
    }
    return v;
}

// Paths are compared without regard to case, and the loop runs on after a match, so of several
// areas with the same path the last one defined supplies the options.
const AreaDef* area_by_path(const Config& cfg, const std::string& path) {
    const AreaDef* found = nullptr;
    for (const AreaDef& a : cfg.areas.list(AREA_OUTBOUND))
        if (iequals(a.path, path)) found = &a;
    return found;
}

std::string without_slash(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Takes the zone directory without a trailing slash and adds packets before flow files, first
// those of the nodes, then those one level down in each "*.pnt" directory, where mail for points
// lies.
void scan_zone_dir(const std::string& zdir, int style, std::vector<std::string>& files) {
    list_outbound_dir(zdir + "/*.?ut", style, files);
    list_outbound_dir(zdir + "/*.?lo", style, files);
    for (const DirEntry& e : find_files(zdir + "/*.pnt", true)) {
        if (!e.is_dir) continue;
        list_outbound_dir(zdir + "/" + e.name + "/*.?ut", style, files);
        list_outbound_dir(zdir + "/" + e.name + "/*.?lo", style, files);
    }
}

// Up to four decimal numbers separated by dots from `s`; parts that cannot
// be read keep their value in `parts`.
void read_dotted(const std::string& s, std::uint16_t* parts) {
    // Reading stops at the first part that does not fit, and the parts after it keep their preset
    // values as well. "2.5030.7.Hold" sets the first three and leaves the fourth alone.
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= s.size() || s[i] != '.') return;
            ++i;
        }
        std::size_t start = i;
        unsigned long v = 0;
        while (i < s.size() && is_digit(s[i]) && v <= 0xffff) v = v * 10 + unsigned(s[i++] - '0');
        // The digit loop stops as soon as v passes 65535, so v is at most 655359 here and cannot
        // overflow. A missing or too large number ends the reading instead of being cut to 16
        // bits.
        if (i == start || v > 0xffff) return;
        parts[k] = static_cast<std::uint16_t>(v);
    }
}

}  // namespace

// Appends to `files` and never clears it, so that several masks can be gathered into one list in
// the order of the calls.
void list_outbound_dir(const std::string& mask, int style, std::vector<std::string>& files) {
    write_log(4, "search_dir: search for filepattern `%s'\n", mask.c_str());
    const std::string dir = cut_to_dir(mask);
    for (const DirEntry& e : find_files(mask)) {
        // Empty files hold nothing to read. The masks are wide (any first letter in the
        // extension), so is_bink_name has the last word on what belongs to the style.
        if (e.size == 0 || !is_bink_name(e.name, style)) continue;
        files.push_back(dir + e.name);
        write_log(5, "search_dir: found bink file `%s'\n", files.back().c_str());
    }
}

// Starts the state afresh, fills st.files by the style of the area and returns that style, which
// the caller needs later to read address and flavour out of the names. A path that belongs to no
// configured area is treated as Binkley style without options.
int list_outbound_files(const Config& cfg, const std::string& path, PktAreaState& st) {
    st.files.clear();
    st.index = 0;
    st.unload();
    int style = STYLE_BINKLEY;
    bool nmz = false, md = false;
    if (const AreaDef* a = area_by_path(cfg, path)) {
        const OutboundOptions& o = outbound_options(*a);
        style = o.style;
        nmz = o.no_main_zone != 0;
        md = o.multi_domain != 0;
    }
    // This style and the next keep everything in the one directory, with the address spelled in
    // the file name, so there are no zone directories to look for.
    if (style == STYLE_BRAKE) {
        list_outbound_dir(path + "*.Mail", style, st.files);
        list_outbound_dir(path + "*.List", style, st.files);
        return style;
    }
    if (style == STYLE_AMIGA4D) {
        list_outbound_dir(path + "*.?ut", style, st.files);
        list_outbound_dir(path + "*.?lo", style, st.files);
        return style;
    }
    if (!md) {
        // Without MultiDomain the path names the zone directories themselves, not their parent.
        // Slash and final dot are cut so that, with NoMainZone, "/bt/out/" and "/bt/out./" both
        // give the mask "/bt/out.*".
        std::string base = without_slash(path);
        if (!base.empty() && base.back() == '.') base.pop_back();
        const std::string mask = nmz ? base + ".*" : base;
        write_log(4, "select_bink: search for zonedir (nomultid): `%s'", mask.c_str());
        // The entries found are bare names, so the parent directory has to be put back in front
        // before they are scanned.
        const std::string parent = cut_to_dir(base);
        for (const DirEntry& e : find_files(mask, true)) {
            if (!e.is_dir) continue;
            if (nmz && e.name.find('.') == std::string::npos) {
                write_log(4, "select_bink: not nmz-compliant zdir `%s'\n", e.name.c_str());
                continue;
            }
            if (!is_zone_dir(e.name)) {
                write_log(4, "select_bink: not valid zdir `%s'\n", e.name.c_str());
                continue;
            }
            write_log(4, "select_bink: valid zdir found `%s'\n", e.name.c_str());
            scan_zone_dir(parent + e.name, style, st.files);
        }
        return style;
    }
    // With MultiDomain the path is the parent, and its subdirectories are the zone directories of
    // the several domains; is_domain_zone_dir checks each name against the configuration.
    const std::string mask = path + (nmz ? "*.???" : "*");
    write_log(4, "select_bink: search for zonedir (multid): `%s'\n", mask.c_str());
    for (const DirEntry& e : find_files(mask, true)) {
        if (!e.is_dir) continue;
        if (!is_domain_zone_dir(cfg, e.name)) {
            write_log(4, "select_bink: multid, not valid mzdir `%s'\n", e.name.c_str());
            continue;
        }
        write_log(4, "select_bink: multid, valid mzdir found `%s'\n", e.name.c_str());
        scan_zone_dir(path + e.name, style, st.files);
    }
    return style;
}

// Decides by the extension alone: "List" or any letter followed by "lo" is a flow file, anything
// else counts as a packet. The path must hold a dot; every mask used for listing demands one.
bool is_flow_file(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    QORDEP_ASSERT(dot != std::string::npos,
                  Broken::shown(strprintf("isFLO panic: `%s'\n", path.c_str())));
    const std::string ext = path.substr(dot + 1);
    const bool flow = iequals(ext, "List") || (ext.size() == 3 && iequals(ext.substr(1), "LO"));
    write_log(10, flow ? "%s is ?lo" : "%s is ?ut", path.c_str());
    return flow;
}

void outbound_file_address(const Config& cfg, const std::string& path, int style, Addr& out) {
    const Addr& main = cfg.settings.main_address;
    // What the path does not tell stays at these values: the zone of the main address, 0xffff for
    // net and node, and 0 for the point.
    std::uint16_t parts[4] = {main.zone, 0xffff, 0xffff, 0};
    const std::string name = strip_dir(path);
    if (style == STYLE_AMIGA4D) {
        read_dotted(name, parts);
    } else if (style == STYLE_BRAKE) {
        const std::size_t dot = name.find('.');
        if (dot != std::string::npos) read_dotted(name.substr(dot + 1), parts);
    } else {
        // Here the address is spread over the path. "/bt/out.002/13a60001.pnt/00000005.cut" is
        // read from the inside out: point 5 from the file, net 5030 and node 1 from the point
        // directory, zone 2 from the directory above it, thus 2:5030/1.5.
        const std::string digits = name.substr(0, name.find('.'));
        const std::string dir = without_slash(cut_to_dir(path));
        const std::string dir_name = strip_dir(dir);
        std::string zone_dir = dir_name;
        const bool point_dir = dir_name.size() == 12 && all_hex(dir_name.substr(0, 8), 8) &&
                               iequals(dir_name.substr(8), ".pnt");
        if (point_dir) {
            const std::uint32_t nn = hex_value(dir_name.substr(0, 8));
            parts[1] = static_cast<std::uint16_t>(nn >> 16);
            parts[2] = static_cast<std::uint16_t>(nn & 0xffff);
            if (all_hex(digits, 8)) parts[3] = static_cast<std::uint16_t>(hex_value(digits));
            // Inside a point directory the zone stands one level higher, so the name to examine
            // for it moves up by one directory.
            zone_dir = strip_dir(without_slash(cut_to_dir(dir)));
        } else if (all_hex(digits, 8)) {
            const std::uint32_t nn = hex_value(digits);
            parts[1] = static_cast<std::uint16_t>(nn >> 16);
            parts[2] = static_cast<std::uint16_t>(nn & 0xffff);
        }
        const std::size_t zdot = zone_dir.rfind('.');
        if (zdot != std::string::npos) {
            const std::string ext = zone_dir.substr(zdot + 1);
            // The writers spell zones "%03x": three digits, more from 0x1000.
            bool ok = ext.size() >= 3 && ext.size() <= 4;
            for (char c : ext) ok = ok && is_hex(c);
            // A fourth digit is only written when it is needed, so a leading zero there marks a
            // name that is no zone: "out.1000" is zone 4096, while "out.0002" leaves the main zone
            // in place.
            if (ok && (ext.size() == 3 || ext[0] != '0'))
                parts[0] = static_cast<std::uint16_t>(hex_value(ext));
        }
    }
    out = Addr{parts[0], parts[1], parts[2], parts[3], std::string()};
}

std::uint16_t flavour_of_outbound_file(const std::string& path, int style) {
    if (style != STYLE_BRAKE) return flavor_of_name(path);
    std::string name = strip_dir(path);
    const std::size_t last = name.rfind('.');
    if (last == std::string::npos) return 0;
    name.resize(last);
    // The flavour is the word before the last extension, as in "x.Hold.Mail". If no dot is left,
    // rfind gives npos, and adding 1 wraps to 0, so the whole remaining name is compared.
    const std::string word = name.substr(name.rfind('.') + 1);
    if (iequals(word, "Hold")) return FLAV_HOLD;
    if (iequals(word, "Immediate")) return FLAV_IMM;
    if (iequals(word, "Crash")) return FLAV_CRASH;
    if (iequals(word, "Direct")) return FLAV_DIR;
    return 0;
}

// Both addresses are settled first, the destination from the path and our own by matching the
// area's system against it, because next_flow_line copies them into each message. False means that
// the file could not be read, which load_file treats as a passing trouble and not as damage.
bool load_flow_file(const Config& cfg, const std::string& tag, const std::string& path, int style,
                    PktAreaState& st) {
    outbound_file_address(cfg, path, style, st.pkt_dest);
    std::string system;
    get_area_system(cfg, tag, system);
    match_aka(cfg, system, st.pkt_dest, st.pkt_orig);
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) {
        write_log(0, "read_FLO: error opening  file: `%s'\n", path.c_str());
        return false;
    }
    const std::int64_t size = file_length(fd.get());
    if (size < 0) {
        write_log(0, "read_FLO: error reading FLO file: `%s'\n", path.c_str());
        return false;
    }
    try {
        st.data.assign(static_cast<std::size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
        write_log(0, "read_FLO: low_memo\n");
        return false;
    }
    const bool whole = read_all(fd.get(), st.data.data(), st.data.size());
    fd.reset();
    if (!whole) {
        write_log(0, "read_FLO: error reading FLO file: `%s'\n", path.c_str());
        st.data.clear();
        return false;
    }
    write_log(1, "Opening ?LO `%s'  from %s to %s", path.c_str(), addr_to_str(st.pkt_orig).c_str(),
              addr_to_str(st.pkt_dest).c_str());
    // Nothing has been read or kept yet. `kept` gathers the bytes that must survive when the file
    // is rewritten.
    st.cursor = st.msg_start = 0;
    st.kept.clear();
    st.length = st.data.size();
    return true;
}

// Turns the next usable line into a message and returns false at the end of the file. `line`
// receives the full text without its prefix, which the caller has to hold on to because the
// subject is shortened.
bool next_flow_line(PktAreaState& st, TextLines& text, MsgRec& rec, std::string& line) {
    const std::string& d = st.data;
    while (st.cursor < st.length) {
        const std::size_t start = st.cursor;
        std::size_t i = start;
        while (i < st.length && d[i] != '\0' && d[i] != '\r' && d[i] != '\n') ++i;
        line = d.substr(start, i - start);
        // A zero byte (left by a crash) ends a line like CR or LF, so that the
        // reader always moves on.
        int ends = 0;
        // Up to two end bytes belong to a line, so CR LF counts as one ending. In "a\n\nb" both
        // are taken with "a"; further ones form an empty line of their own, which is kept below.
        while (i < st.length && ends < 2 && (d[i] == '\r' || d[i] == '\n' || d[i] == '\0')) {
            ++i;
            ++ends;
        }
        // From msg_start to cursor lie the raw bytes of this line, prefix and line end included.
        st.msg_start = start;
        st.cursor = i;
        // Blank lines and those starting with '~' or '!' name no file to send. Their bytes go to
        // `kept` unchanged, so a rewrite does not lose them.
        if (line.empty() || line[0] == '~' || line[0] == '!') {
            st.kept.append(d, start, i - start);
            continue;
        }
        rec = MsgRec{};
        if (line[0] == '^') rec.flags = FLAG_KFS;
        else if (line[0] == '#') rec.flags = FLAG_TFS;
        // The prefix now lives in the flags, and the subject must be the bare file name. A line
        // without prefix keeps flags 0 from the reset above.
        if (rec.flags) line.erase(0, 1);
        rec.dest = rec.route_to = st.pkt_dest;
        rec.orig = st.pkt_orig;
        rec.from = cut(std::string(kProgramName) + " " + version_text(), 35);
        rec.to = "Sysop";
        rec.subject = cut(line, 71);
        rec.time = std::time(nullptr);
        rec.date = unix_to_fts_date(rec.time);
        rec.attr = ATTR_PRIVATE | ATTR_FILE | ATTR_LOCAL;
        rec.status = ST_DUMMYATTACH;
        // Comes after the fields are filled, as the kludge lines are made from the record.
        text = make_kludges(rec, false);
        add_via_line(text, rec.orig);
        return true;
    }
    return false;
}

// Designated initialisers must stand in the order in which KindTraits declares its members, and
// one that is left out silently takes its default.
const KindTraits kOutboundTraits = {
    .name = "outbound",
    .keyword = "BINKAREA",
    .echo_flags = "",
    .numbered_base = false,
    .packet_file = true,
    .plain_text = false,
    .has_system = true,
    .listed = true,
    .echo_tag_outside_text = false,
    .origin_line_sender = false,
    .flavour_in_file_name = true,
};

// ---- the area ----

OutboundArea::OutboundArea(const Config& cfg, OutboundKind& kind, std::string tag,
                           const std::string& path)
    : kind_(kind), tag_(std::move(tag)) {
    // The list is fixed at this moment; files that appear in the directories later are not seen by
    // this area object.
    style_ = list_outbound_files(cfg, path, st_);
    addrs_.known = true;
}

// Finishes the loaded file: rewrites it from what was kept (and the unread
// rest), releases its busy flag and unloads it. False when the file could
// not be rewritten (logged; it stays as it was).
bool OutboundArea::finish_file(const char* who) {
    // The rewrite has to come first: it works from the state that unload() gives up, and it must
    // happen while the busy flag is still held. The flag is removed even when the rewrite fails,
    // or the node would stay blocked.
    const bool ok = rewrite_packet_file(kind_.ledger(), st_.cur_path, st_, flow_);
    st_.unload();
    write_log(3, "%s: killing bsy: `%s'\n", who, bsy_.c_str());
    remove_bsy(bsy_);
    return ok;
}

// Loads the file at the index under its busy flag; false when it was passed
// over (busy, unreadable or damaged).
bool OutboundArea::load_file(const Config& cfg, const std::string& caller) {
    st_.cur_path = st_.files[std::size_t(st_.index)];
    bsy_ = busy_flag_for_file(st_.cur_path);
    write_log(3, "read_msg (bink): setting bsy: `%s'\n", bsy_.c_str());
    // The flag is taken before the file is opened, so a mailer that honours it does not change the
    // file between reading and rewriting.
    if (!create_bsy(cfg, bsy_)) {
        write_log(1, "Skipping busy ?ut/?lo: `%s'\n", st_.cur_path.c_str());
        return false;
    }
    flow_ = is_flow_file(st_.cur_path);
    st_.loaded_at = kind_.ledger().mark();
    PktLoad r = flow_ ? (load_flow_file(cfg, tag_, st_.cur_path, style_, st_) ? PktLoad::Ok
                                                                      : PktLoad::Unreadable)
                      : read_pkt_data(st_.cur_path, st_);
    if (r != PktLoad::Ok) {
        write_log(3, "%s error reading file `%s'\n", caller.c_str(), st_.cur_path.c_str());
        st_.unload();
        // Only damage moves a file out of the mailer's queue; one that could
        // not be read now may be sound.
        if (r == PktLoad::Damaged) rename_bad_pkt(st_.cur_path);
        // Released last, after a damaged file has been renamed, and on this path too, since next()
        // simply goes on to the following file.
        write_log(3, "read_msg (bink): killing bsy: `%s'\n", bsy_.c_str());
        remove_bsy(bsy_);
        return false;
    }
    st_.loaded = true;
    st_.loaded_index = st_.index;
    publish_addrs();
    return true;
}

// Each round either returns a message or finishes or passes over a file, so the loop ends when the
// list does. A file stays loaded, with its flag set, after its last message is returned, so that
// this message can still be killed or changed; the following call finishes it.
ReadOutcome OutboundArea::next(const Config& cfg, LocalTime, const std::string& caller) {
    if (st_.index < 0) st_.index = 0;
    for (;;) {
        if (!st_.loaded) {
            if (st_.index >= st_.count()) break;
            if (!load_file(cfg, caller)) {
                ++st_.index;
                continue;
            }
        }
        // Whether the index still names the loaded file (it moves on once the
        // file's last message was read, while the file stays loaded).
        const bool at_index = st_.loaded_index == st_.index;
        ReadMessage read;
        MsgRec& msg = read.msg;
        if (flow_) {
            if (!next_flow_line(st_, read.text, msg, line_)) {
                // No line (left) that names a file.
                finish_file("read_msg (bink)");
                // Moves on only if that has not happened yet. If file 2 gave its last message, the
                // index is already 3, and a second step would pass over file 3 unread.
                if (at_index) ++st_.index;
                continue;
            }
        } else if (st_.exhausted()) {
            // An empty packet, or one whose last message was passed over.
            finish_file("read_msg (bink)");
            if (at_index) ++st_.index;
            continue;
        } else if (!read_pkt_msg(st_, read.text)) {
            write_log(3, "%s error reading next msg in `%s'\n", caller.c_str(),
                      st_.cur_path.c_str());
            // The packet broke off in the middle, so it is put aside as a whole instead of being
            // rewritten, still under its flag. The caller gets no error but the next message that
            // can be read.
            rename_bad_pkt(st_.cur_path);
            st_.unload();
            write_log(3, "killing bsy: `%s'\n", bsy_.c_str());
            remove_bsy(bsy_);
            if (at_index) ++st_.index;
            continue;
        } else {
            pkt_msg_to_cur(st_, msg);
        }
        // Steps on early, while the file is still loaded. A flow file that ends in skipped lines
        // is not exhausted here; its index moves when the next call finds no further line.
        if (st_.exhausted() && at_index) ++st_.index;
        msg.flavour = flavour_of_outbound_file(st_.cur_path, style_);
        write_log(4, "read_msg (bink): next ?lo/?ut msg read OK\n");
        // Counts through all files of the area, so the number is a running position and not a
        // place within one file.
        ++st_.counter;
        read.msgnum = read.base_number = st_.counter;
        publish_addrs();
        return {std::move(read), Status(), 0};
    }
    write_log(3, "%s end of bink area found\n", caller.c_str());
    return {};
}

bool OutboundArea::kill(const CurMsgState&) { return kill_current(); }

// A changed message goes to the intermediate packet of the area.
Result<bool> OutboundArea::write_changed(const Config& cfg, const MsgRec& msg,
                                         const TextLines& text) {
    // Works on a copy, since the subject may be exchanged. A 90-character line shows only 71
    // characters as subject; if those are unchanged the full line is put back, while a subject
    // edited meanwhile is written as it is.
    MsgRec rec = msg;
    // A pseudo message stands for its whole line, however long.
    if ((rec.status & ST_DUMMYATTACH) && rec.subject == cut(line_, 71)) rec.subject = line_;
    // A write-back: the file read may be rewritten within the same update,
    // so the copy is noted at once.
    std::vector<DurableWrite> written;
    const Result<std::optional<std::string>> done =
        write_intermediate(cfg, kind_.intermediate_names(), tag_, rec, text, written);
    kind_.ledger().note(std::move(written));
    // Two kinds of failure are kept apart: a status when the directory cannot be made, which ends
    // the run, and false when only this message could not be written.
    if (!done.ok()) return done.status();
    return done.value().has_value();
}

Result<bool> OutboundArea::update(const Config& cfg, const MessageState& m, const CurMsgState&) {
    return update_current(cfg, m.msg, m.text,
                          "update_msg error: failed to write mail to bink area\n",
                          "update_msg error: low memo (new_buf)\n");
}

void OutboundArea::close() { close_loaded(); }

// ---- the kind ----

std::unique_ptr<Area> OutboundKind::open(const Config& cfg, const std::string& tag,
                                         const std::string& path, const TimeStamps&) {
    // The area uses the ledger and the name table of this kind, so the kind has to outlive it.
    return std::make_unique<OutboundArea>(cfg, *this, tag, path);
}

AddResult OutboundKind::add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                            Area*) {
    AddResult added;
    // Unlike write_changed, this hands the list of written files to the caller in added.written
    // and does not note it in the ledger itself.
    Result<std::optional<std::string>> done =
        write_intermediate(cfg, names_, tag, msg.rec, msg.text, added.written);
    if (!done.ok()) {
        added.status = done.status();
        return added;
    }
    std::optional<std::string>& path = done.value();
    // A missing path is a failed write, reported through the log and note_write_failure with the
    // number left unset. An empty path is no failure: the message gave nothing to write.
    if (!path) {
        write_log(0, "add_msg error: failed to add mail to bink area\n");
        note_write_failure();
        return added;
    }
    // A fixed mark of success, not a position in the area.
    added.number = 1;
    added.path = std::move(*path);
    return added;
}

std::unique_ptr<AreaKind> make_outbound_kind() { return std::make_unique<OutboundKind>(); }

// Takes the words off the front of `words` in a fixed order, path and then tag; the options after
// them may come in any order.
Result<AreaDef> define_outbound_area(const Config& cfg, std::string& words,
                                     const std::string& position) {
    AreaDef area;
    auto options = std::make_shared<OutboundOptions>();
    area.path = directory_rule(cfg, take_path_word(words), position,
                               "def_bink_area: try areapath: `%s'\n");
    area.tag = take_tag(words, position);
    bool nomainzone = false, multidomain = false;
    std::string word;
    while (get_word(words, word)) {
        word = cut(word, kTagMax);
        // Tried before the keywords, so a word taken here as system or password never reaches the
        // option tests.
        if (system_or_password(cfg, word, area.system, options->password)) continue;
        // The two flags let each of these options count once: a second "NoMainZone" fails every
        // test below and ends in option_error. The style words have no such guard, and the last
        // one given wins.
        if (!nomainzone && iequals(word, "NoMainZone")) {
            nomainzone = true;
            options->no_main_zone = 1;
        } else if (!multidomain && iequals(word, "MultiDomain")) {
            multidomain = true;
            options->multi_domain = 1;
        } else if (iequals(word, "BrakeOutbound")) {
            options->style = 1;
        } else if (iequals(word, "Amiga4D")) {
            options->style = 2;
        } else {
            option_error(position, word);
        }
    }
    area.options = std::move(options);
    return area;
}

}  // namespace qordep
