// The message areas of the configuration: the six kinds, the echo-area short
// form, and the look-ups by area tag.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/text.h"

namespace qordep {

// Kinds as AreaKindNumber of message/message.h: 0 *.MSG, 1 Squish, 2 outbound,
// 3 packet, 4 text, 5 JAM; -1 for no area.

struct MsgArea {  // *.MSG, Squish and JAM
    std::string path;    // *.MSG: the directory ending in "/"; bases: the path without extension
    std::string tag;     // upper case, at most 19
    std::string system;  // SYSTEM block name, or empty
    int echomail = 0;
};

struct BinkArea {
    std::string path;  // ending in "/"
    std::string tag;
    std::string system;
    std::string password;  // PASSWORDADDRESS block name, or empty
    int no_main_zone = 0;
    int multi_domain = 0;
    int style = 0;  // 0 Binkley, 1 BrakeOutbound, 2 Amiga4D
};

struct PktArea {
    std::string path;  // ending in "/"
    std::string tag;
    std::string system;
    std::string password;
    std::string pkt_length;  // PKTLENGTH block name, or empty
    int echomail = 0;
    int box = 0;  // 0 none, 1 b-box, 2 t-box
};

struct TextArea {
    std::string file;  // directory ending in "/" and file name
    std::string tag;
};

enum EchoKind { ECHO_JAM = 1, ECHO_SQUISH = 2, ECHO_MSG = 3, ECHO_PASS = 4 };

struct EchoArea {
    std::string tag;  // as written, at most 19
    int kind = ECHO_MSG;
    std::vector<Addr> links;
    int bad = 0;
};

// Hashing and comparing tags without regard to ASCII case, for look-ups by
// a std::string_view as well.
struct CaseBlindHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        std::size_t h = 14695981039346656037ull;  // FNV-1a
        for (char c : s) h = (h ^ static_cast<unsigned char>(ascii_upper(c))) * 1099511628211ull;
        return h;
    }
};
struct CaseBlindEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return iequals(a, b);
    }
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
    const Area* find(std::string_view tag) const {
        auto it = index_.find(tag);
        return it == index_.end() ? nullptr : &items_[it->second];
    }
    // Appends a record; a tag already in the list keeps finding the first.
    void push_back(Area area) {
        index_.emplace(area.tag, items_.size());
        items_.push_back(std::move(area));
    }
    // A record of a tag already in the list (case-blind) takes the new
    // values and keeps its place; any other is appended.
    void store(Area&& area) {
        auto it = index_.find(std::string_view(area.tag));
        if (it == index_.end()) {
            push_back(std::move(area));
            return;
        }
        // The tag may change its case only: the key still matches.
        items_[it->second] = std::move(area);
    }
    void clear() {
        items_.clear();
        index_.clear();
    }

private:
    std::deque<Area> items_;
    std::unordered_map<std::string, std::size_t, CaseBlindHash, CaseBlindEqual> index_;
};

AreaList<MsgArea>& fido_areas();
AreaList<MsgArea>& squish_areas();
AreaList<MsgArea>& jam_areas();
AreaList<BinkArea>& bink_areas();
AreaList<PktArea>& pkt_areas();
AreaList<TextArea>& text_areas();
std::deque<EchoArea>& echo_areas();  // newest first
// The tags of the *.MSG, Squish and JAM areas in the order of their first
// definition: a tag defined again, in any of the three kinds, keeps its place.
const std::vector<std::string>& msg_area_tags();

// Words are taken off `arg`; every error is fatal.
void define_msg_area(std::string& arg, const std::string& position);
void define_squish_area(std::string& arg, const std::string& position);
void define_jam_area(std::string& arg, const std::string& position);
void define_outbound_area(std::string& arg, const std::string& position);
void define_packet_area(std::string& arg, const std::string& position);
void define_text_area(std::string& arg, const std::string& position);
// ECHOAREA (bad false) and BADAREA; false when the line is refused.
bool def_echo(std::string& arg, bool bad, const std::string& position);

// The definer the configuration reader calls for the area keywords.
bool define_area(int keyword, std::string& arg, const std::string& position);

int get_area_type(const std::string& tag);
bool get_area_system(const std::string& tag, std::string& out);
// The SYSTEM block name of the area record itself; nullptr for a text area
// and for a tag without area.
const std::string* find_area_system(const std::string& tag);
bool get_area_path(const std::string& tag, std::string& out);
bool area_is_echo(int kind, const std::string& tag);
bool is_password_tag(const std::string& name);
bool is_abs_path(const std::string& path);

// Missing Squish and JAM bases are created by their own code; until that is
// installed the requests are kept in `pending_base_creations()`.
using BaseCreator = void (*)(const std::string& base_path);
void set_squish_base_creator(BaseCreator creator);
void set_jam_base_creator(BaseCreator creator);
struct BaseRequest {
    int kind;  // 1 Squish, 5 JAM
    std::string base_path;
};
std::vector<BaseRequest>& pending_base_creations();

// The areas of the configuration, kind by kind.
struct AreaTable {
    AreaList<MsgArea> fido, squish, jam;
    AreaList<BinkArea> bink;
    AreaList<PktArea> pkt;
    AreaList<TextArea> text;
    std::deque<EchoArea> echo;          // newest first
    std::vector<std::string> msg_tags;  // see msg_area_tags()
    std::vector<BaseRequest> pending;   // see pending_base_creations()
};

}  // namespace qordep
