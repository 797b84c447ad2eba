/*
 * Checks how failed sign-ins use up a budget, first for one throttle with a single key, then for
 * the pair of budgets by name and by address, and last for three appliances that share their
 * counts. Every attempt follows the same path: TryBegin decides and, if it allows, Finish reports
 * the result. Times are passed in, so windows expire without waiting. In the cluster tests the
 * shared counts are read before TryBegin, and the same reading goes to Finish.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "web/LoginThrottle.h"
#include "web/SignInBudget.h"
#include "support/MemoryFailureCounts.h"

namespace quorvel {
namespace {

using Result = LoginThrottle::Result;

// The default capacity is far above what these tests use, so entries are dropped only where a test
// asks for a small one.
LoginThrottle::Settings Budget(int failures, int windowSeconds, size_t capacity = 10'000) {
    LoginThrottle::Settings settings;
    settings.MaxFailures = failures;
    settings.Window = std::chrono::seconds(windowSeconds);
    settings.Capacity = capacity;
    return settings;
}

// Also checks that the attempt was allowed, so a budget that runs out too early fails here. The
// assertion leaves only this helper, and the calling test goes on.
void Fail(LoginThrottle& throttle, const std::string& address, UtcTime now) {
    ASSERT_TRUE(throttle.TryBegin(address, now).Allowed);
    throttle.Finish(address, Result::Failed, now);
}

TEST(LoginThrottleTest, TheBudgetRunsOutAndComesBackWhenItsWindowHasPassed) {
    LoginThrottle throttle(Budget(3, 300));
    const UtcTime start = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    // The window starts at the first failure and later ones do not extend it: failures at 0, 100
    // and 200 are all forgotten at 300. A refusal at 250 therefore says 50 seconds.
    Fail(throttle, "a", start);
    Fail(throttle, "a", start.AddSeconds(100));
    Fail(throttle, "a", start.AddSeconds(200));
    auto refused = throttle.TryBegin("a", start.AddSeconds(250));
    EXPECT_FALSE(refused.Allowed);
    EXPECT_EQ(refused.RetryAfter, std::chrono::seconds(50));
    EXPECT_TRUE(throttle.TryBegin("b", start.AddSeconds(250)).Allowed) << "other addresses have their own budget";
    EXPECT_FALSE(throttle.TryBegin("a", start.AddSeconds(299.5)).Allowed);
    // Half a second is left, and the wait is rounded up to 1, since 0 would invite a retry that is
    // still refused.
    EXPECT_EQ(throttle.TryBegin("a", start.AddSeconds(299.5)).RetryAfter, std::chrono::seconds(1));
    // The end of the window is exclusive: exactly 300 seconds after the first failure the address
    // may try again.
    EXPECT_TRUE(throttle.TryBegin("a", start.AddSeconds(300)).Allowed);
}

TEST(LoginThrottleTest, ASuccessClearsAndAnInconclusiveAttemptChangesNothing) {
    LoginThrottle throttle(Budget(2, 300));
    const UtcTime now = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    // With a budget of two, this order tells both mistakes apart. Had the inconclusive attempt
    // counted, the second Fail would be refused; had it cleared the count, the last TryBegin would
    // be allowed.
    Fail(throttle, "a", now);
    ASSERT_TRUE(throttle.TryBegin("a", now).Allowed);
    throttle.Finish("a", Result::Inconclusive, now);
    Fail(throttle, "a", now);
    EXPECT_FALSE(throttle.TryBegin("a", now).Allowed);

    // The same steps with a success in the middle leave one failure out of two, so a further
    // attempt is allowed.
    LoginThrottle other(Budget(2, 300));
    Fail(other, "a", now);
    ASSERT_TRUE(other.TryBegin("a", now).Allowed);
    other.Finish("a", Result::Succeeded, now);
    Fail(other, "a", now);
    EXPECT_TRUE(other.TryBegin("a", now).Allowed);
}

TEST(LoginThrottleTest, ZeroSwitchesItOff) {
    // A zero in either setting is enough. Fifty failures are let through and no address is
    // remembered, so a throttle that is off uses no memory per client.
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
    // 320 attempts compete for ten places. An allowed attempt holds its place until Finish turns
    // it into a failure, so exactly ten get through. If only finished failures counted, several
    // threads could pass the check before any of them reported.
    for (int t = 0; t < 16; ++t) {
        guessers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (throttle.TryBegin("10.0.0.1", now).Allowed) {
                    ++allowed;
                    // Yielding between the decision and the result makes it likelier that attempts
                    // overlap.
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
    // With a budget of one, a single failure is enough to lock an address, so a refusal shows that
    // its entry is still held and an allowed attempt shows that it was dropped. After the refusal
    // of a, the order from the oldest is b, c, a.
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


// The sign-in route's two budgets, per (address, name) and per address.
class SignInBudgetTest : public ::testing::Test {
protected:
    static boost::asio::ip::address At(const std::string& text) { return boost::asio::ip::make_address(text); }

    // Needs both budgets to have room, and then adds one failure to the name's count and one to
    // the address's.
    void Fail(const std::string& address, const std::string& name) {
        ASSERT_TRUE(budget_.TryBegin(At(address), name, now_).Allowed) << address << " " << name;
        budget_.Finish(At(address), name, Result::Failed, now_);
    }
    void Succeed(const std::string& address, const std::string& name) {
        ASSERT_TRUE(budget_.TryBegin(At(address), name, now_).Allowed) << address << " " << name;
        budget_.Finish(At(address), name, Result::Succeeded, now_);
    }
    // Asks without changing the counts: an allowed attempt is ended as inconclusive, which gives
    // its place back. A refused attempt has no place to give back, so it is not finished.
    bool Allowed(const std::string& address, const std::string& name) {
        const bool allowed = budget_.TryBegin(At(address), name, now_).Allowed;
        if (allowed) budget_.Finish(At(address), name, Result::Inconclusive, now_);
        return allowed;
    }

    // Stands still unless a test moves it, so all failures of a test fall into one window.
    UtcTime now_ = MakeUtcTime(2026, 1, 1, 0, 0, 0);
    // The budget by name is the smaller one. Three failures lock a name and still leave the
    // address two more, which lets the tests tell which of the two budgets refused.
    SignInBudget budget_{SignInBudget::Settings{.PerName = Budget(3, 300), .PerAddress = Budget(5, 300)}};
};

TEST_F(SignInBudgetTest, OnesOwnSuccessBetweenGuessesDoesNotClearTheGuessedNamesCount) {
    // Three failures in all: enough for the name but below the five of the address. That is why
    // ops is still allowed from there while root is not.
    Fail("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    Succeed("198.51.100.1", "ops");  // the guesser's own account
    Fail("198.51.100.1", "root");
    EXPECT_FALSE(Allowed("198.51.100.1", "root"));
    EXPECT_TRUE(Allowed("198.51.100.1", "ops"));
    EXPECT_TRUE(Allowed("198.51.100.2", "root")) << "another address has its own count for the name";
}

TEST_F(SignInBudgetTest, ASuccessClearsItsOwnNameButNeverTheAddressBudget) {
    // The success resets root to zero, but the address keeps its two failures. Two more make four,
    // and the one for another name makes five. Had the success cleared the address as well, it
    // would stand at three and ops would be allowed.
    Fail("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    Succeed("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    Fail("198.51.100.1", "root");
    EXPECT_TRUE(Allowed("198.51.100.1", "root")) << "two failures since the success";
    Fail("198.51.100.1", "other");  // the fifth failure from this address, whatever the names
    EXPECT_FALSE(Allowed("198.51.100.1", "ops"));
    EXPECT_FALSE(Allowed("198.51.100.1", "root"));
    EXPECT_TRUE(Allowed("198.51.100.9", "root"));
    now_ = now_.AddSeconds(300);
    EXPECT_TRUE(Allowed("198.51.100.1", "ops")) << "the window has passed";
}

TEST_F(SignInBudgetTest, ANewNameForEachGuessRunsIntoTheAddressBudget) {
    // Each name fails only once, far from its own limit of three, so only the sum over the address
    // can refuse the sixth.
    for (int i = 0; i < 5; ++i) Fail("198.51.100.1", "guess" + std::to_string(i));
    EXPECT_FALSE(Allowed("198.51.100.1", "guess5"));
}

TEST_F(SignInBudgetTest, AnIpv6Slash64CountsAsOneAddressAndAMappedIpv4AsItsIpv4Form) {
    // The first four groups make up the 64 bits that count. The ffff of the third address lies
    // behind them and changes nothing, while 1:3 differs in the fourth group and is another
    // client.
    Fail("2001:db8:1:2::1", "root");
    Fail("2001:db8:1:2::2", "root");
    Fail("2001:db8:1:2:ffff::3", "root");
    EXPECT_FALSE(Allowed("2001:db8:1:2::99", "root"));
    EXPECT_TRUE(Allowed("2001:db8:1:3::1", "root"));

    // The two spellings are mixed, so the count reaches three only if both lead to the same key.
    Fail("::ffff:203.0.113.7", "ops");
    Fail("203.0.113.7", "ops");
    Fail("::ffff:203.0.113.7", "ops");
    EXPECT_FALSE(Allowed("203.0.113.7", "ops"));
}

TEST_F(SignInBudgetTest, ARefusalByNameLeavesNothingInFlightOnTheAddress) {
    for (int i = 0; i < 3; ++i) Fail("198.51.100.1", "root");
    // The name is refused although the address still has room. If these twenty refusals each kept
    // a place on the address, it would be far beyond five and the next Fail would not be allowed.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(Allowed("198.51.100.1", "root"));
    Fail("198.51.100.1", "ops");
    EXPECT_TRUE(Allowed("198.51.100.1", "ops")) << "four failures in all, below the address budget of five";
}

TEST_F(SignInBudgetTest, VeryLongNamesShareTheCountOfTheirFirstBytes) {
    // The names differ only after byte 200, so at most the first 200 bytes can be part of the key.
    // Names that long share one budget, and varying the tail gains no extra guesses.
    const std::string prefix(200, 'n');
    Fail("198.51.100.1", prefix + "a");
    Fail("198.51.100.1", prefix + "b");
    Fail("198.51.100.1", prefix + "c");
    EXPECT_FALSE(Allowed("198.51.100.1", prefix + "d"));
}

// Three appliances' sign-in budgets sharing one store of counts.
class SignInBudgetInClusterTest : public ::testing::Test {
protected:
    SignInBudgetInClusterTest() { StartAfresh(); }

    // Empties the store and replaces every budget, because an appliance also keeps counts of its
    // own. The store's clock, its write counter and Reachable are left as they are.
    void StartAfresh() {
        shared_.Stored.clear();
        for (auto& appliance : appliances_) {
            appliance.emplace(SignInBudget::Settings{.PerName = Budget(3, 300), .PerAddress = Budget(5, 300),
                                                     .Shared = &shared_});
        }
    }

    // Lockout is what Finish returned. It is empty when the attempt was refused, and also when the
    // failure did not use up a budget.
    struct Tried {
        LoginThrottle::Decision Decision;
        std::optional<std::chrono::seconds> Lockout;
    };

    // One sign-in at `appliance`, ended with `result` when allowed.
    Tried Try(std::size_t appliance, const std::string& name, Result result,
              const std::string& address = "198.51.100.1") {
        SignInBudget& budget = *appliances_[appliance];
        const auto client = boost::asio::ip::make_address(address);
        // The read comes first and is run to its end here. TryBegin and Finish then work from the
        // same snapshot of the cluster's counts.
        const SignInBudget::Seen seen = testing::RunToEnd(budget.ReadSharedAsync(client, name));
        Tried tried{budget.TryBegin(client, name, shared_.Now, seen), std::nullopt};
        if (tried.Decision.Allowed) tried.Lockout = budget.Finish(client, name, result, shared_.Now, seen);
        return tried;
    }

    // Declared before the budgets, which hold a pointer to it, so that it is destroyed after them.
    testing::MemoryFailureCounts shared_;
    std::array<std::optional<SignInBudget>, 3> appliances_;
};

TEST_F(SignInBudgetInClusterTest, ThreeAppliancesAllowWhatOneWould) {
    // Allowed is the expected decision. Ended is how the sign-in finishes, and it matters only if
    // the attempt is let in.
    struct SignIn {
        std::size_t Appliance;
        std::string Name;
        Result Ended;
        bool Allowed;
        std::string Address = "198.51.100.1";
    };
    struct Case {
        const char* Label;
        bool Reachable;
        std::vector<SignIn> SignIns;
    };
    // In the first case three failures at three appliances fill root's budget, and even a sign-in
    // that would succeed is then refused everywhere. In the third, d's success leaves the address
    // at three, so e and f bring it to five and g is refused. In the last, each appliance counts
    // alone: appliance 0 refuses root only after its own third failure, the seventh overall.
    const std::vector<Case> cases{
        {"a name's failures at any count at all", true,
         {{0, "root", Result::Failed, true},
          {1, "root", Result::Failed, true},
          {2, "root", Result::Failed, true},
          {0, "root", Result::Succeeded, false},
          {1, "root", Result::Succeeded, false},
          {2, "root", Result::Succeeded, false},
          {2, "ops", Result::Failed, true},
          {2, "root", Result::Failed, true, "198.51.100.2"}}},
        {"a success of the name at one clears its count at all", true,
         {{0, "root", Result::Failed, true},
          {1, "root", Result::Failed, true},
          {2, "root", Result::Succeeded, true},
          {0, "root", Result::Failed, true},
          {1, "root", Result::Failed, true},
          {2, "root", Result::Failed, true},
          {0, "root", Result::Failed, false}}},
        {"the address's failures at any count at all, whatever the names", true,
         {{0, "a", Result::Failed, true},
          {1, "b", Result::Failed, true},
          {2, "c", Result::Failed, true},
          {0, "d", Result::Succeeded, true},
          {1, "e", Result::Failed, true},
          {2, "f", Result::Failed, true},
          {0, "g", Result::Failed, false},
          {1, "h", Result::Failed, false},
          {2, "i", Result::Failed, true, "198.51.100.2"}}},
        {"counts that cannot be read leave each appliance its own", false,
         {{0, "root", Result::Failed, true},
          {1, "root", Result::Failed, true},
          {2, "root", Result::Failed, true},
          {0, "root", Result::Failed, true},
          {1, "root", Result::Failed, true},
          {2, "root", Result::Failed, true},
          {0, "root", Result::Failed, true},
          {0, "root", Result::Failed, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        StartAfresh();
        // Set for every case, since starting afresh would keep the value of the case before.
        shared_.Reachable = c.Reachable;
        int index = 0;
        for (const SignIn& signIn : c.SignIns) {
            SCOPED_TRACE("sign-in " + std::to_string(index++) + " at " + std::to_string(signIn.Appliance));
            EXPECT_EQ(Try(signIn.Appliance, signIn.Name, signIn.Ended, signIn.Address).Decision.Allowed,
                      signIn.Allowed);
        }
    }
}

TEST_F(SignInBudgetInClusterTest, TheLockOutAndItsRetryAfterRunFromTheClustersFirstFailure) {
    // The cluster's failures fall at 0, 100 and 150 seconds, and the window of 300 began with the
    // first. That leaves 150, both for the lock-out reported at appliance 2 and for the refusal at
    // appliance 1. Counted from their own first failures, they would say 300 and 250.
    EXPECT_FALSE(Try(0, "root", Result::Failed).Lockout);
    shared_.Now = shared_.Now.AddSeconds(100);
    EXPECT_FALSE(Try(1, "root", Result::Failed).Lockout);
    shared_.Now = shared_.Now.AddSeconds(50);
    EXPECT_EQ(Try(2, "root", Result::Failed).Lockout, std::chrono::seconds(150))
        << "the failure that spends the cluster's budget tells of the lock-out";
    const LoginThrottle::Decision refused = Try(1, "root", Result::Failed).Decision;
    EXPECT_FALSE(refused.Allowed);
    EXPECT_EQ(refused.RetryAfter, std::chrono::seconds(150));
}

TEST_F(SignInBudgetInClusterTest, ASuccessWritesNothingWhereNoCountExists) {
    // A success with nothing to clear costs no write. After the failure, which writes both counts,
    // the success at another appliance adds one write that removes the name's count, and the
    // address's count is the entry that remains.
    Try(0, "root", Result::Succeeded);
    EXPECT_EQ(shared_.Writes, 0);
    Try(1, "root", Result::Failed);
    EXPECT_EQ(shared_.Writes, 2) << "the name's and the address's count";
    Try(2, "root", Result::Succeeded);
    EXPECT_EQ(shared_.Writes, 3);
    EXPECT_EQ(shared_.Stored.size(), 1u) << "no success clears the address budget";
}

}  // namespace
}  // namespace quorvel
