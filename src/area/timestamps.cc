#include "area/timestamps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

std::vector<TsEntry> g_list;
int g_fd = -1;
std::string g_path;

TsEntry* find_entry(const std::string& tag) {
    for (TsEntry& e : g_list)
        if (iequals(e.tag, tag)) return &e;
    return nullptr;
}

// The log shows the stamp as the 32-bit value the file holds.
int shown(LocalTime t) { return static_cast<int>(narrow_time32(t)); }

}  // namespace

std::vector<TsEntry>& ts_list() { return g_list; }

void add_ts(const std::string& tag) {
    if (find_entry(tag)) return;
    g_list.push_back({cut(upper(tag), 19), 0});
}

void add_ts_tags(const std::vector<std::string>& tags, std::size_t from) {
    for (std::size_t i = from; i < tags.size(); ++i) add_ts(tags[i]);
}

void set_ts(const std::string& tag, LocalTime stamp) {
    TsEntry* e = find_entry(tag);
    if (!e) {
        write_log(4, "set_ts: area `%s' not found in tslist\n", tag.c_str());
        return;
    }
    e->stamp = stamp;
}

LocalTime get_ts(const std::string& tag) {
    TsEntry* e = find_entry(tag);
    if (!e) {
        write_log(4, "get_ts: no entry found for area %s\n", tag.c_str());
        return 0;
    }
    write_log(4, "get_ts: %s -> %d\n", tag.c_str(), shown(e->stamp));
    return e->stamp;
}

void read_tsfile(const std::string& path) {
    if (g_fd >= 0) {
        ::close(g_fd);
        g_fd = -1;
    }
    std::string name = creation_name(path);
    g_fd = open_fd(name, O_RDWR | O_CREAT, 0600);
    if (g_fd < 0) {
        // Every area would silently start from 0 on every run.
        write_log(0, "read_tsfile: cannot open `%s': %s\n", name.c_str(), std::strerror(errno));
        return;
    }
    g_path = name;
    unsigned char rec[kTsRecordSize];
    // A record cut short at the end ends the list, as a read error does.
    while (read_all(g_fd, rec, sizeof rec)) {
        // A foreign or damaged record may hold no NUL in its tag field.
        std::string tag(reinterpret_cast<const char*>(rec),
                        strnlen(reinterpret_cast<const char*>(rec), kTsTagSize));
        // Stored unsigned: the field keeps working past 2038.
        LocalTime stamp = get_le32(rec + kTsTagSize);
        write_log(4, "read_tsfile: set_tlist: area `%s' -> %d\n", tag.c_str(), shown(stamp));
        set_ts(tag, stamp);
    }
}

void save_tslist() {
    if (g_fd < 0) return;
    std::string data;
    data.reserve(g_list.size() * kTsRecordSize);
    for (const TsEntry& e : g_list) {
        unsigned char rec[kTsRecordSize] = {};
        std::memcpy(rec, e.tag.data(), std::min(e.tag.size(), kTsTagSize - 1));
        put_le32(rec + kTsTagSize, narrow_time32(e.stamp));
        data.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    // A new file renamed over the old one: a failed write never leaves an
    // empty file behind, which would make every area start from 0 again.
    if (!write_file_atomic(g_path, data, 0600))
        write_log(0, "save_tslist: error writing `%s'\n", g_path.c_str());
    ::close(g_fd);
    g_fd = -1;
}

bool tsfile_is_open() { return g_fd >= 0; }
int tsfile_fd() { return g_fd; }

void free_tslist() { g_list.clear(); }

}  // namespace qordep
