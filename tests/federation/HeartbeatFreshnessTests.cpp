#include "federation/HeartbeatFreshness.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The registry, the command line and the directory payload all decide with this one rule.
TEST(HeartbeatFreshness, AHeartbeatCountsUpToTheTimeoutToTheTick) {
    const UtcTime now = MakeUtcTime(2025, 3, 14, 9, 0, 0, 0);
    const struct {
        const char* name;
        int64_t ageTicks;
        int32_t timeout;
        bool fresh;
    } cases[] = {
        {"just now", 0, 150, true},
        {"exactly the timeout", 150 * UtcTime::TicksPerSecond, 150, true},
        {"one tick past", 150 * UtcTime::TicksPerSecond + 1, 150, false},
        {"in the future", -5 * UtcTime::TicksPerSecond, 150, true},
        {"timeout zero, same tick", 0, 0, true},
        {"timeout zero, a tick old", 1, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHeartbeatFresh(UtcTime{now.Ticks - c.ageTicks}, now, c.timeout), c.fresh) << c.name;
    }
}

}  // namespace
}  // namespace quorvel
