// The time-stamp list: per *.MSG, Squish and JAM area the newest message time
// read so far, and the time-stamp file a script keeps it in between runs.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/datetime.h"
#include "base/fd.h"

namespace qordep {

struct TsEntry {
    std::string tag;  // upper case, at most 19
    LocalTime stamp = 0;
};

// The file: 24-byte records, no header, in list order.
inline constexpr std::size_t kTsTagSize = 20;
inline constexpr std::size_t kTsRecordSize = 24;

// The run's list, and the file while one is open.
class TimeStamps {
public:
    const std::vector<TsEntry>& list() const { return list_; }
    void add(const std::string& tag);
    // Adds the tags from index `from` on in their order: the configuration's
    // *.MSG, Squish and JAM areas (the areas' msg_tags) once they are defined.
    // Tags already listed keep their place.
    void add_tags(const std::vector<std::string>& tags, std::size_t from = 0);
    void set(const std::string& tag, LocalTime stamp);
    LocalTime get(const std::string& tag) const;
    // Opens (creating, mode 0600) and loads the file; it stays open until
    // save(). The list then holds the file's stamps, 0 for an area the file
    // has no record of.
    void read_file(const std::string& path);
    // Rewrites the open file from the list and closes it.
    void save();
    bool file_is_open() const { return static_cast<bool>(fd_); }
    // Empties the list (the clean-up); an open file stays open.
    void clear() {
        list_.clear();
        at_.clear();
    }

private:
    TsEntry* find(const std::string& tag);
    const TsEntry* find(const std::string& tag) const;

    std::vector<TsEntry> list_;
    // Each stored tag's first place in the list: hundreds of areas are
    // added and looked up one by one.
    std::unordered_map<std::string, std::size_t> at_;
    UniqueFd fd_;
    std::string path_;
};

}  // namespace qordep
