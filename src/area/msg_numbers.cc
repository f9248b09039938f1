// The numbering of message files, shared by the *.MSG and the text kind.
#include "area/msg_numbers.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

using HighwaterRecord = MsgNumbers::Record;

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

int MsgNumbers::next_free(const std::string& tag, const std::string& dir, const std::string& ext,
                          bool check_exact) {
    const auto found = by_tag_.find(upper(tag));
    if (found != by_tag_.end()) {
        HighwaterRecord& r = found->second;
        int n = r.next;
        if (r.next < INT_MAX) ++r.next;
        const std::string name = dir + std::to_string(n) + "." + ext;
        write_log(4, "get_highwater, got %d from cache, check `%s'\n", n, name.c_str());
        // A file of that number in another case counts too: 6.MSG is
        // message 6 for a case-blind peer.
        if (number_taken(dir, n, ext, check_exact, r)) {
            n = reread_highest(r, dir, ext, leftover_);
            r.next = n < INT_MAX ? n + 1 : n;
        }
        return n;
    }
    HighwaterRecord r;
    int n = max_msg_listing(dir, ext, r.other_exts, leftover_);
    write_log(4, "get_highwater: fetch max msg no directly (%d)\n", n);
    r.next = n < INT_MAX ? n + 1 : n;
    by_tag_.emplace(upper(tag), std::move(r));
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
