#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvel {

// Leases for many short-lived keys, handed out in turn from a few slots:
// each slot's lease takes new keys for one turn, then that slot gets a
// fresh one. etcd 3.4 applies a leased put more slowly the more keys its
// lease already holds, so the keys of one turn are spread over the slots
// instead of all landing on one lease.
class EtcdLeaseSlots {
public:
    using Clock = std::chrono::steady_clock;

    struct Pick {
        std::size_t Slot = 0;
        // None: the caller grants one and reports it with Granted.
        int64_t Lease = 0;
    };

    EtcdLeaseSlots(std::size_t slots, Clock::duration turn);

    Pick Next(Clock::time_point now);
    void Granted(std::size_t slot, int64_t lease, Clock::time_point now);
    // etcd no longer has `lease` (revoked by hand, or a cluster restored from a backup).
    void Lost(std::size_t slot, int64_t lease);
    // The same, for whichever slot holds `lease`.
    void Lost(int64_t lease);

private:
    struct Slot {
        int64_t Lease = 0;
        Clock::time_point Granted;
    };

    const Clock::duration turn_;
    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
};

}  // namespace quorvel
