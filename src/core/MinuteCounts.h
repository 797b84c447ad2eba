#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace quorvel {

// Counts of a few kinds of event for each of the last 24 hours' minutes, in a
// fixed ring that a minute's first event takes over from the same minute a
// day before. Each count carries its minute in its upper half, so that
// bumping one is a single atomic add and no writer ever clears a slot that
// another is adding to; a reader takes a count only when its minute is the
// one asked for. With several stripes, each thread adds to its own.
template <std::size_t Series, std::size_t Stripes = 1>
class MinuteCounts {
public:
    static constexpr std::size_t Minutes = 24 * 60;

    // Minutes since 1970-01-01T00:00Z from the coarse clock, which costs a few
    // nanoseconds on the login path and is exact to a few milliseconds.
    static int64_t CurrentMinute() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return static_cast<int64_t>(now.tv_sec) / 60;
    }

    void Add(std::size_t series, int64_t minute) {
        std::atomic<uint64_t>& slot = stripes_[StripeOfThisThread()].Slots[SlotOf(minute)][series];
        const uint64_t tag = TagOf(minute);
        uint64_t seen = slot.load(std::memory_order_relaxed);
        while (true) {
            if ((seen & TagMask) == tag) {
                // Past this point the minute may have turned over; the event then
                // counts in the day-old slot's new minute, one minute late.
                slot.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (slot.compare_exchange_weak(seen, tag | 1, std::memory_order_relaxed)) return;
        }
    }

    // Each series' counts of the `Minutes` minutes up to and including
    // `lastMinute`, oldest first.
    std::array<std::vector<uint64_t>, Series> Read(int64_t lastMinute) const {
        std::array<std::vector<uint64_t>, Series> counts;
        for (auto& values : counts) values.assign(Minutes, 0);
        for (std::size_t i = 0; i < Minutes; ++i) {
            const int64_t minute = lastMinute - static_cast<int64_t>(Minutes - 1 - i);
            const uint64_t tag = TagOf(minute);
            for (const auto& stripe : stripes_) {
                const auto& slot = stripe.Slots[SlotOf(minute)];
                for (std::size_t s = 0; s < Series; ++s) {
                    const uint64_t value = slot[s].load(std::memory_order_relaxed);
                    if ((value & TagMask) == tag) counts[s][i] += value & CountMask;
                }
            }
        }
        return counts;
    }

private:
    static constexpr uint64_t CountMask = 0xFFFF'FFFFu;
    static constexpr uint64_t TagMask = ~CountMask;

    static std::size_t SlotOf(int64_t minute) {
        return static_cast<std::size_t>(((minute % static_cast<int64_t>(Minutes)) + static_cast<int64_t>(Minutes)) %
                                        static_cast<int64_t>(Minutes));
    }
    // Minute 0 would look like a slot never written; the clock is far past it.
    static uint64_t TagOf(int64_t minute) { return static_cast<uint64_t>(minute + 1) << 32; }

    static std::size_t StripeOfThisThread() {
        if constexpr (Stripes == 1) {
            return 0;
        } else {
            static std::atomic<std::size_t> nextThread{0};
            thread_local const std::size_t stripe = nextThread.fetch_add(1, std::memory_order_relaxed) % Stripes;
            return stripe;
        }
    }

    struct alignas(64) Stripe {
        std::array<std::array<std::atomic<uint64_t>, Series>, Minutes> Slots{};
    };
    std::array<Stripe, Stripes> stripes_{};
};

}  // namespace quorvel
