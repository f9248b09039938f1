/*
 * Turns single lines of the address-based data blocks into typed items and files them in the lists
 * under cfg.address. A handler first passes the tag through begin_data_line, then parses the
 * fields from the front of the line, reports a bad one through config_error, and adds the finished
 * item under the tag. Packer names are looked up in cfg.archivers, so the compress configuration
 * has to be read before the lines that use it. The SYSTEM items built here are what match_aka
 * later searches.
 */
#include "config/address_blocks.h"

#include <climits>

#include "config/archivers.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "base/names.h"

namespace qordep {

namespace {


// The pointer is good only while the string lives; a temporary lasts to the end of the full
// expression, which is enough for a strprintf argument.
const char* P(const std::string& s) { return s.c_str(); }

// Reads the next word of `rest` (none: an empty one), cut to `max`, into
// `out` as an address, a mask when `mask`; any other word is an error of
// the line.
void take_address(std::string& rest, Addr& out, bool mask, const std::string& position,
                  std::size_t max = std::string::npos) {
    std::string word;
    get_word(rest, word);
    // The cut comes before the parse, so an overlong word is judged by its first `max` characters
    // alone.
    word = cut(word, max);
    if (!(mask ? str_to_addr_mask(word, out) : str_to_addr(word, out)))
        config_error(strprintf("%s incorrect address : `%s'\n", P(position), P(word)));
}

// The flavour bit of a word, with one leading "!" set aside; 0 when the
// word is no flavour name.
std::uint16_t flavour_word(const std::string& word) {
    bool neg = !word.empty() && word[0] == '!';
    std::string name = neg ? word.substr(1) : word;
    // For a row whose bit is 0x0002, the plain name gives 0x0002 and the name with "!" gives
    // 0x1002.
    for (const auto& row : flavour_table())
        if (iequals(row.name, name)) return std::uint16_t(row.bit | (neg ? kRouteNegated : 0));
    return 0;
}

// Shared body of LENGTHADDRESS and PKTLENGTH, which differ only in the type passed to
// begin_data_line and in the list that receives the item. The size comes first on the line.
void length_address(Config& cfg, int type, BlockList<LengthAddressDef>& list, std::string& tag,
                    const std::string& line, const std::string& position) {
    begin_data_line(cfg, type, tag, false, position);
    std::string rest = line, word;
    get_word(rest, word);
    LengthAddressDef item;
    if (!parse_size(word, item.length))
        config_error(strprintf("%s incorrect length (%s) for tagname %s", P(position), P(word),
                               P(tag)));
    // Everything behind the size is taken as one pattern, not just the next word, so trailing text
    // reaches the address parser too.
    if (!str_to_addr_mask(rest, item.pattern))
        config_error(strprintf("%s incorrect address `%s' for tagname: `%s'\n", P(position),
                               P(rest), P(tag)));
    list.add(tag, std::move(item));
}

}  // namespace



// Strips one trailing "k" or "m", then multiplies: "2m" gives 2 * 1048576 = 2097152. `out` is
// written only on success, so a caller's default survives a refused word.
bool parse_size(const std::string& word, std::int32_t& out) {
    std::string w = lower(word);
    long long mult = 1;
    if (!w.empty() && w.back() == 'k') {
        mult = 1024;
        w.pop_back();
    } else if (!w.empty() && w.back() == 'm') {
        mult = 1048576;
        w.pop_back();
    }
    if (!is_number(w)) return false;
    // A size beyond 32 bits would wrap into a nonsense limit: refused.
    long long v = parse_number_wide(w) * mult;
    // "2047m" is 2146435072 and fits; "2048m" is 2147483648, one more than INT32_MAX, and is
    // refused.
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

void def_data_address(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position) {
    begin_data_line(cfg, DT_ADDRESS, tag, true, position);
    AddressDef item;
    if (!str_to_addr_mask(line, item.pattern))
        config_error(strprintf("%s incorrect address : `%s'\n", P(position), P(line)));
    cfg.address.address.add(tag, std::move(item));
}

// Reads leading flavour words, then one destination, then one or more targets. Two flavour words
// followed by three addresses fill flavours[0] and flavours[1], make the first address `dest` and
// leave two targets.
void def_data_routing(Config& cfg, std::string& tag, const std::string& line,
                      const std::string& position) {
    begin_data_line(cfg, DT_ROUTING, tag, true, position, true, 0, "\n");
    RouteRule item;
    std::string rest = line, word;
    std::size_t nflav = 0;
    bool have_dest = false;
    while (get_word(rest, word)) {
        std::uint16_t bit = flavour_word(word);
        if (bit == 0) {
            // The first word that is no flavour ends the flavour part and stays in `word`, where
            // the destination parse below picks it up.
            have_dest = true;
            break;
        }
        // Only ten fit; the others are read and dropped.
        if (nflav < item.flavours.size()) item.flavours[nflav++] = bit;
    }
    // Catches both a line made only of flavour words and a destination with no target behind it.
    if (!have_dest || rest.empty())
        config_error(strprintf("%s incorrect argument count\n", P(position)));
    if (!str_to_addr_mask(word, item.dest))
        config_error(strprintf("%s incorrect <dest> : `%s'\n", P(position), P(word)));
    // Flavour names are no longer recognised here: a word behind the destination must parse as an
    // address.
    while (get_word(rest, word)) {
        Addr target;
        if (!str_to_addr_mask(word, target))
            config_error(strprintf("%s incorrect <target> : `%s'\n", P(position), P(word)));
        item.targets.push_back(target);
    }
    cfg.address.routing.add(tag, std::move(item));
}

void def_data_readdresslist(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position) {
    begin_data_line(cfg, DT_READDRESSLIST, tag, true, position, false);
    ReaddressListDef item;
    std::string rest = line;
    take_address(rest, item.from, true, position, 63);
    take_address(rest, item.to, true, position, 63);
    // The tag is defined here, after both addresses have been read; no other handler in this file
    // makes this call itself.
    define_tag(cfg, DT_READDRESSLIST, tag, position);
    cfg.address.readdresslist.add(tag, std::move(item));
}

void def_data_passwordaddress(Config& cfg, std::string& tag, const std::string& line,
                              const std::string& position) {
    begin_data_line(cfg, DT_PASSWORDADDRESS, tag, true, position);
    PasswordAddressDef item;
    std::string rest = line, word;
    get_word(rest, word);
    // A longer password is shortened to 8 characters, not refused. The address is then taken from
    // what is left in `rest`.
    item.password = cut(word, 8);
    take_address(rest, item.address, false, position, 63);
    cfg.address.passwordaddress.add(tag, std::move(item));
}

void def_data_passwordname(Config& cfg, std::string& tag, const std::string& line,
                           const std::string& position) {
    begin_data_line(cfg, DT_PASSWORDNAME, tag, false, position);
    PasswordNameDef item;
    std::string rest = line, word;
    get_word(rest, word);
    item.password = cut(word, 8);
    // The name is the whole remainder of the line, so it may contain blanks; quotes are dealt with
    // before the cut so that they do not use up the 35 characters.
    unquote(rest);
    item.name = cut(rest, 35);
    // Tested after both fields are cut out, and reported with the full `line` because `rest` has
    // been consumed by then.
    if (item.password.empty() || item.name.empty())
        config_error(strprintf("%s syntax:`%s'", P(position), P(line)));
    cfg.address.passwordname.add(tag, std::move(item));
}

// One line gives one AKA, its domain and the zones it serves. match_aka depends on the zones being
// packed from index 0 without gaps, since it stops at the first 0.
void def_data_system(Config& cfg, std::string& tag, const std::string& line,
                     const std::string& position) {
    begin_data_line(cfg, DT_SYSTEM, tag, false, position, true, 3);
    SystemDef item;
    std::string rest = line, word;
    take_address(rest, item.address, false, position, 63);
    get_word(rest, word);
    item.domain = cut(word, 63);
    std::size_t n = 0;
    // The size test comes first, so once 20 zones are stored no further word is read. With fewer,
    // the zero-initialised array supplies the end mark.
    while (n < item.zones.size() && get_word(rest, word)) {
        // A zone beyond 16 bits would be stored as a different zone, or as
        // the 0 that ends the list, so it is refused like 0.
        long long z = parse_number_wide(word);
        // Without the upper bound, 65537 would be stored as zone 1 and 65536 as 0.
        if (z <= 0 || z > 0xffff)
            config_error(strprintf("%s incorrect zone : `%s'\n", P(position), P(word)));
        item.zones[n++] = static_cast<std::uint16_t>(z);
    }
    if (n == 0) config_error(strprintf("%s no zones defined\n", P(position)));
    cfg.address.system.add(tag, std::move(item));
}

void def_data_addressname(Config& cfg, std::string& tag, const std::string& line,
                          const std::string& position) {
    begin_data_line(cfg, DT_ADDRESSNAME, tag, false, position);
    AddressNameDef item;
    std::string rest = line;
    take_address(rest, item.pattern, true, position);
    item.name = cut(rest, 35);
    // The regular expression gets the complete remaining text, while the plain name above keeps
    // only its first 35 characters.
    compile_data_regex(cfg, item.rx, rest, rest, position);
    cfg.address.addressname.add(tag, std::move(item));
}

void def_data_addresspacker(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position) {
    begin_data_line(cfg, DT_ADDRESSPACKER, tag, false, position);
    AddressPackerDef item;
    std::string rest = line, word;
    take_address(rest, item.pattern, true, position);
    get_word(rest, word);
    // "-" is accepted without a look-up; another word must name an archiver already in
    // cfg.archivers.
    bool known = word == "-" || (!word.empty() && word.size() <= kTagMax &&
                                 find_archiver(cfg.archivers, word) != nullptr);
    if (!known) config_error(strprintf("%s packer undefined : `%s'\n", P(position), P(word)));
    item.packer = word;
    // Cleared so that the packer word, which may itself be "-", cannot stand in for a missing
    // size.
    word.clear();
    get_word(rest, word);
    if (word == "-") {
        item.max_size = 0;
    } else if (!parse_size(word, item.max_size)) {
        config_error(strprintf("%s syntax (length): `%s'\n", P(position), P(word)));
    }
    // Saved before the loop below, which eats `rest` while checking the words; the check itself
    // stores nothing.
    item.attributes = rest;
    while (get_word(rest, word)) {
        if (!is_attribute_name(word))
            config_error(strprintf("%s incorrect attribute : `%s'\n", P(position), P(word)));
    }
    cfg.address.addresspacker.add(tag, std::move(item));
}

void def_data_lengthaddress(Config& cfg, std::string& tag, const std::string& line,
                            const std::string& position) {
    length_address(cfg, DT_LENGTHADDRESS, cfg.address.lengthaddress, tag, line, position);
}

void def_data_pktlength(Config& cfg, std::string& tag, const std::string& line,
                        const std::string& position) {
    length_address(cfg, DT_PKTLENGTH, cfg.address.pktlength, tag, line, position);
}

}  // namespace qordep
