#include "base/dir_names.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "base/dir_notices.h"
#include "base/fs.h"
#include "base/text.h"

namespace qordep {

namespace {

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

struct DirIdHash {
    std::size_t operator()(const DirId& d) const {
        return std::hash<std::uint64_t>()(std::uint64_t(d.ino) * 0x9E3779B97F4A7C15ull ^
                                          std::uint64_t(d.dev));
    }
};

struct CaseBlindHash {
    std::size_t operator()(const std::string& s) const {
        std::uint64_t h = 1469598103934665603ull;
        for (char c : s) {
            h ^= static_cast<unsigned char>(ascii_upper(c));
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

struct CaseBlindEqual {
    bool operator()(const std::string& a, const std::string& b) const { return iequals(a, b); }
};

// Case variants are equal here, so one equal_range gives all of a name's.
using Names = std::unordered_multiset<std::string, CaseBlindHash, CaseBlindEqual>;

// Bounds on what is kept: few directories are looked up again and again
// (the base directories), and each watch counts against a per-user limit.
constexpr std::size_t kMaxKeptDirs = 64;
constexpr std::size_t kMaxKeptNames = 32768;
constexpr std::size_t kMaxSeenDirs = 4096;

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;

// One listing per kept directory, the watch that keeps it true, and when it
// was last used (the least used goes first when the bounds are reached).
struct Kept {
    int wd = -1;
    bool whole = false;  // false: a change may have been missed, list again
    Names names;
    std::uint64_t used = 0;
};

class DirNames {
public:
    std::vector<std::string> variants(const std::string& dir, const std::string& name);
    unsigned long listings() {
        std::lock_guard<std::mutex> lock(mu_);
        return listings_;
    }

private:
    using KeptMap = std::unordered_map<DirId, Kept, DirIdHash>;

    void apply(int wd, std::uint32_t mask, std::string_view name);
    bool watch(int dir_fd, const DirId& id);
    void forget(KeptMap::iterator it, bool unwatch);
    void keep(KeptMap::iterator it, Names names);
    std::vector<std::string> list(const std::string& dir, const std::string& name);

    std::mutex mu_;
    DirNotices notices_;
    KeptMap kept_;
    std::unordered_map<int, DirId> by_wd_;
    std::unordered_set<DirId, DirIdHash> seen_;  // listed once, not kept
    std::size_t names_ = 0;
    std::uint64_t clock_ = 0;
    unsigned long listings_ = 0;
};

void DirNames::forget(KeptMap::iterator it, bool unwatch) {
    names_ -= it->second.names.size();
    if (unwatch) notices_.unwatch(it->second.wd);
    by_wd_.erase(it->second.wd);
    kept_.erase(it);
}

void DirNames::apply(int wd, std::uint32_t mask, std::string_view name) {
    if (wd < 0 && (mask & IN_IGNORED)) {
        // The queue is gone, and every watch with it.
        kept_.clear();
        by_wd_.clear();
        names_ = 0;
        return;
    }
    if (mask & IN_Q_OVERFLOW) {
        // Notices were dropped: nothing kept can be trusted until listed again.
        for (auto& entry : kept_) entry.second.whole = false;
        return;
    }
    const auto w = by_wd_.find(wd);
    if (w == by_wd_.end()) return;  // a watch already given up
    const auto it = kept_.find(w->second);
    if (it == kept_.end()) return;
    if (mask & (IN_DELETE_SELF | IN_IGNORED)) {
        forget(it, false);  // the kernel drops the watch itself
        return;
    }
    Kept& k = it->second;
    if (!k.whole || name.empty()) return;
    const std::string entry(name);
    auto [from, to] = k.names.equal_range(entry);
    auto exact = from;
    while (exact != to && *exact != entry) ++exact;
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        // A notice may repeat what the listing already holds: it can be
        // queued between the watch and the listing.
        if (exact != to) return;
        k.names.insert(entry);
        if (++names_ > kMaxKeptNames) forget(it, true);
    } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (exact == to) return;
        k.names.erase(exact);
        --names_;
    }
}

bool DirNames::watch(int dir_fd, const DirId& id) {
    if (!seen_.count(id)) {
        // A directory looked up once (a lastread file of a *.MSG area) is
        // not worth a watch.
        if (seen_.size() >= kMaxSeenDirs) seen_.clear();
        seen_.insert(id);
        return false;
    }
    const int wd = notices_.watch(dir_fd, kWatchMask);
    if (wd < 0) return false;
    if (kept_.size() >= kMaxKeptDirs) {
        auto oldest = kept_.begin();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        forget(oldest, true);
    }
    Kept& k = kept_[id];
    k.wd = wd;
    k.used = ++clock_;
    by_wd_[wd] = id;
    return true;
}

void DirNames::keep(KeptMap::iterator it, Names names) {
    if (names.size() > kMaxKeptNames) {
        forget(it, true);
        return;
    }
    names_ -= it->second.names.size();
    while (names_ + names.size() > kMaxKeptNames) {
        auto oldest = kept_.end();
        for (auto o = kept_.begin(); o != kept_.end(); ++o)
            if (o != it && (oldest == kept_.end() || o->second.used < oldest->second.used))
                oldest = o;
        forget(oldest, true);
    }
    names_ += names.size();
    it->second.names = std::move(names);
    it->second.whole = true;
}

std::vector<std::string> DirNames::list(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return out;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return out;
    const DirId id{st.st_dev, st.st_ino};
    auto it = kept_.find(id);
    if (it == kept_.end() && watch(fd.get(), id)) it = kept_.find(id);
    ++listings_;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return out;
    fd.release();  // the listing owns it now: closedir closes it
    // The watch came first: whatever changes during the listing is in the
    // notices that follow.
    Names names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (iequals(e->d_name, name)) out.emplace_back(e->d_name);
        if (it != kept_.end()) names.emplace(e->d_name);
    }
    const bool complete = errno == 0;
    ::closedir(d);
    if (it != kept_.end()) {
        if (complete)
            keep(it, std::move(names));
        else
            it->second.whole = false;
    }
    return out;
}

std::vector<std::string> DirNames::variants(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.drain([this](int wd, std::uint32_t mask, std::string_view name) {
        apply(wd, mask, name);
    });
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        const auto it = kept_.find(DirId{st.st_dev, st.st_ino});
        if (it != kept_.end() && it->second.whole) {
            it->second.used = ++clock_;
            std::vector<std::string> out;
            auto [from, to] = it->second.names.equal_range(name);
            bool there = true;
            const std::string prefix = dir == "/" ? dir : dir + "/";
            for (auto n = from; n != to && there; ++n) {
                out.push_back(*n);
                there = ::lstat((prefix + *n).c_str(), &st) == 0;
            }
            if (there) return out;
            it->second.whole = false;  // a name that is gone: never trust it
        }
    }
    return list(dir, name);
}

DirNames& dir_names() {
    static DirNames* names = new DirNames;  // never destroyed: used until exit
    return *names;
}

}  // namespace

std::vector<std::string> case_variants(const std::string& dir, const std::string& name) {
    const int saved = errno;
    std::vector<std::string> out = dir_names().variants(dir, name);
    errno = saved;
    return out;
}

unsigned long case_variant_listings() { return dir_names().listings(); }

}  // namespace qordep
