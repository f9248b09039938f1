/*
 * Translates text byte by byte through two 256-entry tables, one for each direction.
 * init_recode_tables makes both map every byte to itself, and load_recode_table then overwrites
 * single entries from a text file of number pairs, so bytes the file does not name stay as they
 * were. recode_in and recode_out change the string in place and keep its length; once
 * free_recode_tables has dropped the tables, they leave it untouched.
 */
#include "base/recode.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

RecodeTable identity_table() {
    RecodeTable t;
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
    return t;
}

void init_recode_tables(RecodeState& state) {
    state.intab = identity_table();
    state.outtab = identity_table();
}

namespace {

// CR is a separator too: tables copied from DOS or OS/2 keep a stray CR
// where text mode would have dropped it.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#'; }

// Gives fewer than two words for a blank or one-word line; anything after the second word is
// ignored, so "0x80 0xe1 # note" yields "0x80" and "0xe1".
std::vector<std::string> first_two_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (words.size() < 2) {
        while (i < line.size() && is_separator(line[i])) ++i;
        if (i == line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_separator(line[i])) ++i;
        words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// A word that is not a number to its end gives 0, which the loader skips, so heading lines do no
// harm.
unsigned long c_number(const std::string& word) {
    bool whole = false;
    unsigned long v = parse_c_number(word, &whole);
    return whole ? v : 0;
}

}  // namespace

void load_recode_table(RecodeTable& table, const std::string& file) {
    std::optional<std::string> text = read_text_file(file);
    if (!text) {
        std::fprintf(stderr, "getctab: cannot open mapchan file \"%s\"\n", file.c_str());
        return;
    }
    // Lines are read through a 512-byte buffer: a longer line counts as
    // several, each with its own number.
    constexpr std::size_t kChunk = 511;
    std::string_view rest(*text);
    int line_no = 0;
    int pairs = 0;
    while (!rest.empty()) {
        ++line_no;
        std::size_t nl = rest.find('\n');
        std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        // A line of 600 bytes is thus taken as one of 511 and one of 89.
        if (len > kChunk) len = kChunk;
        std::string_view line = rest.substr(0, len);
        rest.remove_prefix(len);

        std::vector<std::string> words = first_two_words(line);
        if (words.size() < 2) continue;
        unsigned long from = c_number(words[0]);
        unsigned long to = c_number(words[1]);
        // Ends the loading, but the pairs stored before this line stay in force.
        if (from > 255) {
            std::fprintf(stderr, "getctab: %s: line %d: char val too big\n", file.c_str(), line_no);
            break;
        }
        // Byte 0 is never replaced and never produced (a NUL would cut names
        // and text lines short).
        if (from == 0 || to == 0 || (to & 0xff) == 0) continue;
        // Repeated source bytes count too; the 257th usable pair stops the loading.
        if (++pairs > 256) {
            std::fprintf(stderr, "getctab: char map table \"%s\" is big\n", file.c_str());
            break;
        }
        // Only the low byte of the target is kept: 0x1e1 stores 0xe1. A later pair for the same
        // source byte replaces an earlier one.
        table[from] = static_cast<unsigned char>(to & 0xff);
    }
    write_log(3, "read recoding table from %s", file.c_str());
}

namespace {

void apply_table(const std::optional<RecodeTable>& table, std::string& s) {
    if (!table) return;
    // Where char is signed, byte 0x80 would be a negative index without the inner cast.
    for (char& c : s) c = static_cast<char>((*table)[static_cast<unsigned char>(c)]);
}

}  // namespace

void recode_in(const RecodeState& state, std::string& s) { apply_table(state.intab, s); }
void recode_out(const RecodeState& state, std::string& s) { apply_table(state.outtab, s); }

void free_recode_tables(RecodeState& st) {
    st.intab.reset();
    st.outtab.reset();
    st.intab_name.reset();
    st.outtab_name.reset();
}

}  // namespace qordep
