/*
 * Keeps failure counts and running attempts per address in a map, with a list ordering the
 * addresses by last use. TryBegin reserves a slot in the budget and Finish gives it back with the
 * outcome, so each allowed attempt needs exactly one Finish. Both go through Touch, which finds or
 * makes the entry, under the one mutex.
 */
#include "web/LoginThrottle.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

void LoginThrottle::ResetIfWindowPassed(Entry& entry, UtcTime now) const {
    // WindowStart means something only while Failures is above zero. Attempts in flight survive
    // the reset.
    if (entry.Failures > 0 && now.SecondsSince(entry.WindowStart) >= static_cast<double>(settings_.Window.count())) {
        entry.Failures = 0;
    }
}

LoginThrottle::Entry& LoginThrottle::Touch(const std::string& address, UtcTime now) {
    auto it = entries_.find(address);
    if (it != entries_.end()) {
        // Splicing moves the list node without invalidating the iterator the entry holds.
        recency_.splice(recency_.begin(), recency_, it->second.Recency);
        ResetIfWindowPassed(it->second, now);
        return it->second;
    }
    // Entries with attempts in flight stay; their Finish needs them.
    while (entries_.size() >= settings_.Capacity && !recency_.empty()) {
        auto oldest = std::prev(recency_.end());
        bool dropped = false;
        // Walks from the oldest address towards the newest, past those with attempts in flight.
        // When none can go, the map grows beyond Capacity.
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
        if (!dropped) break;
    }
    recency_.push_front(address);
    Entry& entry = entries_[address];
    entry.Recency = recency_.begin();
    return entry;
}

std::chrono::seconds LoginThrottle::WindowLeft(const Entry& entry, UtcTime now, const SharedFailureCount* seen) const {
    double left = static_cast<double>(settings_.Window.count());
    // The shared window end wins over the local start. With a window of 300 s and a local first
    // failure 120.5 s ago, 179.5 s are left, rounded up to 180.
    if (seen && seen->WindowEnd) {
        left = seen->WindowEnd->SecondsSince(now);
    } else if (entry.Failures > 0) {
        left -= now.SecondsSince(entry.WindowStart);
    }
    return std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(left))));
}

LoginThrottle::Decision LoginThrottle::TryBegin(const std::string& address, UtcTime now,
                                                const SharedFailureCount* seen) {
    if (!settings_.Enabled()) return {};
    std::lock_guard lock(mutex_);
    Entry& entry = Touch(address, now);
    const int failures = seen ? static_cast<int>(seen->Failures) : entry.Failures;
    // With a budget of 10, 8 failures and 2 in flight are refused, while 7 and 2 go on. Check and
    // increment share one lock, so parallel attempts cannot take the same slot.
    if (failures + entry.InFlight >= settings_.MaxFailures) {
        // Only attempts in flight fill the budget: they end within a second or so.
        if (failures == 0) return Decision{false, std::chrono::seconds(1)};
        return Decision{false, WindowLeft(entry, now, seen)};
    }
    ++entry.InFlight;
    return {};
}

std::optional<std::chrono::seconds> LoginThrottle::Finish(const std::string& address, Result result, UtcTime now,
                                                          const SharedFailureCount* seen) {
    if (!settings_.Enabled()) return std::nullopt;
    std::lock_guard lock(mutex_);
    Entry& entry = Touch(address, now);
    if (entry.InFlight > 0) --entry.InFlight;
    if (result == Result::Succeeded) entry.Failures = 0;
    if (result != Result::Failed) return std::nullopt;
    // Only the first failure starts the window; later ones do not extend it.
    if (entry.Failures == 0) entry.WindowStart = now;
    ++entry.Failures;
    // The shared count was read before the attempt, so this failure is added to it.
    const int counted = seen ? static_cast<int>(seen->Failures) + 1 : entry.Failures;
    if (counted != settings_.MaxFailures) return std::nullopt;
    return WindowLeft(entry, now, seen);
}

std::size_t LoginThrottle::TrackedAddresses() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quorvel
