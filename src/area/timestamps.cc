#include "area/timestamps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

// The log shows the stamp as the 32-bit value the file holds.
int shown(LocalTime t) { return static_cast<int>(narrow_time32(t)); }

}  // namespace

// Stored tags are upper case, so a tag is found by its upper-case form.
const TsEntry* TimeStamps::find(const std::string& tag) const {
    const auto it = at_.find(upper(tag));
    return it == at_.end() ? nullptr : &list_[it->second];
}

TsEntry* TimeStamps::find(const std::string& tag) {
    return const_cast<TsEntry*>(std::as_const(*this).find(tag));
}

void TimeStamps::add(const std::string& tag) {
    if (find(tag)) return;
    list_.push_back({cut(upper(tag), 19), 0});
    at_.emplace(list_.back().tag, list_.size() - 1);
}

void TimeStamps::add_tags(const std::vector<std::string>& tags, std::size_t from) {
    for (std::size_t i = from; i < tags.size(); ++i) add(tags[i]);
}

void TimeStamps::set(const std::string& tag, LocalTime stamp) {
    TsEntry* e = find(tag);
    if (!e) {
        write_log(4, "set_ts: area `%s' not found in tslist\n", tag.c_str());
        return;
    }
    e->stamp = stamp;
}

LocalTime TimeStamps::get(const std::string& tag) const {
    const TsEntry* e = find(tag);
    if (!e) {
        write_log(4, "get_ts: no entry found for area %s\n", tag.c_str());
        return 0;
    }
    write_log(4, "get_ts: %s -> %d\n", tag.c_str(), shown(e->stamp));
    return e->stamp;
}

void TimeStamps::read_file(const std::string& path) {
    fd_.reset();
    // The stamps are the file's own: an area it holds no record of starts
    // from 0, never from a time read under another file or none, which
    // would silently pass over the mail that file has not seen.
    for (TsEntry& e : list_) e.stamp = 0;
    std::string name = creation_name(path);
    fd_ = open_fd(name, O_RDWR | O_CREAT, 0600);
    if (!fd_) {
        // Every area would silently start from 0 on every run.
        write_log(0, "read_tsfile: cannot open `%s': %s\n", name.c_str(), std::strerror(errno));
        return;
    }
    path_ = name;
    unsigned char rec[kTsRecordSize];
    // A record cut short at the end ends the list, as a read error does.
    while (read_all(fd_.get(), rec, sizeof rec)) {
        // A foreign or damaged record may hold no NUL in its tag field.
        std::string tag(reinterpret_cast<const char*>(rec),
                        strnlen(reinterpret_cast<const char*>(rec), kTsTagSize));
        // Stored unsigned: the field keeps working past 2038.
        LocalTime stamp = get_le32(rec + kTsTagSize);
        write_log(4, "read_tsfile: set_tlist: area `%s' -> %d\n", tag.c_str(), shown(stamp));
        set(tag, stamp);
    }
}

void TimeStamps::save() {
    if (!fd_) return;
    std::string data;
    data.reserve(list_.size() * kTsRecordSize);
    for (const TsEntry& e : list_) {
        unsigned char rec[kTsRecordSize] = {};
        std::memcpy(rec, e.tag.data(), std::min(e.tag.size(), kTsTagSize - 1));
        put_le32(rec + kTsTagSize, narrow_time32(e.stamp));
        data.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    // A new file renamed over the old one: a failed write never leaves an
    // empty file behind, which would make every area start from 0 again.
    if (!write_file_atomic(path_, data, 0600))
        write_log(0, "save_tslist: error writing `%s'\n", path_.c_str());
    fd_.reset();
}

}  // namespace qordep
