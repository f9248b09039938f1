// The numbering of message files in a directory ("<n>.<ext>"), shared by
// the *.MSG kind and text areas that write one file per message: the
// highest number on disk and the next free one, remembered per area tag for
// the run by the kind that writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/dir_notices.h"

namespace qordep {

struct DirEntry;

// The leading digits of a name as a number, saturated at INT_MAX; `digits`
// tells how many there were.
long long leading_number(const std::string& name, std::size_t& digits);

int highest_msg_number(const std::string& dir, const std::string& ext);

// The next numbers given out, per area tag (case-blind): a run that adds
// many messages to one area lists its directory once, not once per message.
class MsgNumbers {
public:
    // Tells whether a file of the directory's listing is a leftover of a
    // crash, removed now: its number is free again.
    using RemovesLeftover = std::function<bool(const std::string& dir, const DirEntry& e)>;
    explicit MsgNumbers(RemovesLeftover leftover = nullptr) : leftover_(std::move(leftover)) {}

    // The next free number for area `tag` in `dir`; a file of that number in
    // another spelling of the extension counts as taken. `check_exact` tests
    // the exact name too; a caller whose create of the name fails when it is
    // taken leaves it out.
    int next_free(const std::string& tag, const std::string& dir, const std::string& ext,
                  bool check_exact);
    int next(const std::string& tag, const std::string& dir, const std::string& ext) {
        return next_free(tag, dir, ext, true);
    }
    // Another program took the number last given for the area: the directory
    // is read again for the next one.
    void taken(const std::string& tag, const std::string& dir, const std::string& ext);
    void clear();

    struct Record {
        int next = 0;
        // Spellings of the extension other than the one this system writes
        // that name a file of the same number for a case-blind peer: the
        // upper-case one and those found in the directory. A new number is
        // tested against them by name, so that the directory is listed only
        // when one is taken.
        std::vector<std::string> other_exts;
        // The directory's watch (-1: none) and its identity when watched;
        // the extension the numbers are for; the highest number of a file
        // another program made since the listing (-1: none).
        int wd = -1;
        unsigned long long dev = 0, ino = 0;
        std::string ext;
        long long foreign = -1;
        // The path was found to lead to the watched directory with every
        // directory on the way watched too: it leads there for as long as
        // none of them moved, without a look on disk per number.
        bool way_watched = false;
    };

private:
    // A tag not seen before: its directory watched, then listed.
    Record& list_anew(const std::string& key, const std::string& dir, const std::string& ext);
    bool may_be_taken(Record& r, const std::string& dir, int n);
    void notice(int wd, std::uint32_t mask, std::string_view name);
    void drop_watch(Record& r);
    // Watches every directory above `dir` for its own move or removal;
    // true when each is watched and the path leads through them alone.
    bool watch_way_to(const std::string& dir);

    // Keyed by the upper-cased tag: tags compare without regard to case.
    std::unordered_map<std::string, Record> by_tag_;
    RemovesLeftover leftover_;
    // The directories' change notices spare a look-up on disk per new
    // number: a file is made under a number another program took since the
    // listing only when a notice says so.
    DirNotices notices_;
    std::unordered_multimap<int, Record*> by_wd_;
    // The directories above the areas', by path, with their watches; and
    // whether one of them moved or went (every path is looked up again
    // from then on).
    std::unordered_map<std::string, int> above_;
    std::unordered_set<int> above_wds_;
    bool above_moved_ = false;
};

}  // namespace qordep
