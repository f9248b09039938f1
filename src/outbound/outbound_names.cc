/*
 * Builds the names of outbound files from an address and an area, and reads names found on disk
 * back into flavours, busy flags and directory kinds. A writer first takes a base name from
 * outbound_base_name, then passes it with the same style to one of the functions that append an
 * ending. Only the Binkley builder creates directories, so it alone can fail; the other two just
 * format text. The scan side works on names alone, apart from the domain tests, which consult the
 * configured addresses.
 */
#include "outbound/outbound_names.h"

#include "config/address_blocks.h"
#include "config/aka.h"
#include "config/config.h"
#include "message/message.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"

namespace qordep {

namespace {

// The empty string is refused, which also lets is_zone_ext look at the first character and keeps
// busy_flag_for_file from treating an empty base as a Binkley name.
bool all_hex(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

// A zone extension as the writers spell it: "%03x", so three digits, or more
// without a leading zero for zones of 0x1000 and above.
bool is_zone_ext(const std::string& ext) {
    // "002" and "1000" pass. "02" is too short, and "0002" fails because "%03x" pads to three
    // digits and no further.
    if (!all_hex(ext) || ext.size() < 3) return false;
    return ext.size() == 3 || ext[0] != '0';
}

std::string without_slash(const std::string& path) {
    // The zone extension is glued to the directory's own name, so a slash must not stand between
    // them: "/out/" with zone 2 has to become "/out.002".
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

// Returns the domain of the address that match_aka picks for the destination. It may be empty,
// which bink_out_name answers by falling back to the main address.
std::string aka_domain(const Config& cfg, const AreaDef& area, const Addr& dest) {
    Addr aka;
    match_aka(cfg, area.system, dest, aka);
    return aka.domain;
}

// A zone, domain or point directory that another tool spelled in other case
// is that directory; only a directory counts (fix_path must never replace a
// file that merely matched without case).
std::string existing_dir_variant(const std::string& dir) {
    // The exact spelling wins, and the search runs only when it is no directory. If nothing
    // suitable turns up, the wanted name comes back unchanged for fix_path to create.
    if (is_directory(dir)) return dir;
    std::optional<std::string> found = find_name(dir);
    return found && is_directory(*found) ? *found : dir;
}

bool ends_with_icase(const std::string& s, const std::string& suffix) {
    // The size test must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap.
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// Works down the tree level by level: domain, zone, then point directory. Each level is appended
// to the one above, so the spelling settled for the zone directory carries over into the point
// directory's path.
Result<std::string> bink_out_name(const Config& cfg, const Addr& dest, const AreaDef& area) {
    const Addr& main = cfg.settings.main_address;
    std::string dir = without_slash(area.path);
    if (outbound_options(area).multi_domain) {
        std::string domain;
        if (!area.system.empty()) domain = aka_domain(cfg, area, dest);
        // An area without a system skips the matching and takes the main address's domain at once.
        // If that is empty as well, no domain level is added.
        if (domain.empty()) domain = main.domain;
        if (!domain.empty()) dir += "/" + domain;
    }
    // The main zone lives in the bare directory unless the area asks for an extension everywhere.
    // Zone 2 gives ".002", zone 4096 gives ".1000".
    if (outbound_options(area).no_main_zone || dest.zone != main.zone) dir += strprintf(".%03x", dest.zone);
    // The lookup has to precede fix_path; the other way round, a second directory differing only
    // in case would be created beside the existing one.
    dir = existing_dir_variant(dir);
    if (Status made = fix_path(dir); !made.ok()) return made;
    // Net and node are four hexadecimal digits each: net 5020, node 100 gives "/139c0064". Point 7
    // of that node goes on to "/139c0064.pnt/00000007".
    if (dest.point == 0) return cut(dir, 240) + strprintf("/%04x%04x", dest.net, dest.node);
    std::string point_dir =
        existing_dir_variant(dir + strprintf("/%04x%04x.pnt", dest.net, dest.node));
    if (Status made = fix_path(point_dir); !made.ok()) return made;
    return point_dir + strprintf("/%08x", dest.point);
}

// The numbers are decimal here, and area.path is joined as it stands, so it must already end in a
// slash.
std::string get_amiga4d_name(const Addr& dest, const AreaDef& area) {
    return area.path + strprintf("%u.%u.%u.%u", unsigned(dest.zone), unsigned(dest.net),
                                 unsigned(dest.node), unsigned(dest.point));
}

std::string get_brake_name(const Config& cfg, const Addr& dest, const AreaDef& area) {
    return area.path + aka_domain(cfg, area, dest) +
           strprintf(".%u.%u.%u.%u", unsigned(dest.zone), unsigned(dest.net), unsigned(dest.node),
                     unsigned(dest.point));
}

// Any style value other than Brake and Amiga-4D is handled as Binkley, the one case that can
// return a failed status.
Result<std::string> outbound_base_name(const Config& cfg, const Addr& dest, const AreaDef& area) {
    switch (outbound_options(area).style) {
        case STYLE_BRAKE: return get_brake_name(cfg, dest, area);
        case STYLE_AMIGA4D: return get_amiga4d_name(dest, area);
        default: return bink_out_name(cfg, dest, area);
    }
}

const AreaDef* find_bink_area(const Config& cfg, const std::string& tag) {
    return cfg.areas.list(AREA_OUTBOUND).find(tag);
}

int get_bink_style(const Config& cfg, const std::string& tag) {
    const AreaDef* a = find_bink_area(cfg, tag);
    // -1 is no OutboundStyle value, so a caller can tell a missing area from a Binkley one, whose
    // style is 0.
    return a ? outbound_options(*a).style : -1;
}

// Several bits may be set at once and the first match decides. Hold is tested first here but last
// in flavor_name_of_attr, so hold plus crash gives 'h' here and "Crash" there.
char pkt_flavor_char(std::uint16_t f) {
    if (f & FLAV_HOLD) return 'h';
    if (f & FLAV_IMM) return 'i';
    if (f & FLAV_CRASH) return 'c';
    if (f & FLAV_DIR) return 'd';
    return 'o';
}

char flo_flavor_char(std::uint16_t f) {
    char c = pkt_flavor_char(f);
    // Only the normal flavour differs between the two kinds: "o" + "ut" makes "out", "f" + "lo"
    // makes "flo".
    return c == 'o' ? 'f' : c;
}

const char* flavor_name_of_char(char letter) {
    switch (ascii_lower(letter)) {
        case 'h': return "Hold";
        case 'i': return "Immediate";
        case 'c': return "Crash";
        case 'd': return "Direct";
        // Both 'o' and 'f' end here, so normal packets and normal flow files share one word.
        default: return "Normal";
    }
}

const char* flavor_name_of_attr(std::uint16_t f) {
    if (f & FLAV_IMM) return "Immediate";
    if (f & FLAV_CRASH) return "Crash";
    if (f & FLAV_DIR) return "Direct";
    if (f & FLAV_HOLD) return "Hold";
    return "Normal";
}

// Expects a bare file name, since a dot in a directory part would be found first. The letter comes
// back in the case it was found in.
char get_flavor_char(const std::string& name) {
    std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) return 0;
    return name[dot + 1];
}

// Searches from the end, so dots in directories or in an Amiga-4D base do no harm:
// "2.5020.100.0.cut" gives FLAV_CRASH. A result of 0 stands for the normal flavour as well as for
// no extension.
std::uint16_t flavor_of_name(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 >= path.size()) return 0;
    switch (ascii_lower(path[dot + 1])) {
        case 'h': return FLAV_HOLD;
        case 'c': return FLAV_CRASH;
        case 'i': return FLAV_IMM;
        case 'd': return FLAV_DIR;
        default: return 0;
    }
}

std::string outbound_packet_name(const std::string& base, int style, std::uint16_t flavour) {
    char l = pkt_flavor_char(flavour);
    // The word is derived from the letter, not from the bits, so that both spellings follow the
    // same priority with hold first.
    if (style == STYLE_BRAKE) return base + "." + flavor_name_of_char(l) + ".Mail";
    return base + "." + l + "ut";
}

std::string outbound_flow_name(const std::string& base, int style, std::uint16_t flavour) {
    char l = flo_flavor_char(flavour);
    if (style == STYLE_BRAKE) return base + "." + flavor_name_of_char(l) + ".List";
    return base + "." + l + "lo";
}

std::string outbound_request_name(const std::string& base, int style) {
    return base + (style == STYLE_BRAKE ? ".Request" : ".req");
}

std::string outbound_busy_name(const std::string& base, int style) {
    return base + (style == STYLE_BRAKE ? ".Busy" : ".bsy");
}

std::string busy_flag_for_file(const std::string& path) {
    const std::string dir = cut_to_dir(path);
    std::string name = strip_dir(path);
    if (ends_with_icase(name, ".Request"))
        return dir + name.substr(0, name.size() - 8) + ".Busy";
    // Both endings are five characters long. What remains still carries the flavour word, which
    // goes with its dot: "fido.2.5020.100.0.Crash.Mail" gives "fido.2.5020.100.0.Busy". Without a
    // second dot the name falls through to the ".bsy" rule.
    if (ends_with_icase(name, ".Mail") || ends_with_icase(name, ".List")) {
        std::string rest = name.substr(0, name.size() - 5);
        std::size_t dot = rest.rfind('.');
        if (dot != std::string::npos) return dir + rest.substr(0, dot) + ".Busy";
    }
    // Only the last extension goes, so "2.5020.100.0.cut" keeps its four numbers and gives
    // "2.5020.100.0.bsy".
    std::size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    // Binkley names are hexadecimal: the writers and the mailers spell them
    // in lower case, and only that spelling is the same file on Linux.
    if (all_hex(base)) str_tolower(base);
    return dir + base + ".bsy";
}

bool is_bink_name(const std::string& name, int style) {
    if (style == STYLE_BRAKE || style == STYLE_AMIGA4D) return true;
    // Twelve is eight digits, the dot and a three-letter extension. Names of the other two styles
    // vary in length and were accepted above.
    if (name.size() != 12) return false;
    std::size_t dot = name.find('.');
    std::string head = name.substr(0, dot);
    for (char c : head)
        if (!is_hex(c)) return false;
    return true;
}

bool is_zone_dir(const std::string& name) {
    std::size_t dot = name.rfind('.');
    // A name without a dot passes as the directory of the main zone, which bink_out_name leaves
    // without an extension.
    if (dot == std::string::npos) return true;
    return is_zone_ext(name.substr(dot + 1));
}

bool is_domain_zone_dir(const Config& cfg, const std::string& name) {
    std::size_t dot = name.rfind('.');
    // Unlike is_zone_dir, this also requires the part before the extension to be a known domain;
    // without an extension the whole name must be one.
    if (dot == std::string::npos) return is_known_domain(cfg, name);
    return is_known_domain(cfg, name.substr(0, dot)) && is_zone_ext(name.substr(dot + 1));
}

// Empty configured domains are skipped, otherwise a name such as ".002", whose domain part is
// empty, would match them.
bool is_known_domain(const Config& cfg, const std::string& name) {
    for (const auto& block : cfg.address.system)
        for (const SystemDef& line : block.items)
            if (!line.domain.empty() && iequals(line.domain, name)) {
                write_log(5, "is_known_domain: known domain `%s'\n", name.c_str());
                return 1;
            }
    // Writers fall back to MainAddress's domain, so its directory is ours too.
    const std::string& main_domain = cfg.settings.main_address.domain;
    if (!main_domain.empty() && iequals(main_domain, name)) {
        write_log(5, "is_known_domain: known domain `%s'\n", name.c_str());
        return true;
    }
    write_log(5, "is_known_domain: unknown domain `%s'\n", name.c_str());
    return false;
}

std::string strip_dir(const std::string& path) { return file_part(path); }
std::string cut_to_dir(const std::string& path) { return dir_part(path); }

}  // namespace qordep
