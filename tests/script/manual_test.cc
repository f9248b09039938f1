// The manual pages keep up with the program: every script function of the
// registration table has its own section in qordep-script(7), in the order
// of registration; every keyword of the configuration reader and every DATA
// type has its own entry in qordep.cfg(5), and the types that take no items
// are the ones the page calls ignored. The lists come from the program
// itself (the tables it runs with), never from a copy here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/data_blocks.h"
#include "program/kind_table.h"
#include "script/frame.h"

namespace qordep {
namespace {

using std::string;
using std::vector;

string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

vector<string> lines_of(const string& text) {
    vector<string> lines;
    std::istringstream in(text);
    for (string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

string page(const char* name) {
    const string text = read_file(std::filesystem::path(QORDEP_SOURCE_DIR) / "man" / name);
    EXPECT_FALSE(text.empty()) << "man/" << name << " is missing";
    return text;
}

// The lines of one ".SH" section (up to the next ".SH").
vector<string> section(const vector<string>& lines, const string& heading) {
    vector<string> out;
    bool in = false;
    for (const string& l : lines) {
        if (l.rfind(".SH", 0) == 0) {
            if (in) break;
            in = l == ".SH " + heading || l == ".SH \"" + heading + "\"";
            continue;
        }
        if (in) out.push_back(l);
    }
    return out;
}

// The words of an entry's tag line (the line after ".TP"), with font
// escapes taken out: ".B FIDOAREA\fR, \fBSQUISHAREA" gives FIDOAREA and
// SQUISHAREA.
vector<string> tag_words(const string& line) {
    string plain = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), " ");
    plain = std::regex_replace(plain, std::regex(R"(^\.(B|BR|BI|IR|I)\s+)"), "");
    vector<string> words;
    std::istringstream in(plain);
    for (string w; in >> w;) {
        while (!w.empty() && (w.back() == ',' || w.back() == '"')) w.pop_back();
        if (!w.empty()) words.push_back(w);
    }
    return words;
}

// Every tag line of ".TP" (and ".TQ") entries in the given lines.
vector<vector<string>> entries(const vector<string>& lines) {
    vector<vector<string>> out;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if ((lines[i] == ".TP" || lines[i] == ".TQ") && lines[i + 1].rfind(".B", 0) == 0)
            out.push_back(tag_words(lines[i + 1]));
    return out;
}

bool has_entry(const vector<vector<string>>& all, const string& name) {
    for (const auto& words : all)
        for (const string& w : words)
            if (w == name) return true;
    return false;
}

// The keyword table of the configuration reader, read from its source: the
// initializer whose first names are MAINADDRESS, DATA and #END#.
vector<string> reader_keywords() {
    const std::regex start(R"re(\{\s*"MAINADDRESS",\s*"DATA",\s*"#END#")re");
    for (const auto& f :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(QORDEP_SOURCE_DIR) / "src")) {
        if (f.path().extension() != ".cc") continue;
        const string text = read_file(f.path());
        std::smatch m;
        if (!std::regex_search(text, m, start)) continue;
        const std::size_t from = std::size_t(m.position(0));
        const string init = text.substr(from, text.find('}', from) - from);
        vector<string> names;
        const std::regex quoted(R"re("([^"]*)")re");
        for (auto it = std::sregex_iterator(init.begin(), init.end(), quoted);
             it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1]);
        return names;
    }
    return {};
}

TEST(Manual, EveryScriptFunctionHasItsSectionInRegistrationOrder) {
    const vector<string> lines = lines_of(page("qordep-script.7"));
    vector<string> sections;
    for (const string& l : section(lines, "FUNCTIONS"))
        if (l.rfind(".SS ", 0) == 0) sections.push_back(l.substr(4));
    vector<string> table;
    for (const script::FuncRow& row : script::function_table()) table.push_back(row.name);
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(sections, table);
    // Each section opens with the function's call form.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(".SS ", 0) != 0) continue;
        const string name = lines[i].substr(4);
        if (std::find(table.begin(), table.end(), name) == table.end()) continue;
        EXPECT_EQ(lines[i + 1].rfind(".B " + name + "(", 0), 0u) << lines[i + 1];
    }
}

TEST(Manual, EveryConfigurationKeywordHasAnEntry) {
    const vector<string> keywords = reader_keywords();
    ASSERT_EQ(keywords.size(), std::size_t(KW_COUNT)) << "keyword table not found in src/";
    for (std::size_t i = 0; i < keywords.size(); ++i)
        EXPECT_EQ(keyword_index(keywords[i]), int(i)) << keywords[i];
    const vector<string> lines = lines_of(page("qordep.cfg.5"));
    vector<string> part = section(lines, "KEYWORDS");
    const vector<string> areas = section(lines, "AREAS");
    part.insert(part.end(), areas.begin(), areas.end());
    const auto all = entries(part);
    for (const string& k : keywords) EXPECT_TRUE(has_entry(all, k)) << k << " has no entry";
    // The area keywords are the kinds' own, one a row of the kind table.
    for (const KindConfigRow& row : kind_config_rows())
        EXPECT_TRUE(has_entry(all, row.traits->keyword)) << row.traits->keyword << " has no entry";
}

TEST(Manual, EveryDataTypeHasAnEntryAndTheIgnoredOnesAreNamedSo) {
    const vector<string> lines = lines_of(page("qordep.cfg.5"));
    const auto all = entries(section(lines, "DATA BLOCKS"));
    // The one entry that lists the types without items ends in "ignored".
    std::set<string> ignored;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i)
        if (lines[i] == ".TP" && lines[i + 2] == "accepted and ignored.")
            for (const string& w : tag_words(lines[i + 1])) ignored.insert(w);
    ASSERT_EQ(data_types().size(), 41u);
    for (const DataType& t : data_types()) {
        const bool own = std::any_of(all.begin(), all.end(), [&](const vector<string>& w) {
            return w.size() == 1 && w[0] == t.name;
        });
        if (t.handler) {
            EXPECT_TRUE(own) << t.name << " takes items but has no entry of its own";
            EXPECT_FALSE(ignored.count(t.name)) << t.name << " takes items, not ignored";
        } else {
            EXPECT_TRUE(ignored.count(t.name)) << t.name << " is ignored but not listed so";
            EXPECT_FALSE(own) << t.name << " is ignored but has an item entry";
        }
    }
}

}  // namespace
}  // namespace qordep
