// The message areas of the configuration: one list a kind of the program's
// kind table, the echo-area short form, and the look-ups by area tag.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/status.h"
#include "base/text.h"

namespace qordep {

struct Config;

// What the rest of the program asks about a kind instead of testing its
// number. One constant per kind, in the kind's folder.
struct KindTraits {
    const char* name;         // "*.MSG", "Squish", "outbound", "packet", "text", "JAM"
    const char* keyword;      // the configuration line that defines an area of the kind
    const char* echo_flags;   // ECHOAREA flag letters that choose the kind; "" for none
    bool numbered_base;       // *.MSG, Squish, JAM: "%d created in %s", CheckPath's extra
                              //   mails, time-stamp entry, Renumber
    bool packet_file;         // packet, outbound: written back even unchanged, kept in its
                              //   file when not written elsewhere, routes kept in the file
    bool plain_text;          // text: every kludge is invalidated on copy
    bool has_system;          // the area line may name a SYSTEM block
    bool listed;              // GetAreaList lists the areas of the kind
    bool echo_tag_outside_text;  // Squish, JAM: other tossers keep the echo tag out of the
                                 //   text, so an area defined echomail holds echomail
                                 //   without AREA: lines
    bool origin_line_sender;     // packet: echomail's sender is the address of its
                                 //   Origin line
    bool flavour_in_file_name;   // outbound: the file name, not the attributes, holds a
                                 //   message's flavour
};

// The words of an area line that only one kind knows; the kind derives its
// own options from this.
struct AreaOptions {
    virtual ~AreaOptions() = default;
};

// One area of the configuration, of any kind.
struct AreaDef {
    std::string path;    // *.MSG and directories: ending in "/"; bases: the path without
                         //   extension; text: the directory and the file name
    std::string tag;     // upper case, at most 19
    std::string system;  // SYSTEM block name, or empty
    int echomail = 0;
    std::shared_ptr<const AreaOptions> options;  // the kind's own words, or null

    // The kind's own options, or null when the area has none of that type.
    template <typename Options>
    const Options* options_as() const {
        return dynamic_cast<const Options*>(options.get());
    }
};

struct OutboundOptions : AreaOptions {
    std::string password;  // PASSWORDADDRESS block name, or empty
    int no_main_zone = 0;
    int multi_domain = 0;
    int style = 0;  // 0 Binkley, 1 BrakeOutbound, 2 Amiga4D
};

struct PacketOptions : AreaOptions {
    std::string password;
    std::string pkt_length;  // PKTLENGTH block name, or empty
    int box = 0;             // 0 none, 1 b-box, 2 t-box
};

// The options of an outbound or packet area; defaults for an area without.
const OutboundOptions& outbound_options(const AreaDef& area);
const PacketOptions& packet_options(const AreaDef& area);

enum EchoKind { ECHO_JAM = 1, ECHO_SQUISH = 2, ECHO_MSG = 3, ECHO_PASS = 4 };

struct EchoArea {
    std::string tag;  // as written, at most 19
    int kind = ECHO_MSG;
    std::vector<Addr> links;
    int bad = 0;
};

// A tag with its hash taken without regard to ASCII case: a tag looked up in
// the lists of several kinds is hashed once.
struct TagKey {
    explicit TagKey(std::string_view t) : tag(t), hash(case_blind_hash(t)) {}
    std::string_view tag;
    std::size_t hash;

    // Equal for tags equal without regard to ASCII case.
    static std::size_t case_blind_hash(std::string_view s);
};

// The areas of one kind in definition order, indexed by tag: a node may
// carry thousands of echo areas, and every Move looks its target up.
// Records keep their addresses (a deque) and are changed only through
// `store`, so the index cannot go stale.
template <typename Area>
class AreaList {
public:
    using const_iterator = typename std::deque<Area>::const_iterator;
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Area& operator[](std::size_t i) const { return items_[i]; }
    const Area& at(std::size_t i) const { return items_.at(i); }

    // The first record whose tag equals `tag` without regard to case.
    const Area* find(std::string_view tag) const { return find(TagKey(tag)); }
    const Area* find(const TagKey& key) const {
        const std::size_t i = place(key);
        return i == kNone ? nullptr : &items_[i];
    }
    // Appends a record; a tag already in the list keeps finding the first.
    void push_back(Area area) {
        const TagKey key(area.tag);
        if (place(key) == kNone) index_.emplace(key.hash, items_.size());
        items_.push_back(std::move(area));
    }
    // A record of a tag already in the list (case-blind) takes the new
    // values and keeps its place; any other is appended.
    void store(Area&& area) {
        // The tag may change its case only: its hash stays the same.
        if (const std::size_t i = place(TagKey(area.tag)); i != kNone) {
            items_[i] = std::move(area);
            return;
        }
        push_back(std::move(area));
    }
    void clear() {
        items_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // The index holds the first record of each tag under the tag's hash;
    // tags of the same hash are told apart by the records themselves. A tag
    // is mostly asked for as it is stored (upper case): bytes compare faster.
    std::size_t place(const TagKey& key) const {
        auto [it, end] = index_.equal_range(key.hash);
        for (; it != end; ++it) {
            const std::string& stored = items_[it->second].tag;
            if (stored == key.tag || iequals(stored, key.tag)) return it->second;
        }
        return kNone;
    }

    std::deque<Area> items_;
    // Case-blind hash of a tag -> place of its first record in `items_`.
    std::unordered_multimap<std::size_t, std::size_t> index_;
};

// Defines one area from the words after the keyword; every error is fatal
// with its own text. Creates a missing base where the kind does that, and
// hands back the status of a failure to make it (printed and logged).
using AreaDefiner = Result<AreaDef> (*)(const Config& cfg, std::string& words,
                                        const std::string& position);

// The configuration's half of one row of the program's kind table. The row
// index is the kind number; `lookup` is the row's place when a tag is looked
// up, since a tag defined by two kinds is found in the first of them.
struct KindConfigRow {
    const KindTraits* traits;
    AreaDefiner define;
    int lookup;
};

// The areas of every kind, one list a row of the kind table.
// The tags of the areas of numbered bases in the order of their first
// definition: a tag defined again, in any of those kinds, keeps its place.

// The words every area line shares; each error is fatal with its text.
// The path word: "." and "./" stand for the home directory itself.
std::string take_path_word(std::string& arg);
// A directory under the home directory first, then as written; logs each
// try with `try_log` when given.
std::string directory_rule(const Config& cfg, const std::string& word, const std::string& position,
                           const char* try_log);
// A base path: under the home directory unless it is a full path.
std::string base_rule(const Config& cfg, const std::string& word);
std::string take_tag(std::string& arg, const std::string& position);
// SYSTEM block and echomail words of *.MSG, Squish and JAM areas.
void msg_options(const Config& cfg, std::string& arg, const std::string& position, AreaDef& area);
// The system block and password that outbound and packet areas take among
// their options, each once; false for any other word.
bool system_or_password(const Config& cfg, const std::string& word, std::string& system,
                        std::string& password);
[[noreturn]] void option_error(const std::string& position, const std::string& word);

// ECHOAREA (bad false) and BADAREA; false when the line is refused.
bool def_echo(Config& cfg, std::string& arg, bool bad, const std::string& position);

// The row whose keyword `name` is (any case), or -1.
int area_keyword_row(const Config& cfg, const std::string& name);
// Defines an area of the row `kind` from the words of its line.
void define_area_of(Config& cfg, int kind, std::string& arg, const std::string& position);

// The record of `tag` in the first kind that defines it, in look-up order.
struct AreaRef {
    int kind = -1;
    const AreaDef* def = nullptr;
};
AreaRef find_area(const Config& cfg, const std::string& tag);
int get_area_type(const Config& cfg, const std::string& tag);
bool get_area_system(const Config& cfg, const std::string& tag, std::string& out);
// The SYSTEM block name of the area record itself; nullptr for a kind
// without one and for a tag without area.
const std::string* find_area_system(const Config& cfg, const std::string& tag);
bool get_area_path(const Config& cfg, const std::string& tag, std::string& out);
// The path of the area record itself; nullptr for a tag without area.
const std::string* find_area_path(const Config& cfg, const std::string& tag);
bool area_is_echo(const Config& cfg, int kind, const std::string& tag);
bool is_password_tag(const Config& cfg, const std::string& name);
bool is_abs_path(const std::string& path);

// The areas of the configuration, one list a kind.
class AreaTable {
public:
    AreaTable() = default;
    explicit AreaTable(std::vector<KindConfigRow> rows);
    const std::vector<KindConfigRow>& rows() const { return rows_; }
    // Row numbers in look-up order.
    const std::vector<int>& lookup_order() const { return lookup_; }
    AreaList<AreaDef>& list(int kind) { return lists_.at(static_cast<std::size_t>(kind)); }
    const AreaList<AreaDef>& list(int kind) const {
        return lists_.at(static_cast<std::size_t>(kind));
    }

    std::deque<EchoArea> echo;          // newest first
    std::vector<std::string> msg_tags;  // see cfg.areas.msg_tags

private:
    std::vector<KindConfigRow> rows_;
    std::vector<int> lookup_;
    std::vector<AreaList<AreaDef>> lists_;
};

}  // namespace qordep
