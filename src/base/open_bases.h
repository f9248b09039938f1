// The target bases of a run kept open between adds, so that a toss does not
// open and close a base for every message. The least recently used base is
// closed when the cache is full; the owner closes them all at every Scan, at
// the clean-up (also of ReReadConfig) and a base on any trouble with it.
// Nothing is held between adds but the descriptors: every add still takes
// the base's lock and reads its state again under it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unordered_map>
#include <utility>

namespace qordep {

template <typename Handle>
class OpenBases {
public:
    // `fds_per_base`: descriptors one open base holds.
    explicit OpenBases(int fds_per_base) : limit_(limit_for(fds_per_base)) {}

    // The open base of `key` (a base path), now the most recently used.
    Handle* find(const std::string& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second.pos);
        return it->second.handle.get();
    }

    Handle& insert(const std::string& key, std::unique_ptr<Handle> handle) {
        erase(key);
        while (map_.size() >= limit_ && !order_.empty()) erase(order_.back());
        order_.push_front(key);
        Entry& e = map_[key];
        e.handle = std::move(handle);
        e.pos = order_.begin();
        return *e.handle;
    }

    void erase(const std::string& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return;
        order_.erase(it->second.pos);
        map_.erase(it);
    }

    void clear() {
        map_.clear();
        order_.clear();
    }

    // Adds through the open base of `key`, opened by `open()` (a
    // std::unique_ptr<Handle>, null when it cannot be) when there is none.
    // `add(handle)` returns the number added (0: failed) and whether the
    // base was replaced under its names since it was opened. A base that
    // failed is closed, so that the next add opens it anew; a replaced one is
    // opened again at once, once. Nothing when the base could not be opened.
    template <typename Open, typename Add>
    std::optional<std::uint32_t> add_reopening(const std::string& key, Open open, Add add) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Handle* h = find(key);
            if (!h) {
                std::unique_ptr<Handle> fresh = open();
                if (!fresh) return std::nullopt;
                h = &insert(key, std::move(fresh));
            }
            const auto [number, replaced] = add(*h);
            if (number != 0) return number;
            erase(key);
            if (!replaced) break;
        }
        return 0;
    }

private:
    struct Entry {
        std::unique_ptr<Handle> handle;
        std::list<std::string>::iterator pos;
    };

    // Up to 512 bases, within a quarter of the descriptors the process may
    // open: scripts and the other files of a run keep their room.
    static std::size_t limit_for(int fds_per_base) {
        rlimit rl{};
        std::size_t fds = 1024;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            fds = static_cast<std::size_t>(rl.rlim_cur);
        else if (rl.rlim_cur == RLIM_INFINITY)
            fds = 1 << 16;
        return std::clamp<std::size_t>(fds / 4 / static_cast<std::size_t>(fds_per_base), 4, 512);
    }

    std::size_t limit_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> order_;
};

}  // namespace qordep
