// The nodelist script functions: GetUplink, ActiveNodelist, NdlReBuild,
// GetNodelistRecord and GetNodelistBlock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/end_run.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "config/nodelist_blocks.h"
#include "nodelist/lookup.h"
#include "nodelist/nodelist_files.h"
#include "script/frame.h"

namespace qordep::script {

namespace {

// The pointer belongs to the argument string and is good only while that string lives unchanged.
// The uses here stay inside one format call, which also outlasts a temporary.
const char* P(const std::string& s) { return s.c_str(); }

// Callers use the result unchecked: a text that does not parse goes to fatal, with the function's
// script name in front.
Addr parse_address(const Call& call, std::size_t i) {
    const std::string text = call.stripped_expanded(i);
    Addr a;
    if (!str_to_addr(text, a))
        fatal(strprintf("%s incorrect address : `%s'\n", call.row->msg_name, P(text)));
    return a;
}

// Words separated by blanks and tabs, without a limit on their number.
std::vector<std::string> all_words(const std::string& text) {
    std::vector<std::string> words;
    // get_word takes each word off the front of rest, so the loop works on a copy and ends when
    // nothing is left. Blank text gives an empty vector.
    std::string rest = trimmed(text), word;
    while (get_word(rest, word)) words.push_back(word);
    return words;
}

bool is_keyword_field(const std::string& field) {
    static const char* const keywords[] = {"Zone", "Region", "Host", "Hub", "Pvt", "Hold", "Down"};
    for (const char* k : keywords)
        if (iequals(field, k)) return true;
    return false;
}

}  // namespace

// The answer is a whole address, not a bare node number: zone and net stay, the node becomes the
// uplink and the point is cleared. With uplink 50, 2:5020/100.3 gives 2:5020/50. An address that
// is not found gives undef.
void fn_GetUplink(Call& call) {
    Config& cfg = call.session().config();
    Addr a = parse_address(call, 0);
    std::uint16_t uplink = 0, region = 0;
    if (!value_or_end_run(ndl_find(configured_nodelists(cfg), a, uplink, region))) {
        call.set_undef();
        return;
    }
    a.node = uplink;
    a.point = 0;
    call.set_str(addr_to_str(a));
}

// A plain word makes the list exclusive: blocks it does not name are turned off. With only signed
// words, unnamed blocks keep their state. So "A -B" leaves A as the one active block, while "+A"
// turns A on and touches no other.
void fn_ActiveNodelist(Call& call) {
    Config& cfg = call.session().config();
    const char* me = call.row->msg_name;
    const std::string list = call.stripped_expanded(0);
    const std::vector<std::string> words = all_words(list);
    // Switches beyond the twentieth would be lost without notice.
    if (words.empty() || words.size() > 20) fatal(strprintf("%s syntax `%s'\n", me, P(list)));
    struct Switch {
        char sign;  // '+', '-' or 0 for a plain word
        std::string name;
    };
    std::vector<Switch> switches;
    bool plain_present = false;
    for (const std::string& w : words) {
        Switch s{0, w};
        if (w[0] == '+' || w[0] == '-') {
            s.sign = w[0];
            s.name = w.substr(1);
        }
        if (s.sign == 0) plain_present = true;
        switches.push_back(std::move(s));
    }
    // The same words are applied to both lists, so one name can switch a block in each of them.
    auto apply = [&](NodelistBlocks& blocks) {
        for (NodelistBlock& b : blocks) {
            bool named = false;
            for (const Switch& s : switches) {
                if (iequals(s.name, b.name)) {
                    b.active = s.sign != '-';
                    named = true;
                    // The first word naming a block decides: "+A -A" leaves A active.
                    break;
                }
                // This is provisional, since a later word that names the block still sets its
                // flag.
                if (s.sign == 0) b.active = false;
            }
            if (!named && plain_present) b.active = false;
        }
    };
    apply(cfg.nodelists.version9);
    apply(cfg.nodelists.nodelist);
    // A name is accepted when either list has a block for it; it need not be in both.
    for (const Switch& s : switches)
        if (!find_nodelist_block(cfg.nodelists.nodelist, s.name) &&
            !find_nodelist_block(cfg.nodelists.version9, s.name))
            fatal(strprintf("%s nodelist or v9 block undefined : `%s'\n", me, P(s.name)));
    call.set_undef();
}

void fn_NdlReBuild(Call& call) {
    Config& cfg = call.session().config();
    // A null name stands for a call without an argument. A given name is passed on as written,
    // neither trimmed nor macro-expanded.
    if (call.count() == 0) {
        rebuild_nodelist_blocks(cfg, nullptr);
    } else {
        // As a C string sees it: up to the first NUL.
        const std::string name = call.args[0].substr(0, call.args[0].find('\0'));
        rebuild_nodelist_blocks(cfg, &name);
    }
    call.set_undef();
}

// The first argument sets the shape of the result: 0 gives the raw line as one element, and n
// gives at most n elements, the nth holding the rest of the line. A negative count works as 1.
void fn_GetNodelistRecord(Call& call) {
    Config& cfg = call.session().config();
    std::string line;
    int count = parse_int(call.args[0]);
    const Addr a = parse_address(call, 1);
    const std::uint16_t main_zone = cfg.settings.main_address.zone;
    std::uint16_t uplink = 0, region = 0;
    // A named block is the only one asked, and an unknown name leaves the line empty. Without a
    // name the blocks are asked in order and the first that lists the address ends the search.
    if (call.count() == 3) {
        const std::string name = call.stripped_expanded(2);
        if (const NodelistBlock* b = find_nodelist_block(cfg.nodelists.nodelist, name))
            ok_or_end_run(is_listed(*b, main_zone, a, uplink, region, &line).status());
    } else {
        for (const NodelistBlock& b : cfg.nodelists.nodelist)
            if (value_or_end_run(is_listed(b, main_zone, a, uplink, region, &line))) break;
    }
    // Not listed is an empty list (not a single undef), whatever the count.
    if (line.empty()) {
        call.set_empty();
        return;
    }
    if (count == 0) {
        call.set_list({line});
        return;
    }
    if (count < 0) count = 1;
    // Non-empty fields with where each begins.
    struct Field {
        std::size_t start;
        std::string text;
    };
    std::vector<Field> fields;
    // The bound includes line.size() so that a last field without a comma is still handled; pos
    // then becomes size + 1 and the loop ends. In ",5,Sys" the empty first field is skipped, and
    // "5" starts at 1 and "Sys" at 3.
    for (std::size_t pos = 0; pos <= line.size();) {
        std::size_t comma = line.find(',', pos);
        if (comma == std::string::npos) comma = line.size();
        if (comma > pos) fields.push_back({pos, line.substr(pos, comma - pos)});
        pos = comma + 1;
    }
    // A leading keyword shifts the later fields by one. In "Hub,10,A_B,C_D,E_F,1" k is 1, so
    // fields 2 and 4 become "A B" and "E F", while "C_D" keeps its underscore.
    const std::size_t k = is_keyword_field(fields.empty() ? std::string() : fields[0].text) ? 1 : 0;
    const std::size_t n = static_cast<std::size_t>(count);
    std::vector<std::string> out;
    // Only the first n - 1 fields are split off here, leaving the nth place for the tail.
    for (std::size_t i = 0; i < fields.size() && i + 1 < n; ++i) {
        std::string f = fields[i].text;
        if (i == k + 1 || i == k + 3)
            for (char& c : f)
                if (c == '_') c = ' ';
        out.push_back(std::move(f));
    }
    // The tail is cut from the original line, so its commas, empty fields and underscores survive:
    // "Hub,10,A_B,C_D" with count 3 gives "Hub", "10" and "A_B,C_D". With fewer than n fields, the
    // loop has already put out every one.
    if (fields.size() >= n) out.push_back(line.substr(fields[n - 1].start));
    call.set_list(std::move(out));
}

// Each entry of a block gives one string: name, zone, region, directory, then the files found for
// it, separated by single blanks.
void fn_GetNodelistBlock(Call& call) {
    Config& cfg = call.session().config();
    std::optional<std::string> only;
    if (call.count() == 1) only = call.stripped_expanded(0);
    std::vector<std::string> out;
    auto describe = [&](NodelistBlocks& blocks) {
        for (NodelistBlock& b : blocks) {
            if (only && !iequals(b.name, *only)) continue;
            for (const NodelistDef& d : b.entries) {
                std::string s = strprintf("%s %hu %hu %s", P(d.name), d.zone, d.region,
                                          P(d.directory));
                for (const std::string& f : find_nodelist_files(d.directory, d.templates))
                    s += " " + f;
                out.push_back(std::move(s));
            }
            // This leaves the current list only. A name present in both lists therefore yields
            // entries from both, and an unknown name yields an empty list.
            if (only) break;
        }
    };
    describe(cfg.nodelists.nodelist);
    describe(cfg.nodelists.version9);
    call.set_list(std::move(out));
}

}  // namespace qordep::script
