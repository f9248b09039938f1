/*
 * Turns the data lines of the NODELIST and VERSION9 blocks into stored entries, and brings the
 * index files they name up to date on the way. Both handlers take the same course: cut the index
 * name, read the optional numbers, settle directory and files, refuse a clash with an entry
 * already stored, build the index if it is stale, and append the entry last. The rebuild routine
 * works later from those stored entries and the tag registry, and builds without asking whether an
 * index is current.
 */
#include "config/nodelist_blocks.h"

#include <cstdio>
#include <vector>

#include "base/end_run.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "config/block_list.h"
#include "config/config.h"
#include "config/data_blocks.h"
#include "nodelist/ndl_index.h"
#include "nodelist/nodelist_files.h"
#include "nodelist/v9_index.h"

namespace qordep {

namespace {


const char* P(const std::string& s) { return s.c_str(); }

// Bounds the index name and the directory word; the templates are kept uncut.
constexpr std::size_t kFieldMax = 127;

// Flushed at once, so that the text shows before a long build starts.
void chat(const Settings& settings, const char* text) {
    if (!settings.chat) return;
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// What one line has yielded so far; add_entry copies it into the block once the line has passed
// every check.
struct LineWords {
    std::string name, directory, templates;
    std::uint16_t zone, region;
};

// Takes the word off the front of `rest`, so that repeated calls walk along the line.
std::string next_word(std::string& rest) {
    std::string word;
    get_word(rest, word);
    return word;
}

void take_directory(const Config& cfg, std::string word, const std::string& position,
                    LineWords& w) {
    // Cut before the checks, so that the path tested is also the path stored.
    word = cut(word, kFieldMax);
    // A relative directory: under the home directory first, then as written.
    if (!word.empty() && !is_full_path(word)) {
        // Joined without a separator: with home `/q/` the word `ndl` is tried as `/q/ndl`.
        std::string dir = cfg.home + word;
        if (check_dir(dir)) {
            w.directory = dir;
            return;
        }
    }
    std::string dir = word;
    // A missing word is reported here too, with an empty name in the message.
    if (word.empty() || !check_dir(dir))
        config_error(strprintf("%s path not found : `%s'\n", P(position), P(word)));
    w.directory = dir;
}

// Needs directory and templates already set in `w`. The list returned serves both the check for a
// stale index and the build.
std::vector<std::string> choose_files(const LineWords& w, const std::string& position) {
    std::vector<std::string> files = find_nodelist_files(w.directory, w.templates);
    if (files.empty())
        config_error(strprintf("%s nodelist file(s) template not found: `%s'\n", P(position),
                               P(w.templates)));
    if (const std::string* f = overlong_name(files))
        config_error(strprintf("%s nodelist file name longer than 12 characters: `%s'\n",
                               P(position), P(*f)));
    return files;
}

// Two different lines writing one index pair would overwrite each other's
// files at every start, and look-ups of one would read the other's index.
void refuse_shared_index(const NodelistBlocks& list, const LineWords& w,
                         const std::string& index_path, const std::string& position) {
    // Walks the blocks of every tag, not just the current one. Lines that agree in templates, zone
    // and region as well may share an index, since they describe the same one; with the same
    // directory and name, zone 2 against zone 3 is refused.
    for (const NodelistBlock& b : list)
        for (const NodelistDef& d : b.entries)
            if (d.directory == w.directory && d.name == w.name &&
                (d.templates != w.templates || d.zone != w.zone || d.region != w.region))
                config_error(strprintf("%s index `%s' is already used by another data line\n",
                                       P(position), P(index_path)));
}

// The index name that starts a line; `rest` keeps the words after it, and
// the numbers that may come next are `unset` until the caller reads them.
LineWords start_line(const std::string& line, std::string& rest, std::uint16_t unset) {
    rest = trimmed(line);
    LineWords w;
    w.name = cut(next_word(rest), kFieldMax);
    w.zone = unset;
    w.region = unset;
    return w;
}

// The directory and the file templates that end a line: the files they name,
// whose index no other line of the same kind may share.
std::vector<std::string> take_files(const Config& cfg, const NodelistBlocks& same_kind,
                                    std::string (*index_path)(const std::string&,
                                                              const std::string&),
                                    const std::string& word, const std::string& rest,
                                    const std::string& position, LineWords& w) {
    take_directory(cfg, word, position, w);
    // All that follows the directory word, so it may hold several templates.
    w.templates = rest;
    std::vector<std::string> files = choose_files(w, position);
    refuse_shared_index(same_kind, w, index_path(w.directory, w.name), position);
    return files;
}

// The first accepted line of a tag creates its block; later ones join it in line order.
void add_entry(NodelistBlocks& list, const std::string& tag, const LineWords& w) {
    NodelistBlock* b = find_nodelist_block(list, tag);
    if (!b) {
        list.emplace_back();
        // Taken after the list has grown, as growing may move the blocks.
        b = &list.back();
        b->name = tag;
    }
    b->entries.push_back({w.name, w.zone, w.region, w.directory, w.templates});
}

}  // namespace


NodelistSet configured_nodelists(const Config& cfg) {
    // Both lists have the same type, so the compiler would not notice them swapped.
    return {cfg.nodelists.nodelist, cfg.nodelists.version9, cfg.settings.main_address.zone};
}

// A line reads: name, optional zone, directory, templates. `idx 2 nodes nodelist.*` gives zone 2
// and directory `nodes`; without the 2 the zone stays 0.
void def_data_nodelist(Config& cfg, std::string& tag, const std::string& line,
                       const std::string& position) {
    begin_data_line(cfg, DT_NODELIST, tag, true, position);
    std::string rest;
    LineWords w = start_line(line, rest, 0);
    std::string word = next_word(rest);
    // A number in second place is always taken as the zone, so a directory named in digits needs a
    // zone before it.
    if (is_number(word)) {
        w.zone = static_cast<std::uint16_t>(parse_int(word));
        word = next_word(rest);
    }
    const std::vector<std::string> files =
        take_files(cfg, cfg.nodelists.nodelist, ndl_index_path, word, rest, position, w);
    // The first argument picks the kind of index: false here, true for VERSION9.
    if (!index_is_current(false, w.directory, w.name, files, cfg.settings.chat)) {
        write_log(5, "rebuilding nodelist indexes\n");
        chat(cfg.settings, "rebuilding nodelist indexes\n");
        // The zone is not part of this build; it is only stored with the entry.
        if (!ndl_build(files, w.directory, w.name))
            config_error("ndl error: nodelist rebuild failed\n");
        write_log(4, "ndl: done rebuilding nodelist indexes\n");
    } else {
        write_log(3, "ndl: index files are ok and up-to-date\n");
    }
    add_entry(cfg.nodelists.nodelist, tag, w);
}

// As for NODELIST, but zone and region come as a pair: `idx 2 280 nodes nodelist.*` sets both, and
// with neither both stay kNoDefault.
void def_data_version9(Config& cfg, std::string& tag, const std::string& line,
                       const std::string& position) {
    begin_data_line(cfg, DT_VERSION9, tag, true, position);
    std::string rest;
    LineWords w = start_line(line, rest, kNoDefault);
    std::string word = next_word(rest);
    if (is_number(word)) {
        w.zone = static_cast<std::uint16_t>(parse_int(word));
        word = next_word(rest);
        // Once a zone is given the region is mandatory; a directory in its place is an error.
        if (!is_number(word))
            config_error(strprintf("%s default region incorrect or missing  : `%s'", P(position),
                                   P(word)));
        w.region = static_cast<std::uint16_t>(parse_int(word));
        word = next_word(rest);
    }
    const std::vector<std::string> files =
        take_files(cfg, cfg.nodelists.version9, v9_index_path, word, rest, position, w);
    if (!index_is_current(true, w.directory, w.name, files, cfg.settings.chat)) {
        write_log(1, "rebuilding v9 nodelist indexes\n");
        // Unlike the NODELIST build, this one takes the default zone and region.
        if (!value_or_end_run(
                v9_build(files, w.directory, w.name, w.zone, w.region, cfg.settings.chat)))
            config_error("v9 error: nodelist rebuild failed\n");
    } else {
        write_log(3, "v9: index files are ok and up-to-date\n");
    }
    std::printf("end of argument parsing\n");
    std::fflush(stdout);
    add_entry(cfg.nodelists.version9, tag, w);
}

// `only` limits the work to one tag, compared without regard to case; null rebuilds the blocks of
// every tag.
void rebuild_nodelist_blocks(const Config& cfg, const std::string* only) {
    for (const TagEntry& e : cfg.tags) {
        if (e.type != DT_NODELIST && e.type != DT_VERSION9) continue;
        // An empty tag is an entry that reset_tag has cleared.
        if (e.tag.empty() || (only && !iequals(e.tag, *only))) continue;
        write_log(1, "rebuilding nodelist indexes");
        chat(cfg.settings, "rebuilding nodelist indexes\n");
        write_log(4, "rebndl: rebuilding nodelist block `%s'\n", P(e.tag));
        const bool v9 = e.type == DT_VERSION9;
        const NodelistBlock* b =
            find_nodelist_block(v9 ? cfg.nodelists.version9 : cfg.nodelists.nodelist, e.tag);
        // A tag has a block only after add_entry has stored a line for it.
        if (!b) continue;
        for (const NodelistDef& d : b->entries) {
            // The templates are matched anew, so files that arrived since the configuration was
            // read are taken in.
            const std::vector<std::string> files = find_nodelist_files(d.directory, d.templates);
            if (files.empty())
                fatal(strprintf("NdlReBuild error: nodelist file template not found: `%s'\n",
                                P(d.templates)));
            if (const std::string* f = overlong_name(files))
                fatal(strprintf("NdlReBuild error: nodelist file name longer than 12 characters: "
                                "`%s'\n",
                                P(*f)));
            const bool ok = v9 ? value_or_end_run(v9_build(files, d.directory, d.name, d.zone,
                                                           d.region, cfg.settings.chat))
                               : ndl_build(files, d.directory, d.name);
            if (!ok) fatal("rebndl error: nodelist rebuild failed\n");
        }
    }
}

}  // namespace qordep
