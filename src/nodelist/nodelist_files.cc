/*
 * Turns the template words of a data line into names of files on disk, one name per word and in
 * the order of the words. Each word goes through find_files, and the listing is then reduced to
 * one regular file: the first one, or the winner under newer(). A single word without a match
 * empties the whole result, so the caller gets no partial list.
 */
#include "nodelist/nodelist_files.h"

#include "base/fs.h"
#include "base/text.h"

namespace qordep {

namespace {

// The text after the last dot of a name; empty without a dot.
std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The date decides before the extension, so a January file ending in .005 beats a December one
// ending in .362; only with equal stamps does .010 beat .003, compared as numbers.
bool newer(const DirEntry& a, const DirEntry& b) {
    if (a.dos_date != b.dos_date) return a.dos_date > b.dos_date;
    if (a.dos_time != b.dos_time) return a.dos_time > b.dos_time;
    return parse_int(extension_of(a.name)) > parse_int(extension_of(b.name));
}

}  // namespace

std::vector<std::string> find_nodelist_files(const std::string& dir, const std::string& templates) {
    std::vector<std::string> chosen;
    std::string rest = templates;
    trim_blanks(rest);
    std::string word;
    while (chosen.size() < kMaxNodelistFiles && get_word(rest, word)) {
        std::string tmpl = word;
        bool newest;
        const std::size_t dot = tmpl.find('.');
        if (dot == std::string::npos) {
            tmpl += ".???";
            newest = true;
        } else {
            const std::string ext = tmpl.substr(dot + 1);
            newest = (!ext.empty() && ext[0] == '*') || ext == "???";
        }
        // Listings come sorted by name, so "first" is the same on every run.
        const std::vector<DirEntry> entries = find_files(dir + tmpl);
        const DirEntry* pick = nullptr;
        for (const DirEntry& e : entries) {
            if (!is_regular_file(dir + e.name)) continue;
            if (!newest) {
                pick = &e;
                break;
            }
            if (!is_number(extension_of(e.name))) continue;
            // A full tie keeps the earlier name of the sorted listing.
            if (!pick || newer(e, *pick)) pick = &e;
        }
        if (!pick) return {};
        chosen.push_back(pick->name);
        word.clear();
    }
    return chosen;
}

}  // namespace qordep
