/*
 * Remembers the nonces each shard has used and refuses a repeat until the nonce expires. Remember
 * drops the shard's expired entries, looks for the nonce, and then stores it if there is room. One
 * mutex guards the whole map, including the sweep that Remember runs now and then.
 */
#include "federation/ReplayCache.h"

#include <algorithm>

namespace quorvel {

namespace {

std::string Folded(std::string_view nonce) {
    std::string folded(nonce);
    for (char& c : folded) {
        // Hex digits in either case are one nonce: "AB12" and "ab12" both become "ab12".
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

}  // namespace

ReplayCache::Outcome ReplayCache::Remember(const std::string& shardId, std::string_view nonce, int64_t frameSeconds,
                                           int64_t nowSeconds) {
    const std::string folded = Folded(nonce);
    std::lock_guard lock(mutex_);
    std::vector<Entry>& entries = seen_[shardId];
    // The expiry second still counts: an entry expiring after 100 stays at 100 and goes at 101.
    std::erase_if(entries, [&](const Entry& e) { return e.ExpiresAfter < nowSeconds; });
    for (const Entry& entry : entries) {
        if (entry.Nonce == folded) return Outcome::Replayed;
    }
    // A full list refuses the new nonce instead of evicting a live one, which could then be
    // replayed.
    if (entries.size() >= MaxNoncesPerShard) return Outcome::Full;
    entries.push_back({folded, frameSeconds + WindowSeconds});
    // Shards that stopped sending keep nothing forever.
    if (++insertsSinceSweep_ >= 4096) SweepLocked(nowSeconds);
    return Outcome::Remembered;
}

void ReplayCache::SweepLocked(int64_t nowSeconds) {
    insertsSinceSweep_ = 0;
    for (auto it = seen_.begin(); it != seen_.end();) {
        std::erase_if(it->second, [&](const Entry& e) { return e.ExpiresAfter < nowSeconds; });
        // erase returns the following element, so the loop header has no increment.
        it = it->second.empty() ? seen_.erase(it) : std::next(it);
    }
}

std::size_t ReplayCache::Size() const {
    std::lock_guard lock(mutex_);
    std::size_t size = 0;
    for (const auto& [id, entries] : seen_) size += entries.size();
    return size;
}

}  // namespace quorvel
