#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/ShardLoginPace.h"

namespace quorvel {
namespace {

using Clock = ShardLoginPace::Clock;
using Rule = ShardLoginBudget::Rule;

// A login at `Second` seconds, and whether it may go to the shard.
struct Login {
    double Second;
    bool Sent;
};

struct PaceCase {
    std::string Name;
    ShardLoginBudget Budget;
    std::vector<Login> Logins;
};

Clock::time_point At(double second) {
    // Far from the clock's epoch, as a running machine's steady clock is.
    return Clock::time_point(std::chrono::hours(1000)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(second));
}

std::vector<Login> Every(double step, int count, double from = 0) {
    std::vector<Login> logins;
    for (int i = 0; i < count; ++i) logins.push_back({from + step * i, true});
    return logins;
}

const ShardLoginBudget ModernUo{Rule::ModernUoLimiter, ShardLoginBudget::ModernUoRun};

class ShardLoginPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(ShardLoginPaceTest, SendsWhatTheBudgetAllowsAndNoMore) {
    ShardLoginPace pace;
    pace.SetBudget(GetParam().Budget);
    for (const Login& login : GetParam().Logins) {
        EXPECT_EQ(pace.TryTake(At(login.Second)), login.Sent) << "the login at " << login.Second << " s";
    }
}

std::vector<Login> Concat(std::vector<Login> a, const std::vector<Login>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, ShardLoginPaceTest,
    ::testing::Values(
        PaceCase{"Unlimited", {}, Every(0.001, 1000)},
        PaceCase{"ThreeAMinuteInABurst",
                 ShardLoginBudget::PerMinute(3),
                 {{0, true}, {0.1, true}, {0.2, true}, {0.3, false}, {30, false}, {59.9, false}}},
        // Ten logins spread over a minute: the first three are sent, never a fourth within 60 s.
        PaceCase{"ThreeAMinuteSpreadOverTheMinute", ShardLoginBudget::PerMinute(3),
                 {{0, true}, {6, true}, {12, true}, {18, false}, {24, false}, {30, false}, {36, false},
                  {42, false}, {48, false}, {54, false}}},
        // Each sent login leaves the window a little over a minute later.
        PaceCase{"ThreeAMinuteRoomComesBackAMinuteLater", ShardLoginBudget::PerMinute(3),
                 {{0.5, true}, {20.5, true}, {40.5, true}, {60.5, false}, {61.5, true}, {62, false},
                  {80.9, false}, {81, true}, {82, false}}},
        PaceCase{"ModernUoBurstOfNineThenQuiet", ModernUo,
                 Concat(Every(0.1, 9), {{0.9, false}, {5, false}, {11.7, false}, {11.9, true}})},
        // One login every 1.2 s never has 9 in any 10 s, yet ModernUO's count
        // never falls back: the tenth of the run would be its ban.
        PaceCase{"ModernUoSteadyStreamStopsAtNine", ModernUo,
                 Concat(Every(1.2, 9), {{10.8, false}, {12, false}, {13.2, false}})},
        // Logins left out send the shard nothing, so they do not prolong its count.
        PaceCase{"ModernUoPausedLoginsDoNotRestartTheQuiet", ModernUo,
                 Concat(Every(1, 9), {{9, false}, {12, false}, {18.9, false}, {19, true}, {19.5, true}})},
        PaceCase{"ModernUoRunStartsAgainAfterAPause", ModernUo,
                 Concat(Concat(Every(0.5, 9), {{4.5, false}}), Every(0.5, 9, 20))}),
    [](const auto& tested) { return tested.param.Name; });

TEST(ShardLoginPaceChangeTest, ANewBudgetCountsTheLoginsSentUnderTheOldOne) {
    ShardLoginPace pace;
    pace.SetBudget(ShardLoginBudget::PerMinute(10));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pace.TryTake(At(i)));
    pace.SetBudget(ShardLoginBudget::PerMinute(3));
    EXPECT_FALSE(pace.TryTake(At(6))) << "five sent within the minute already";
    pace.SetBudget(ModernUo);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pace.TryTake(At(7 + i))) << "the run holds five of nine";
    EXPECT_FALSE(pace.TryTake(At(11)));
}

TEST(ShardLoginPaceChangeTest, AnUnlimitedShardCountsNothingForALaterBudget) {
    ShardLoginPace pace;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pace.TryTake(At(0.1 * i)));
    pace.SetBudget(ShardLoginBudget::PerMinute(3));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pace.TryTake(At(3 + i)));
    EXPECT_FALSE(pace.TryTake(At(6)));
}

}  // namespace
}  // namespace quorvel
