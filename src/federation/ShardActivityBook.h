#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/MinuteCounts.h"
#include "federation/ShardActivity.h"

namespace quorvel {

// Every shard id's activity, by id ignoring letter case as the live registry
// compares them. Refused frames of ids the key store does not hold only
// count together; the number of ids is capped all the same, and events of
// ids beyond it only count in the totals.
class ShardActivityBook {
public:
    static constexpr std::size_t DefaultCapacity = 1024;

    explicit ShardActivityBook(std::size_t capacity = DefaultCapacity) : capacity_(capacity) {}

    // The id's activity, made on first use; none once the book is full.
    std::shared_ptr<ShardActivity> For(std::string_view shardId);
    std::shared_ptr<ShardActivity> Find(std::string_view shardId) const;
    std::vector<std::shared_ptr<ShardActivity>> All() const;

    // The per-minute series of every id's heartbeats together, in this order.
    enum Series : std::size_t { HeartbeatsAcceptedSeries, HeartbeatsRefusedSeries, SeriesCount };
    using PerMinuteCounts = MinuteCounts<SeriesCount, 4>;

    void CountHeartbeat(bool accepted) {
        (accepted ? heartbeatsAccepted_ : heartbeatsRefused_).fetch_add(1, std::memory_order_relaxed);
        perMinute_->Add(accepted ? HeartbeatsAcceptedSeries : HeartbeatsRefusedSeries, PerMinuteCounts::CurrentMinute());
    }
    std::array<std::vector<uint64_t>, SeriesCount> PerMinute(int64_t lastMinute) const {
        return perMinute_->Read(lastMinute);
    }
    void CountUnknownIdRefused() { unknownIdsRefused_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t UnknownIdsRefused() const { return unknownIdsRefused_.load(std::memory_order_relaxed); }
    uint64_t HeartbeatsAccepted() const { return heartbeatsAccepted_.load(std::memory_order_relaxed); }
    uint64_t HeartbeatsRefused() const { return heartbeatsRefused_.load(std::memory_order_relaxed); }

private:
    static std::string Key(std::string_view shardId);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ShardActivity>, std::less<>> byId_;
    std::atomic<uint64_t> heartbeatsAccepted_{0};
    std::atomic<uint64_t> heartbeatsRefused_{0};
    std::atomic<uint64_t> unknownIdsRefused_{0};
    std::unique_ptr<PerMinuteCounts> perMinute_ = std::make_unique<PerMinuteCounts>();
};

}  // namespace quorvel
