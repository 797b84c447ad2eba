/*
 * Counts each duration in a single bucket and adds it to a running sum; Read builds the cumulative
 * counts.
 */
#include "core/LatencyHistogram.h"

#include <algorithm>

namespace quorvel {

void LatencyHistogram::Observe(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    // Bounds are inclusive: exactly 0.5 s lands in index 6, while 12 s passes every bound and
    // lands in index 11.
    const auto bucket = std::lower_bound(Bounds.begin(), Bounds.end(), seconds) - Bounds.begin();
    buckets_[static_cast<std::size_t>(bucket)].Add();
    sumMicroseconds_.Add(static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count())));
}

LatencyHistogram::Snapshot LatencyHistogram::Read() const {
    Snapshot snapshot;
    snapshot.Cumulative.reserve(buckets_.size());
    for (const auto& bucket : buckets_) {
        // Summing the same loads keeps the last cumulative entry equal to Count.
        snapshot.Count += bucket.Total();
        snapshot.Cumulative.push_back(snapshot.Count);
    }
    snapshot.SumSeconds = static_cast<double>(sumMicroseconds_.Total()) / 1e6;
    return snapshot;
}

}  // namespace quorvel
