#pragma once

#include <cstddef>
#include <memory>

#include "core/LatencyHistogram.h"
#include "core/MinuteCounts.h"
#include "core/StripedCounter.h"

namespace quorvel {

// The gateway's totals since start and per minute of the last day, bumped by
// every login on every I/O thread.
struct LoginCounters {
    // The per-minute series, in this order.
    enum Series : std::size_t { StartedSeries, CompletedSeries, AllRefusedSeries, SeriesCount };
    using PerMinuteCounts = MinuteCounts<SeriesCount, 8>;

    StripedCounter Started;     // a well-formed login request arrived
    StripedCounter Completed;   // the player was handed to the shard of their choice
    StripedCounter AllRefused;  // shards were asked and none accepted
    // From the login request to the appliance's answer (the merged list or the denial).
    LatencyHistogram Durations;
    // On the heap: a quarter of a megabyte.
    std::unique_ptr<PerMinuteCounts> PerMinute = std::make_unique<PerMinuteCounts>();

    void CountStarted() { Count(Started, StartedSeries); }
    void CountCompleted() { Count(Completed, CompletedSeries); }
    void CountAllRefused() { Count(AllRefused, AllRefusedSeries); }

private:
    void Count(StripedCounter& total, Series series) {
        total.Add();
        PerMinute->Add(series, PerMinuteCounts::CurrentMinute());
    }
};

}  // namespace quorvel
