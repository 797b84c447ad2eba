#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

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
    // Connections closed at accept and logins answered without asking any
    // shard, by why; the labels are the metrics' `reason` values.
    enum Refusal : std::size_t {
        SessionsPerAddressRefusal,  // the client holds its sessions per address
        SessionLimitRefusal,        // every client session is taken
        RateRefusal,                // the client's logins per minute are used up
        FailuresRefusal,            // the client's failures for the account name are used up
        NamePaceRefusal,            // the name's failures from every client are used up: paced
        RefusalCount
    };
    static constexpr std::array<std::string_view, RefusalCount> RefusalLabels{
        "sessions_per_address", "session_limit", "rate", "failures", "name_pace"};
    std::array<StripedCounter, RefusalCount> Refused;
    // From the login request to the appliance's answer (the merged list or the denial).
    LatencyHistogram Durations;
    // On the heap: a quarter of a megabyte.
    std::unique_ptr<PerMinuteCounts> PerMinute = std::make_unique<PerMinuteCounts>();

    void CountStarted() { Count(Started, StartedSeries); }
    void CountCompleted() { Count(Completed, CompletedSeries); }
    void CountAllRefused() { Count(AllRefused, AllRefusedSeries); }
    void CountRefused(Refusal why) { Refused[why].Add(); }

private:
    void Count(StripedCounter& total, Series series) {
        total.Add();
        PerMinute->Add(series, PerMinuteCounts::CurrentMinute());
    }
};

}  // namespace quorvel
