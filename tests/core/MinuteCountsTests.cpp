#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/MinuteCounts.h"

namespace quorvel {
namespace {

// A minute of 2026-12-19, far from minute 0 like the real clock.
constexpr int64_t Today = 29'928'000;
constexpr int64_t Day = 24 * 60;

TEST(MinuteCountsTest, EachEventCountsInItsMinuteAndSeriesOnlyWhileThatMinuteIsInTheLastDay) {
    auto counts = std::make_unique<MinuteCounts<2>>();
    counts->Add(0, Today - Day);      // a day before the window's first minute: never shown
    counts->Add(0, Today - Day + 1);  // the window's first minute
    counts->Add(0, Today);
    counts->Add(0, Today);
    counts->Add(1, Today - 5);

    auto read = counts->Read(Today);
    EXPECT_EQ(read[0].size(), Day);
    EXPECT_EQ(read[0].front(), 1u);
    EXPECT_EQ(read[0].back(), 2u);
    EXPECT_EQ(read[1][Day - 1 - 5], 1u);
    uint64_t total = 0;
    for (const auto& series : read) {
        for (uint64_t value : series) total += value;
    }
    EXPECT_EQ(total, 4u);

    // A minute later the first one has left the window, and a minute before
    // nothing of today has happened yet.
    EXPECT_EQ(counts->Read(Today + 1)[0].front(), 0u);
    EXPECT_EQ(counts->Read(Today + 1)[0][Day - 2], 2u);
    EXPECT_EQ(counts->Read(Today - 1)[0].back(), 0u);
}

TEST(MinuteCountsTest, AMinuteADayLaterStartsFromNothingInTheSameSlot) {
    auto counts = std::make_unique<MinuteCounts<1>>();
    for (int i = 0; i < 7; ++i) counts->Add(0, Today);
    counts->Add(0, Today + Day);
    EXPECT_EQ(counts->Read(Today + Day)[0].back(), 1u);
    // The older minute is gone from the slot, not only out of the window.
    EXPECT_EQ(counts->Read(Today)[0].back(), 0u);
}

TEST(MinuteCountsTest, ConcurrentAddsAcrossStripesAreAllCounted) {
    auto counts = std::make_unique<MinuteCounts<2, 4>>();
    constexpr int Threads = 8, PerThread = 20'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&counts, t] {
            // Two threads per stripe, each alternating between two minutes.
            for (int i = 0; i < PerThread; ++i) counts->Add(static_cast<std::size_t>(t % 2), Today + i % 2);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto read = counts->Read(Today + 1);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(read[s][Day - 2], uint64_t{Threads / 2 * PerThread / 2}) << "series " << s;
        EXPECT_EQ(read[s][Day - 1], uint64_t{Threads / 2 * PerThread / 2}) << "series " << s;
    }
}

}  // namespace
}  // namespace quorvel
