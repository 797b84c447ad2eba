/*
 * Checks how leases are spread over slots, with time points passed in instead of waited for: Next
 * picks a slot and names its lease, and a lease of 0 tells the caller to obtain one and report it
 * with Granted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cluster/EtcdLeaseSlots.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = EtcdLeaseSlots::Clock;

TEST(EtcdLeaseSlotsTest, KeysGoToTheSlotsInTurnEachOnItsOwnLeaseUntilItsTurnEnds) {
    EtcdLeaseSlots leases(3, 5s);
    const Clock::time_point start = Clock::now();
    std::vector<std::size_t> slots;
    for (int i = 0; i < 3; ++i) {
        const auto pick = leases.Next(start);
        EXPECT_EQ(pick.Lease, 0) << "nothing granted yet";
        leases.Granted(pick.Slot, 100 + static_cast<int64_t>(pick.Slot), start);
        slots.push_back(pick.Slot);
    }
    EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1, 2}));
    // All six picks fall 4 s into a 5 s turn, so slots 0, 1, 2 come round twice with leases 100,
    // 101, 102.
    for (int i = 0; i < 6; ++i) {
        const auto pick = leases.Next(start + 4s);
        EXPECT_EQ(pick.Slot, static_cast<std::size_t>(i % 3));
        EXPECT_EQ(pick.Lease, 100 + i % 3) << "within the turn a slot keeps its lease";
    }
    // Slot 0 is next in the round, and at exactly 5 s its lease no longer counts.
    EXPECT_EQ(leases.Next(start + 5s).Lease, 0) << "a turn over: the slot needs a new lease";
}

TEST(EtcdLeaseSlotsTest, ALostLeaseIsForgottenUnlessTheSlotHasANewerOne) {
    EtcdLeaseSlots leases(1, 5s);
    const Clock::time_point now = Clock::now();
    leases.Granted(0, 7, now);
    // Lost names the lease as well as the slot, so a late report about 6 cannot wipe out 7.
    leases.Lost(0, 6);
    EXPECT_EQ(leases.Next(now).Lease, 7) << "an older lease reported lost leaves the newer one";
    leases.Lost(0, 7);
    EXPECT_EQ(leases.Next(now).Lease, 0);
}

}  // namespace
}  // namespace quorvel
