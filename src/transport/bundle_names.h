// Arcmail bundles: their names, the bundle a node's packets currently go
// into (a cache for the run, the node's flow file or the file box on disk),
// the size test, and flow-file entries that never list a packet twice.
//
// A bundle is named TTTTTTTT.DdX: the node's tag (the CRC-32 register over
// its address text, started with all ones, not complemented, "%08lX"), the
// first two letters of the weekday (UTC) on which the bundle was started, and
// a last character 0-9 or a-z that tells the bundles of one node and day
// apart. Example: 1:2/3 on a Monday starts B029E994.Mo0.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/address.h"

namespace qordep {

struct Config;

// What the packer has chosen for the packet at hand.
struct PackingState {
    std::string packer;           // archiver name; empty: no archiver
    std::uint32_t max_len = 0;    // maximum bundle length in bytes; 0: no limit
    long ratio = 32;              // compression ratio times ten
};

// The node's tag: eight upper-case hexadecimal digits.
std::string bundle_tag(const Addr& dest);
// Eight hexadecimal digits, a dot, a day abbreviation (any case) and one
// character of any kind.
bool is_arcmail_name(const std::string& name);
// The text after the last dot begins with PKT (any case).
bool is_pkt_ext(const std::string& text);

// Appends `line` (flag, path, CR LF) to the flow file, created when missing.
// A packet already listed (same path without regard to case and flags) is
// not listed again. 1 appended, 0 already listed, -1 when the file could not
// be opened or written (logged at level 0).
int list_in_flow_file(const std::string& flow_path, const std::string& line);

// Takes every line naming `bundle` (a path; without regard to case and to
// the "^" or "#" flag) out of the flow file; when nothing else is left and
// `remove_if_empty`, the file goes. 1 done, 0 no such line (or no file), -1
// when the file could not be read or written (logged at level 0).
int unlist_from_flow_file(const std::string& flow_path, const std::string& bundle,
                          bool remove_if_empty);

// 1 when the packet may still go into the bundle.
int is_size_ok(const std::string& bundle, const std::string& packet, const PackingState& st);

// The last character for the name pattern "TTTTTTTT.Dd?" in `dir`, or 0 when
// all 36 are taken by non-empty files (an empty one is deleted and reused).
char get_last_char(const std::string& dir, const std::string& pattern);
// The bundle each node's packets go into this run, per directory, and the
// clock that tells the bundle day.
class BundleNamer {
public:
    // The clock for bundle days and file dates; tests set their own (null:
    // the system's).
    using Clock = std::time_t (*)();
    void set_clock(Clock clock);

    // Today's three-letter day name by UTC ("Sun" ... "Sat").
    std::string today_name() const;
    // 1 when the two characters after the last dot are today's day letters
    // (case-blind); 0 also without a dot.
    int started_today(const std::string& name) const;
    // A new name for the node in `dir`; false when no last character is free.
    bool make_new_arcname(const Addr& dest, const std::string& dir, std::string& name) const;
    // Today's last usable bundle for the node: from its flow file (mode 0) or
    // from the file-box directory (other modes). True with its name.
    bool last_bundle_of_today(const Config& cfg, int mode, const std::string& flow_path,
                              const std::string& packet, const std::string& dir,
                              const Addr& dest, const PackingState& st, std::string& name) const;
    // The bundle for the packet. 1: a bundle already in use (no flow entry
    // needed); 0 with a name: a new bundle the caller lists; 0 with an empty
    // name: none could be found or made.
    int choose_bundle(const Config& cfg, const std::string& dir, const std::string& packet,
                      const std::string& flow_path, const Addr& dest, std::string& name, int mode,
                      const PackingState& st);

    void add_cache(const Addr& dest, const std::string& dir, const std::string& name);
    // Forgets the node's entry for `dir` (a bundle that could not be listed).
    void drop_cache(const Addr& dest, const std::string& dir);
    void clear_cache() { cache_.clear(); }

private:
    struct Entry {
        Addr address;  // zone, net, node and point only
        std::string name;
        std::string directory;  // ends in "/"
    };
    std::time_t now() const;
    int utc_weekday() const;
    Entry* find_cache(const Addr& dest, const std::string& dir);

    std::vector<Entry> cache_;
    Clock clock_ = nullptr;
};

}  // namespace qordep
