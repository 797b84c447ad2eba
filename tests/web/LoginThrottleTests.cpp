#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "web/LoginThrottle.h"

namespace quorvel {
namespace {

using Result = LoginThrottle::Result;

LoginThrottle::Settings Budget(int failures, int windowSeconds, size_t capacity = 10'000) {
    LoginThrottle::Settings settings;
    settings.MaxFailures = failures;
    settings.Window = std::chrono::seconds(windowSeconds);
    settings.Capacity = capacity;
    return settings;
}

void Fail(LoginThrottle& throttle, const std::string& address, UtcTime now) {
    ASSERT_TRUE(throttle.TryBegin(address, now).Allowed);
    throttle.Finish(address, Result::Failed, now);
}

TEST(LoginThrottleTest, TheBudgetRunsOutAndComesBackWhenItsWindowHasPassed) {
    LoginThrottle throttle(Budget(3, 300));
    const UtcTime start = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    Fail(throttle, "a", start);
    Fail(throttle, "a", start.AddSeconds(100));
    Fail(throttle, "a", start.AddSeconds(200));
    auto refused = throttle.TryBegin("a", start.AddSeconds(250));
    EXPECT_FALSE(refused.Allowed);
    EXPECT_EQ(refused.RetryAfter, std::chrono::seconds(50));
    EXPECT_TRUE(throttle.TryBegin("b", start.AddSeconds(250)).Allowed) << "other addresses have their own budget";
    EXPECT_FALSE(throttle.TryBegin("a", start.AddSeconds(299.5)).Allowed);
    EXPECT_EQ(throttle.TryBegin("a", start.AddSeconds(299.5)).RetryAfter, std::chrono::seconds(1));
    EXPECT_TRUE(throttle.TryBegin("a", start.AddSeconds(300)).Allowed);
}

TEST(LoginThrottleTest, ASuccessClearsAndAnInconclusiveAttemptChangesNothing) {
    LoginThrottle throttle(Budget(2, 300));
    const UtcTime now = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    Fail(throttle, "a", now);
    ASSERT_TRUE(throttle.TryBegin("a", now).Allowed);
    throttle.Finish("a", Result::Inconclusive, now);
    Fail(throttle, "a", now);
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);

    LoginThrottle other(Budget(2, 300));
    Fail(other, "a", now);
    ASSERT_TRUE(other.TryBegin("a", now).Allowed);
    other.Finish("a", Result::Succeeded, now);
    Fail(other, "a", now);
    EXPECT_TRUE(other.TryBegin("a", now).Allowed);
}

TEST(LoginThrottleTest, ZeroSwitchesItOff) {
    for (auto settings : {Budget(0, 300), Budget(3, 0)}) {
        LoginThrottle throttle(settings);
        const UtcTime now = UtcClock::Now();
        for (int i = 0; i < 50; ++i) Fail(throttle, "a", now);
        EXPECT_TRUE(throttle.TryBegin("a", now).Allowed);
        EXPECT_EQ(throttle.TrackedAddresses(), 0u);
    }
}

TEST(LoginThrottleTest, AttemptsInFlightCountSoParallelGuessersCannotOverrunTheBudget) {
    LoginThrottle throttle(Budget(10, 300));
    const UtcTime now = UtcClock::Now();
    std::atomic<int> allowed{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < 16; ++t) {
        guessers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (throttle.TryBegin("10.0.0.1", now).Allowed) {
                    ++allowed;
                    std::this_thread::yield();
                    throttle.Finish("10.0.0.1", Result::Failed, now);
                }
            }
        });
    }
    for (auto& g : guessers) g.join();
    EXPECT_EQ(allowed.load(), 10);
}

TEST(LoginThrottleTest, SizeIsBoundedDroppingTheLeastRecentlySeenFirst) {
    LoginThrottle throttle(Budget(1, 300, 3));
    const UtcTime now = UtcClock::Now();
    Fail(throttle, "a", now);
    Fail(throttle, "b", now);
    Fail(throttle, "c", now);
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);  // seen again: now the most recent
    Fail(throttle, "d", now);                           // drops b
    EXPECT_EQ(throttle.TrackedAddresses(), 3u);
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);
    EXPECT_TRUE(throttle.TryBegin("b", now).Allowed) << "b was dropped, so it starts afresh";
}

}  // namespace
}  // namespace quorvel
