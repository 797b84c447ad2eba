#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// A counter that many threads bump at once without sharing a cache line:
// each thread adds to its own stripe, and a reader sums them.
class StripedCounter {
public:
    void Add(uint64_t amount = 1) { stripes_[StripeOfThisThread()].Value.fetch_add(amount, std::memory_order_relaxed); }

    uint64_t Total() const {
        uint64_t total = 0;
        for (const auto& stripe : stripes_) total += stripe.Value.load(std::memory_order_relaxed);
        return total;
    }

private:
    static constexpr std::size_t Stripes = 8;
    struct alignas(64) Stripe {
        std::atomic<uint64_t> Value{0};
    };

    static std::size_t StripeOfThisThread() {
        static std::atomic<std::size_t> nextThread{0};
        thread_local const std::size_t stripe = nextThread.fetch_add(1, std::memory_order_relaxed) % Stripes;
        return stripe;
    }

    std::array<Stripe, Stripes> stripes_;
};

}  // namespace quorvel
