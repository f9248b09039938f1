// The time-stamp list: per *.MSG, Squish and JAM area the newest message time
// read so far, and the time-stamp file a script keeps it in between runs.
#pragma once

#include <string>
#include <vector>

#include "base/datetime.h"

namespace qordep {

struct TsEntry {
    std::string tag;  // upper case, at most 19
    LocalTime stamp = 0;
};

// The file: 24-byte records, no header, in list order.
inline constexpr std::size_t kTsTagSize = 20;
inline constexpr std::size_t kTsRecordSize = 24;

std::vector<TsEntry>& ts_list();
void add_ts(const std::string& tag);
// Adds the tags from index `from` on in their order: the configuration's
// *.MSG, Squish and JAM areas (msg_area_tags) once they are defined. Tags
// already listed keep their place.
void add_ts_tags(const std::vector<std::string>& tags, std::size_t from = 0);
void set_ts(const std::string& tag, LocalTime stamp);
LocalTime get_ts(const std::string& tag);
// Opens (creating, mode 0600) and loads the file; it stays "open" until
// save_tslist.
void read_tsfile(const std::string& path);
// Rewrites the open file from the list and closes it.
void save_tslist();
bool tsfile_is_open();
int tsfile_fd();
// Empties the list (the clean-up); an open file stays open.
void free_tslist();

}  // namespace qordep
