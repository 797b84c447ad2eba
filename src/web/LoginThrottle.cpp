/*
 * Counts failed and running attempts per address under one mutex. TryBegin reserves a place in the
 * budget and Finish gives it back, recording the outcome; both reach their entry through Touch,
 * which also expires old windows and makes room. An allowed attempt that is never finished keeps
 * its place and pins its entry.
 */
#include "web/LoginThrottle.h"

#include <cmath>

namespace quorvel {

// InFlight is left alone, since running attempts outlast the window; WindowStart may go stale
// because it counts only while Failures is above 0.
void LoginThrottle::ResetIfWindowPassed(Entry& entry, UtcTime now) const {
    if (entry.Failures > 0 && now.SecondsSince(entry.WindowStart) >= static_cast<double>(settings_.Window.count())) {
        entry.Failures = 0;
    }
}

// Call with `mutex_` held. `entries_` and `recency_` must name the same addresses; splice moves
// the node without invalidating the stored iterator.
LoginThrottle::Entry& LoginThrottle::Touch(const std::string& address, UtcTime now) {
    auto it = entries_.find(address);
    if (it != entries_.end()) {
        recency_.splice(recency_.begin(), recency_, it->second.Recency);
        ResetIfWindowPassed(it->second, now);
        return it->second;
    }
    // Entries with attempts in flight stay; their Finish needs them.
    while (entries_.size() >= settings_.Capacity && !recency_.empty()) {
        auto oldest = std::prev(recency_.end());
        bool dropped = false;
        for (auto candidate = oldest;; --candidate) {
            auto entry = entries_.find(*candidate);
            if (entry->second.InFlight == 0) {
                entries_.erase(entry);
                recency_.erase(candidate);
                dropped = true;
                break;
            }
            if (candidate == recency_.begin()) break;
        }
        // With every entry in flight nothing can go, so the map grows past Capacity for a while.
        if (!dropped) break;
    }
    recency_.push_front(address);
    Entry& entry = entries_[address];
    entry.Recency = recency_.begin();
    return entry;
}

LoginThrottle::Decision LoginThrottle::TryBegin(const std::string& address, UtcTime now) {
    if (!settings_.Enabled()) return {};
    std::lock_guard lock(mutex_);
    Entry& entry = Touch(address, now);
    // With MaxFailures 10, 7 failures and 3 running attempts refuse the next one. A refusal adds
    // nothing to the count, so retrying does not lengthen the wait.
    if (entry.Failures + entry.InFlight >= settings_.MaxFailures) {
        if (entry.Failures == 0) {
            // Only attempts in flight fill the budget: they end within a second or so.
            return Decision{false, std::chrono::seconds(1)};
        }
        // With a 300-second window begun 120.5 seconds ago, 179.5 remain, rounded up to 180 so the
        // client does not return early.
        double left = static_cast<double>(settings_.Window.count()) - now.SecondsSince(entry.WindowStart);
        return Decision{false, std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(left))))};
    }
    ++entry.InFlight;
    return {};
}

void LoginThrottle::Finish(const std::string& address, Result result, UtcTime now) {
    if (!settings_.Enabled()) return;
    std::lock_guard lock(mutex_);
    Entry& entry = Touch(address, now);
    if (entry.InFlight > 0) --entry.InFlight;
    if (result == Result::Succeeded) entry.Failures = 0;
    if (result != Result::Failed) return;
    // Later failures leave the start alone, so the window does not slide.
    if (entry.Failures == 0) entry.WindowStart = now;
    ++entry.Failures;
}

std::size_t LoginThrottle::TrackedAddresses() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quorvel
