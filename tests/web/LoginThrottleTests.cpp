/*
 * Checks how failed sign-ins use up a budget, first in LoginThrottle for a single key and then in
 * SignInBudget, which combines a count per address and name with a count per address. Each attempt
 * is a pair of calls: TryBegin asks for permission, and an allowed attempt is closed by Finish
 * with its result. A refused attempt is not finished. Time is passed in as an argument, so windows
 * run out without waiting, and the expected counts depend on the exact order of the calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "web/LoginThrottle.h"
#include "web/SignInBudget.h"

namespace quorvel {
namespace {

using Result = LoginThrottle::Result;

// The default capacity is far above what these tests use, so nothing is dropped unless a test asks
// for a small one.
LoginThrottle::Settings Budget(int failures, int windowSeconds, size_t capacity = 10'000) {
    LoginThrottle::Settings settings;
    settings.MaxFailures = failures;
    settings.Window = std::chrono::seconds(windowSeconds);
    settings.Capacity = capacity;
    return settings;
}

void Fail(LoginThrottle& throttle, const std::string& address, UtcTime now) {
    // A failed ASSERT leaves only this helper, so Finish is skipped for an attempt that was never
    // allowed, while the calling test goes on.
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
    // The failure at 0 starts the wait: 300 - 250 = 50 seconds, although the last failure came at
    // 200.
    EXPECT_EQ(refused.RetryAfter, std::chrono::seconds(50));
    EXPECT_TRUE(throttle.TryBegin("b", start.AddSeconds(250)).Allowed) << "other addresses have their own budget";
    EXPECT_FALSE(throttle.TryBegin("a", start.AddSeconds(299.5)).Allowed);
    // Half a second is left and is rounded up to 1, so a client that waits as told does not come
    // back too early.
    EXPECT_EQ(throttle.TryBegin("a", start.AddSeconds(299.5)).RetryAfter, std::chrono::seconds(1));
    EXPECT_TRUE(throttle.TryBegin("a", start.AddSeconds(300)).Allowed);
}

TEST(LoginThrottleTest, ASuccessClearsAndAnInconclusiveAttemptChangesNothing) {
    LoginThrottle throttle(Budget(2, 300));
    const UtcTime now = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    Fail(throttle, "a", now);
    ASSERT_TRUE(throttle.TryBegin("a", now).Allowed);
    // Closes the attempt without counting it: the next failure is the second, not the third, and
    // only then is the budget of two used up.
    throttle.Finish("a", Result::Inconclusive, now);
    Fail(throttle, "a", now);
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);

    LoginThrottle other(Budget(2, 300));
    Fail(other, "a", now);
    ASSERT_TRUE(other.TryBegin("a", now).Allowed);
    other.Finish("a", Result::Succeeded, now);
    // The success took the count back to zero, so this is failure one of two and another attempt
    // is still allowed.
    Fail(other, "a", now);
    EXPECT_TRUE(other.TryBegin("a", now).Allowed);
}

TEST(LoginThrottleTest, ZeroSwitchesItOff) {
    // Either a budget of zero failures or a window of zero length turns the throttle off; it then
    // remembers no address at all.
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
                // All 320 tries share one address and one moment, so no window can pass and give
                // budget back during the test.
                if (throttle.TryBegin("10.0.0.1", now).Allowed) {
                    ++allowed;
                    // Gives other threads a chance to call TryBegin while this attempt is still
                    // open. If only finished failures counted, more than ten could get through
                    // here.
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
    // Even a refused attempt counts as being seen. The order from oldest to newest becomes b, c,
    // a, so adding d to the three places pushes out b.
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);  // seen again: now the most recent
    Fail(throttle, "d", now);                           // drops b
    EXPECT_EQ(throttle.TrackedAddresses(), 3u);
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);
    EXPECT_TRUE(throttle.TryBegin("b", now).Allowed) << "b was dropped, so it starts afresh";
}


// The sign-in route's two budgets, per (address, name) and per address.
class SignInBudgetTest : public ::testing::Test {
protected:
    static boost::asio::ip::address At(const std::string& text) { return boost::asio::ip::make_address(text); }

    void Fail(const std::string& address, const std::string& name) {
        ASSERT_TRUE(budget_.TryBegin(At(address), name, now_).Allowed) << address << " " << name;
        budget_.Finish(At(address), name, Result::Failed, now_);
    }
    void Succeed(const std::string& address, const std::string& name) {
        ASSERT_TRUE(budget_.TryBegin(At(address), name, now_).Allowed) << address << " " << name;
        budget_.Finish(At(address), name, Result::Succeeded, now_);
    }
    // Probes without leaving a trace: an allowed attempt is finished as inconclusive, so it
    // neither adds a failure nor clears the count, nor stays in flight.
    bool Allowed(const std::string& address, const std::string& name) {
        const bool allowed = budget_.TryBegin(At(address), name, now_).Allowed;
        if (allowed) budget_.Finish(At(address), name, Result::Inconclusive, now_);
        return allowed;
    }

    UtcTime now_ = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    // Three failures exhaust a name at one address, five exhaust the address itself. Tests that
    // aim at the name count must stay below five failures per address.
    SignInBudget budget_{SignInBudget::Settings{.PerName = Budget(3, 300), .PerAddress = Budget(5, 300)}};
};

TEST_F(SignInBudgetTest, OnesOwnSuccessBetweenGuessesDoesNotClearTheGuessedNamesCount) {
    Fail("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    // If this success cleared anything for root, the next failure would be root's first and the
    // refusal below would not come.
    Succeed("198.51.100.1", "ops");  // the guesser's own account
    Fail("198.51.100.1", "root");
    EXPECT_FALSE(Allowed("198.51.100.1", "root"));
    EXPECT_TRUE(Allowed("198.51.100.1", "ops"));
    EXPECT_TRUE(Allowed("198.51.100.2", "root")) << "another address has its own count for the name";
}

TEST_F(SignInBudgetTest, ASuccessClearsItsOwnNameButNeverTheAddressBudget) {
    Fail("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    Succeed("198.51.100.1", "root");
    // The success cleared root's two failures but not the address's, so after these two the counts
    // stand at 2 of 3 for the name and 4 of 5 for the address.
    Fail("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    EXPECT_TRUE(Allowed("198.51.100.1", "root")) << "two failures since the success";
    Fail("198.51.100.1", "other");  // the fifth failure from this address, whatever the names
    EXPECT_FALSE(Allowed("198.51.100.1", "ops"));
    // Root has only two failures of its own since the success, so this refusal comes from the
    // address budget.
    EXPECT_FALSE(Allowed("198.51.100.1", "root"));
    EXPECT_TRUE(Allowed("198.51.100.9", "root"));
    now_ = now_.AddSeconds(300);
    EXPECT_TRUE(Allowed("198.51.100.1", "ops")) << "the window has passed";
}

TEST_F(SignInBudgetTest, ANewNameForEachGuessRunsIntoTheAddressBudget) {
    // Each name fails just once, far from its limit of three, so only the address count can stop
    // the sixth guess.
    for (int i = 0; i < 5; ++i) Fail("198.51.100.1", "guess" + std::to_string(i));
    EXPECT_FALSE(Allowed("198.51.100.1", "guess5"));
}

TEST_F(SignInBudgetTest, AnIpv6Slash64CountsAsOneAddressAndAMappedIpv4AsItsIpv4Form) {
    Fail("2001:db8:1:2::1", "root");
    Fail("2001:db8:1:2::2", "root");
    // Differs from the two before it only after the first 64 bits, so it is the third failure of
    // the same network. The address below with 1:3 lies in another /64 and starts at zero.
    Fail("2001:db8:1:2:ffff::3", "root");
    EXPECT_FALSE(Allowed("2001:db8:1:2::99", "root"));
    EXPECT_TRUE(Allowed("2001:db8:1:3::1", "root"));

    // The mapped and the plain form take turns, and only if both land on one count does it reach
    // three.
    Fail("::ffff:203.0.113.7", "ops");
    Fail("203.0.113.7", "ops");
    Fail("::ffff:203.0.113.7", "ops");
    EXPECT_FALSE(Allowed("203.0.113.7", "ops"));
}

TEST_F(SignInBudgetTest, ARefusalByNameLeavesNothingInFlightOnTheAddress) {
    for (int i = 0; i < 3; ++i) Fail("198.51.100.1", "root");
    // If each refusal by name left an attempt open on the address, these twenty would fill its
    // budget of five and the next sign-in as ops would be refused.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(Allowed("198.51.100.1", "root"));
    Fail("198.51.100.1", "ops");
    EXPECT_TRUE(Allowed("198.51.100.1", "ops")) << "four failures in all, below the address budget of five";
}

TEST_F(SignInBudgetTest, VeryLongNamesShareTheCountOfTheirFirstBytes) {
    // The names differ only in byte 201. Three failures are below the address budget, so the
    // refusal shows that the four names share one count.
    const std::string prefix(200, 'n');
    Fail("198.51.100.1", prefix + "a");
    Fail("198.51.100.1", prefix + "b");
    Fail("198.51.100.1", prefix + "c");
    EXPECT_FALSE(Allowed("198.51.100.1", prefix + "d"));
}

}  // namespace
}  // namespace quorvel
