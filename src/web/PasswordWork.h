#pragma once

#include <utility>

#include "core/BlockingPool.h"

namespace quorvel {

// Password hashing and checking (bcrypt takes about a quarter of a second of
// CPU) on a pool of its own, so that a burst of logins never queues the quick
// blocking work behind it, and below the I/O threads' priority.
class PasswordWork {
public:
    explicit PasswordWork(BlockingPool& pool) : pool_(pool) {}

    template <typename Job>
    auto RunAsync(Job&& job) const {
        auto lowered = [job = std::forward<Job>(job)]() mutable {
            LowerThreadPriority();
            return job();
        };
        return pool_.RunAsync(std::move(lowered));
    }

    // Lowers the calling thread's scheduling priority, once per thread.
    static void LowerThreadPriority();

private:
    BlockingPool& pool_;
};

}  // namespace quorvel
