/*
 * Remembers ended session ids until they expire, in two indexes guarded by one mutex: ended_
 * answers lookups, byExpiry_ finds what to drop. Expired ids leave only when TryAdd runs, so
 * Contains and Count may still see them. The async methods wrap the plain ones and never wait for
 * I/O.
 */
#include "web/EndedSessions.h"

namespace quorvel {

// The caller must hold mutex_.
void EndedSessions::DropExpired(UtcTime now) {
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
        auto oldest = byExpiry_.begin();
        auto entry = ended_.find(oldest->second);
        // An id extended from 10 to 20 has two entries in byExpiry_; the one for 10 must not erase
        // it.
        if (entry != ended_.end() && entry->second == oldest->first) ended_.erase(entry);
        byExpiry_.erase(oldest);
    }
}

bool EndedSessions::TryAdd(const std::string& sessionId, UtcTime keepUntil, UtcTime now) {
    std::lock_guard lock(mutex_);
    DropExpired(now);
    auto existing = ended_.find(sessionId);
    if (existing != ended_.end()) {
        if (existing->second >= keepUntil) return true;
        existing->second = keepUntil;
    } else {
        // Extending a known id works even when full.
        if (ended_.size() >= capacity_) return false;
        ended_.emplace(sessionId, keepUntil);
    }
    byExpiry_.emplace(keepUntil, sessionId);
    return true;
}

bool EndedSessions::Contains(std::string_view sessionId) const {
    std::lock_guard lock(mutex_);
    return ended_.find(std::string(sessionId)) != ended_.end();
}

std::size_t EndedSessions::Count() const {
    std::lock_guard lock(mutex_);
    return ended_.size();
}

boost::asio::awaitable<bool> EndedSessions::TryEndAsync(const std::string& sessionId, UtcTime keepUntil,
                                                      UtcTime now) {
    co_return TryAdd(sessionId, keepUntil, now);
}

boost::asio::awaitable<bool> EndedSessions::IsEndedAsync(const std::string& sessionId) const {
    co_return Contains(sessionId);
}

}  // namespace quorvel
