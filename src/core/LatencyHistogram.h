#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/StripedCounter.h"

namespace quorvel {

// Durations counted in fixed buckets, for a scraper to compute quantiles.
class LatencyHistogram {
public:
    // Upper bounds of the buckets in seconds; one more bucket takes everything above.
    static constexpr std::array<double, 11> Bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    struct Snapshot {
        std::vector<uint64_t> Cumulative;  // per bound, then +Inf (= Count)
        uint64_t Count = 0;
        double SumSeconds = 0;
    };

    void Observe(std::chrono::nanoseconds duration);
    Snapshot Read() const;

private:
    std::array<StripedCounter, Bounds.size() + 1> buckets_;
    StripedCounter sumMicroseconds_;
};

}  // namespace quorvel
