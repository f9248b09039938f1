// The numbering of message files, shared by the *.MSG and the text kind.
#include "area/msg_numbers.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "base/file_id.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

using HighwaterRecord = MsgNumbers::Record;

// Each watch counts against a per-user limit of the kernel.
constexpr std::size_t kMaxWatches = 1024;
constexpr std::uint32_t kNumberMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A directory above an area's only tells when it moves or goes: no other
// change to it can make a path through it lead elsewhere. Added to what an
// area's own watch of it asks for, when it is one.
constexpr std::uint32_t kWayMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

// The highest leading number among the files "*.<ext>" plus one, and the
// spellings of the extension found other than `ext`. Files that `leftover`
// removes do not count.
int max_msg_listing(const std::string& dir, const std::string& ext,
                    std::vector<std::string>& other_exts,
                    const MsgNumbers::RemovesLeftover& leftover = nullptr) {
    const std::string pattern = dir + "*." + ext;
    write_log(4, "get_max_msg: search for pattern `%s'\n", pattern.c_str());
    long long highest = 0;
    other_exts.clear();
    for (std::string spelled : {upper(ext), lower(ext)})
        if (spelled != ext &&
            std::find(other_exts.begin(), other_exts.end(), spelled) == other_exts.end())
            other_exts.push_back(std::move(spelled));
    for (const DirEntry& e : find_files(pattern)) {
        if (leftover && leftover(dir, e)) continue;
        std::size_t digits = 0;
        highest = std::max(highest, leading_number(e.name, digits));
        const std::size_t dot = e.name.size() - ext.size();
        if (e.name.size() > ext.size() && e.name[dot - 1] == '.') {
            std::string spelled = e.name.substr(dot);
            if (spelled != ext &&
                std::find(other_exts.begin(), other_exts.end(), spelled) == other_exts.end())
                other_exts.push_back(std::move(spelled));
        }
    }
    // A stray huge number cannot push the next number past the range.
    return static_cast<int>(std::min<long long>(highest + 1, INT_MAX));
}

// Whether a file of number `n` exists under any spelling known for the
// area. The exact name is left out when the caller's create of the name
// fails when it is taken.
bool number_taken(const std::string& dir, int n, const std::string& ext, bool check_exact,
                  const HighwaterRecord& r) {
    const std::string stem = dir + std::to_string(n) + ".";
    if (check_exact && path_exists(stem + ext)) return true;
    for (const std::string& e : r.other_exts)
        if (path_exists(stem + e)) return true;
    return false;
}

// The number was taken by another program: the directory is read again.
int reread_highest(HighwaterRecord& r, const std::string& dir, const std::string& ext,
                   const MsgNumbers::RemovesLeftover& leftover) {
    write_log(4, "get_highwater, file got from cache exists, re-read\n");
    return max_msg_listing(dir, ext, r.other_exts, leftover);
}

}  // namespace

// The leading digits of a name as a number, saturated at INT_MAX; `digits`
// tells how many there were.
long long leading_number(const std::string& name, std::size_t& digits) {
    long long v = 0;
    digits = 0;
    while (digits < name.size() && is_digit(name[digits])) {
        if (v < INT_MAX) v = v * 10 + (name[digits] - '0');
        ++digits;
    }
    return std::min<long long>(v, INT_MAX);
}

void MsgNumbers::clear() {
    by_tag_.clear();
    by_wd_.clear();
    above_.clear();
    above_wds_.clear();
    above_moved_ = false;
    notices_.reset();
}

// A path of plain names from the root leads elsewhere only when one of the
// directories on it moves or goes: a name in a directory that holds
// something cannot be given to another directory without taking the one it
// names away first (rename() will not replace a directory that is not
// empty), and the watched one that is taken away says so. Each directory is
// watched through the descriptor it was opened by, then its path is found
// to lead to it, shortest first: from then on, a look at the notices tells
// whether the path still leads where it did. A file system mounted over one
// of them raises no notice; mail directories are not mounted over while
// mail is written into them.
bool MsgNumbers::watch_way_to(const std::string& dir) {
    if (above_moved_ || dir.size() < 2 || dir.front() != '/') return false;
    std::size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    // Plain names only: "." and ".." and empty names make another spelling
    // of a path, which the paths kept here would not match.
    for (std::size_t at = 1; at < end;) {
        const std::size_t slash = std::min(dir.find('/', at), end);
        const std::string_view part(dir.data() + at, slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = slash + 1;
    }
    // The root cannot move; each directory below it, down to the area's
    // parent.
    for (std::size_t slash = dir.find('/', 1); slash < end; slash = dir.find('/', slash + 1)) {
        const std::string above = dir.substr(0, slash);
        if (above_.count(above)) continue;
        if (by_wd_.size() + above_.size() >= kMaxWatches) return false;
        UniqueFd d = open_fd(above, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        const int wd = d ? notices_.watch(d.get(), kWayMask) : -1;
        // Kept only once found on the path: a watch of a directory that
        // is not is no harm, its notices go unread.
        if (wd < 0 || !names_file(above.c_str(), d.get(), false)) return false;
        above_.emplace(above, wd);
        above_wds_.insert(wd);
    }
    return true;
}

MsgNumbers::Record& MsgNumbers::list_anew(const std::string& key, const std::string& dir,
                                          const std::string& ext) {
    Record r;
    r.ext = ext;
    // The watch comes first: whatever is made after the listing, a notice
    // tells.
    if (by_wd_.size() < kMaxWatches) {
        struct stat st;
        UniqueFd d = open_fd(dir, O_RDONLY | O_DIRECTORY);
        if (d && ::fstat(d.get(), &st) == 0) {
            r.wd = notices_.watch(d.get(), kNumberMask);
            r.dev = st.st_dev;
            r.ino = st.st_ino;
            // The area's own name last: no link either.
            r.way_watched = r.wd >= 0 && watch_way_to(dir) &&
                            names_file(dir.substr(0, dir.find_last_not_of('/') + 1).c_str(), d.get(),
                                       false);
        }
    }
    const int n = max_msg_listing(dir, ext, r.other_exts, leftover_);
    write_log(4, "get_highwater: fetch max msg no directly (%d)\n", n);
    r.next = n;
    Record& kept = by_tag_.emplace(key, std::move(r)).first->second;
    if (kept.wd >= 0) by_wd_.emplace(kept.wd, &kept);
    return kept;
}

void MsgNumbers::drop_watch(Record& r) {
    if (r.wd < 0) return;
    bool shared = false;
    for (auto [it, end] = by_wd_.equal_range(r.wd); it != end;) {
        if (it->second == &r) {
            it = by_wd_.erase(it);
        } else {
            shared = true;
            ++it;
        }
    }
    // A directory above another area's keeps its watch for that.
    if (!shared && !above_wds_.count(r.wd)) notices_.unwatch(r.wd);
    r.wd = -1;
}

void MsgNumbers::notice(int wd, std::uint32_t mask, std::string_view name) {
    if (wd < 0) {
        // Notices were lost: every area looks on disk from now on.
        for (auto& [key, r] : by_tag_) r.wd = -1;
        by_wd_.clear();
        above_moved_ = true;
        return;
    }
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) && above_wds_.count(wd)) {
        // Every path is looked up again from now on: which of them led
        // through it is not worth keeping for a move that rare.
        above_moved_ = true;
    }
    const auto [from, to] = by_wd_.equal_range(wd);
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The directory left its path: what its path leads to now is not
        // watched.
        for (auto it = from; it != to; ++it) it->second->wd = -1;
        by_wd_.erase(from, to);
        return;
    }
    std::size_t digits = 0;
    const long long m = leading_number(std::string(name), digits);
    if (digits == 0) return;
    for (auto it = from; it != to; ++it) {
        Record& r = *it->second;
        const std::size_t ext_at = name.size() - std::min(name.size(), r.ext.size());
        if (ext_at <= digits || name[ext_at - 1] != '.' || !iequals(name.substr(ext_at), r.ext))
            continue;
        // Files below the next number are ours or do not matter.
        if (m < r.next) continue;
        r.foreign = std::max(r.foreign, m);
        // A spelling first seen now is looked for from now on, as one the
        // listing found would be.
        const std::string spelled(name.substr(ext_at));
        if (spelled != r.ext &&
            std::find(r.other_exts.begin(), r.other_exts.end(), spelled) == r.other_exts.end())
            r.other_exts.push_back(spelled);
    }
}

// Whether number `n`, the next of `r`, must be looked up on disk: unless a
// watch of the very directory at `dir` tells that no other program made a
// file of that number or above since the listing.
bool MsgNumbers::may_be_taken(Record& r, const std::string& dir, int n) {
    notices_.drain([this](int wd, std::uint32_t mask, std::string_view name) {
        notice(wd, mask, name);
    });
    if (r.wd < 0) return true;
    if (r.way_watched && !above_moved_) return n <= r.foreign;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_dev != r.dev || st.st_ino != r.ino) {
        drop_watch(r);
        return true;
    }
    return n <= r.foreign;
}

int MsgNumbers::next_free(const std::string& tag, const std::string& dir, const std::string& ext,
                          bool check_exact) {
    const std::string key = upper(tag);
    const auto found = by_tag_.find(key);
    if (found != by_tag_.end()) {
        HighwaterRecord& r = found->second;
        int n = r.next;
        const bool look = may_be_taken(r, dir, n);
        if (r.next < INT_MAX) ++r.next;
        if (log_wanted(4)) {
            const std::string name = dir + std::to_string(n) + "." + ext;
            write_log(4, "get_highwater, got %d from cache, check `%s'\n", n, name.c_str());
        }
        // A file of that number in another case counts too: 6.MSG is
        // message 6 for a case-blind peer.
        if (look && number_taken(dir, n, ext, check_exact, r)) {
            n = reread_highest(r, dir, ext, leftover_);
            r.next = n < INT_MAX ? n + 1 : n;
        }
        return n;
    }
    HighwaterRecord& r = list_anew(key, dir, ext);
    const int n = r.next;
    r.next = n < INT_MAX ? n + 1 : n;
    return n;
}

int highest_msg_number(const std::string& dir, const std::string& ext) {
    std::vector<std::string> other_exts;
    return max_msg_listing(dir, ext, other_exts);
}

void MsgNumbers::taken(const std::string& tag, const std::string& dir, const std::string& ext) {
    const auto found = by_tag_.find(upper(tag));
    if (found == by_tag_.end()) return;
    HighwaterRecord& r = found->second;
    r.next = reread_highest(r, dir, ext, leftover_);
}

}  // namespace qordep
