#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "federation/ShardLoginBudget.h"

namespace quorvel {

// One live shard's login budget and the logins sent it lately, shared by
// every login on every I/O thread. Fixed size. While the budget is
// unlimited nothing is counted, so a budget set later counts from then on.
class ShardLoginPace {
public:
    using Clock = std::chrono::steady_clock;

    void SetBudget(ShardLoginBudget budget) { budget_.store(budget, std::memory_order_relaxed); }
    ShardLoginBudget Budget() const { return budget_.load(std::memory_order_relaxed); }

    // Whether one more login may be sent the shard at `now`; when it may, it
    // counts as sent.
    bool TryTake(Clock::time_point now = Clock::now());

private:
    // Sends per whole second of the last minute and the one before it: a
    // login is let through when the 61 seconds up to now hold fewer than the
    // budget, which keeps every 60 s within it.
    struct Second {
        int64_t Index = INT64_MIN;
        uint32_t Sends = 0;
    };
    static constexpr std::size_t Seconds = 61;

    bool Allows(const ShardLoginBudget& budget, Clock::time_point now, int64_t second) const;
    uint32_t SentWithin(int64_t second) const;
    void Record(Clock::time_point now, int64_t second);

    std::atomic<ShardLoginBudget> budget_{ShardLoginBudget{}};
    static_assert(std::atomic<ShardLoginBudget>::is_always_lock_free);
    std::mutex mutex_;
    std::array<Second, Seconds> seconds_{};
    // ModernUO's count: sends since the last pause of more than its window.
    uint32_t run_ = 0;
    std::optional<Clock::time_point> lastSent_;
};

}  // namespace quorvel
