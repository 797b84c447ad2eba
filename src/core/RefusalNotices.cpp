/*
 * Keeps the current minute's client and kind pairs in a set under a mutex; a pair earns a line
 * only when its insertion is new.
 */
#include "core/RefusalNotices.h"

namespace quorvel {

bool RefusalNotices::ShouldWrite(const ClientKey& client, uint8_t kind, std::chrono::steady_clock::time_point now) {
    const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    if (minute != minute_) {
        minute_ = minute;
        noticed_.clear();
    }
    // Once full, the set refuses every pair until the minute changes.
    if (noticed_.size() >= capacity_) return false;
    return noticed_.insert({client, kind}).second;
}

}  // namespace quorvel
