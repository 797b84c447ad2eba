/*
 * Checks the budgets that allow or refuse a login, against a clock the tests move by hand, so that
 * windows of many minutes pass without waiting. Begin decides, and an allowed attempt is then
 * finished with the outcome that the budgets count. Most behaviour is written as tables of steps
 * played by one parameterized test; the others hold attempts open, flood the tables past their
 * capacity, and let three instances share one store of failure counts. A limit of zero switches
 * its budget off, which lets a case look at one budget alone. The last test covers how addresses
 * are grouped into clients.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/ClientKey.h"
#include "gateway/LoginBudgets.h"
#include "support/MemoryFailureCounts.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Refusal = LoginBudgets::Refusal;
using Outcome = LoginBudgets::Outcome;
using Limits = LoginBudgets::Limits;

boost::asio::ip::address Address(const std::string& text) { return boost::asio::ip::make_address(text); }

// An address of its own for each number, so that no two clients share a budget.
std::string Numbered(std::size_t n) {
    // Spreads the number over the last three bytes, so 4999 becomes 10.0.19.135. Numbers below
    // 2^24 give distinct addresses.
    return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
           std::to_string(n & 0xFF);
}

// A clock the test moves; starts far from the clock's epoch, like a real one.
struct Budgets {
    // The clock function captures this and reads Now in this very object, so a Budgets must stay
    // where it was built; a copy would still read the first one's clock.
    explicit Budgets(Limits limits) : Tested(limits, [this] { return Now; }) {}

    // Begins a login and ends it with `outcome` when allowed; what it was refused for otherwise.
    Refusal Try(const std::string& address, const std::string& name, Outcome outcome = Outcome::Failed) {
        LoginBudgets::Attempt attempt = Tested.Begin(Address(address), name);
        const Refusal refused = attempt.Refused();
        // A refused attempt is dropped without an outcome; only allowed ones are finished.
        if (refused == Refusal::None) attempt.Finish(outcome);
        return refused;
    }

    // Declared before Tested, so the clock has its value by the time the LoginBudgets is
    // constructed.
    std::chrono::steady_clock::time_point Now{std::chrono::hours(10'000)};
    LoginBudgets Tested;
};

// Capacity keeps its default here; the flood test sets it itself.
Limits Only(std::size_t perMinute, std::size_t failures, std::size_t perName) {
    return {.LoginsPerMinute = perMinute, .MaxFailures = failures, .MaxFailuresPerName = perName};
}

// One step of a case: move the clock, then make logins of one client and name
// end with an outcome; expect how many were allowed and why the rest were refused.
struct Step {
    // Cases fill these fields by position, so their order is part of every table below.
    std::chrono::milliseconds Advance{0};
    std::string Client;
    std::string Name;
    int Logins = 1;
    Outcome Ended = Outcome::Failed;
    int ExpectedAllowed = 1;
    // Left at None where no refusal is expected: a refusal is then compared with None and fails
    // the step.
    Refusal ExpectedRefusal = Refusal::None;
};

struct BudgetCase {
    // Becomes part of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores.
    const char* Label;
    Limits Set;
    std::vector<Step> Steps;
};

class LoginBudgetsTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(LoginBudgetsTest, AllowsAndRefusesAsTheLimitsSay) {
    // One set of budgets lives through a whole case, so each step starts from the counts and the
    // clock that the earlier steps left.
    Budgets budgets(GetParam().Set);
    int index = 0;
    for (const Step& step : GetParam().Steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + ": " + step.Client + " " + step.Name);
        // The clock moves once, before the step's logins, which therefore all fall at the same
        // instant.
        budgets.Now += step.Advance;
        int allowed = 0;
        std::optional<Refusal> refusedFor;
        for (int i = 0; i < step.Logins; ++i) {
            const Refusal refused = budgets.Try(step.Client, step.Name, step.Ended);
            if (refused == Refusal::None) {
                ++allowed;
            } else {
                // Checks the kind of each refusal; which of the step's logins were refused is not
                // checked, only how many passed.
                EXPECT_EQ(refused, step.ExpectedRefusal);
            }
        }
        EXPECT_EQ(allowed, step.ExpectedAllowed);
    }
}

constexpr auto Ok = Outcome::Succeeded;
constexpr auto Bad = Outcome::Failed;

// Ten a minute is a burst of ten plus one login every six seconds. Of 300 at once ten pass, 5999
// ms later none, and 1 ms after that one. Twelve more seconds earn two, here under another name,
// since the rate belongs to the client. In the second case the limit of 2 is shared by an IPv4
// address and its mapped form, so the first login leaves room for one of the next two; the same
// holds within 2001:db8:1:2::/64, while 2001:db8:1:3:: starts with its own two.
INSTANTIATE_TEST_SUITE_P(
    Rate, LoginBudgetsTest,
    ::testing::Values(
        BudgetCase{"BurstOfTenThenOneEverySixSeconds",
                   Only(10, 0, 0),
                   {{0ms, "192.0.2.1", "a", 300, Ok, 10, Refusal::Rate},
                    {5999ms, "192.0.2.1", "a", 1, Ok, 0, Refusal::Rate},
                    {1ms, "192.0.2.1", "a", 5, Ok, 1, Refusal::Rate},
                    {12s, "192.0.2.1", "b", 5, Ok, 2, Refusal::Rate},
                    // A full bucket after a quiet minute, never more than the burst.
                    {10min, "192.0.2.1", "a", 30, Ok, 10, Refusal::Rate},
                    {0ms, "192.0.2.2", "a", 10, Ok, 10}}},
        BudgetCase{"IPv4MappedAndOneIPv6SlashSixtyFourAreOneClient",
                   Only(2, 0, 0),
                   {{0ms, "192.0.2.1", "a", 1, Ok, 1},
                    {0ms, "::ffff:192.0.2.1", "a", 2, Ok, 1, Refusal::Rate},
                    {0ms, "2001:db8:1:2::1", "a", 1, Ok, 1},
                    {0ms, "2001:db8:1:2:ffff::9", "a", 2, Ok, 1, Refusal::Rate},
                    {0ms, "2001:db8:1:3::1", "a", 2, Ok, 2}}},
        BudgetCase{"ZeroTurnsTheRateOff", Only(0, 0, 0), {{0ms, "192.0.2.1", "a", 1000, Ok, 1000}}}),
    [](const auto& test) { return std::string(test.param.Label); });

// The window lasts 900 s from the first failure. In the second case one failure at 0 s and four at
// 800 s fill the budget of five, yet at 900 s five more fit, although the last four are only 100 s
// old. After a success alice has five again at her own address, while bob, and alice elsewhere,
// keep their four and have room for one. Of alice's 20 logins in the rate case only the two
// allowed ones use the rate of ten, which leaves eight for bob.
INSTANTIATE_TEST_SUITE_P(
    Failures, LoginBudgetsTest,
    ::testing::Values(
        BudgetCase{"FiveFailuresHoldThePairUntilTheWindowEnds",
                   Only(0, 5, 0),
                   {{0ms, "192.0.2.1", "alice", 8, Bad, 5, Refusal::Failures},
                    {899s, "192.0.2.1", "alice", 1, Bad, 0, Refusal::Failures},
                    {1s, "192.0.2.1", "alice", 1, Bad, 1}}},
        BudgetCase{"TheWindowBeginsWithTheFirstFailure",
                   Only(0, 5, 0),
                   {{0ms, "192.0.2.1", "alice", 1, Bad, 1},
                    {800s, "192.0.2.1", "alice", 5, Bad, 4, Refusal::Failures},
                    {100s, "192.0.2.1", "alice", 5, Bad, 5}}},
        BudgetCase{"ASuccessClearsOnlyItsOwnPair",
                   Only(0, 5, 0),
                   {{0ms, "192.0.2.1", "alice", 4, Bad, 4},
                    {0ms, "192.0.2.1", "bob", 4, Bad, 4},
                    {0ms, "192.0.2.2", "alice", 4, Bad, 4},
                    {0ms, "192.0.2.1", "alice", 1, Ok, 1},
                    {0ms, "192.0.2.1", "alice", 6, Bad, 5, Refusal::Failures},
                    {0ms, "192.0.2.1", "bob", 2, Bad, 1, Refusal::Failures},
                    {0ms, "192.0.2.2", "alice", 2, Bad, 1, Refusal::Failures}}},
        BudgetCase{"NamesInAnyCaseAreOneBudget",
                   Only(0, 5, 0),
                   {{0ms, "192.0.2.1", "Alice", 5, Bad, 5}, {0ms, "192.0.2.1", "aLICE", 1, Bad, 0, Refusal::Failures}}},
        BudgetCase{"RefusedLoginsCostNoRate",
                   Only(10, 2, 0),
                   {{0ms, "192.0.2.1", "alice", 20, Bad, 2, Refusal::Failures},
                    {0ms, "192.0.2.1", "bob", 20, Ok, 8, Refusal::Rate}}},
        BudgetCase{"ZeroTurnsThePairBudgetOff", Only(0, 0, 0), {{0ms, "192.0.2.1", "alice", 500, Bad, 500}}}),
    [](const auto& test) { return std::string(test.param.Label); });

std::vector<Step> TwentyFailuresFromTwentyClients() {
    std::vector<Step> steps;
    // Each client fails once, so no pair comes near its limit of five and only the count of the
    // name reaches 20.
    for (std::size_t i = 0; i < 20; ++i) steps.push_back({0ms, Numbered(i), "alice", 1, Bad, 1});
    return steps;
}

std::vector<Step> Then(std::vector<Step> steps, std::initializer_list<Step> more) {
    steps.insert(steps.end(), more);
    return steps;
}

// The twentieth failure, at 0 s, starts the pace: the name is refused at 0 s and 29 s, then gets
// one login at 30 s, one at 60 s and one at 90 s, whichever client asks and although the login at
// 60 s succeeded. Another name is not held back. Once the 900 s window is over, three logins pass
// at the same instant.
INSTANTIATE_TEST_SUITE_P(
    NamePace, LoginBudgetsTest,
    ::testing::Values(
        BudgetCase{"OneLoginOfTheNameEveryThirtySecondsFromAnyClient",
                   Only(0, 5, 20),
                   Then(TwentyFailuresFromTwentyClients(),
                        {{0ms, "192.0.2.1", "alice", 3, Bad, 0, Refusal::NamePace},
                         {29s, "192.0.2.2", "alice", 1, Bad, 0, Refusal::NamePace},
                         {1s, "192.0.2.3", "alice", 3, Bad, 1, Refusal::NamePace},
                         {30s, "192.0.2.4", "alice", 3, Ok, 1, Refusal::NamePace},
                         // The player's success does not lift the pace its strangers earned.
                         {30s, "192.0.2.4", "alice", 2, Ok, 1, Refusal::NamePace},
                         {0ms, "192.0.2.5", "bob", 3, Bad, 3}})},
        BudgetCase{"ThePaceEndsWithTheWindow",
                   Only(0, 5, 20),
                   Then(TwentyFailuresFromTwentyClients(),
                        {{900s, "192.0.2.1", "alice", 3, Bad, 3}})},
        BudgetCase{"ZeroTurnsThePaceOff",
                   Only(0, 5, 0),
                   Then(TwentyFailuresFromTwentyClients(), {{0ms, "192.0.2.1", "alice", 3, Bad, 3}})}),
    [](const auto& test) { return std::string(test.param.Label); });

// Attempts that have begun but not finished must already take up room in the budgets; otherwise a
// burst of parallel logins would all pass before the first failure was counted.
TEST(LoginBudgetsInFlightTest, LoginsStillAskingTheShardsCountAgainstTheFailureBudgets) {
    struct Case {
        const char* Label;
        Limits Set;
        std::vector<std::string> Clients;  // one login each, all in flight together
        int ExpectedAllowed;
        Refusal ExpectedRefusal;
    };
    std::vector<std::string> sixty;
    for (std::size_t i = 0; i < 60; ++i) sixty.push_back(Numbered(i));
    // Twelve logins of one pair stop at its limit of 5. Sixty clients with one login each never
    // fill a pair, so the limit of 20 on the name stops the other 40.
    const std::vector<Case> cases{
        {"one client and name", Only(0, 5, 0), std::vector<std::string>(12, "192.0.2.1"), 5, Refusal::Failures},
        {"one name from sixty clients", Only(0, 5, 20), sixty, 20, Refusal::NamePace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Budgets budgets(c.Set);
        std::vector<LoginBudgets::Attempt> inFlight;
        int allowed = 0;
        for (const auto& client : c.Clients) {
            // Begins directly instead of through Try, which would finish the attempt at once.
            LoginBudgets::Attempt attempt = budgets.Tested.Begin(Address(client), "alice");
            if (attempt.Refused() == Refusal::None) {
                ++allowed;
                // Moving the attempt into the vector keeps it open; left in the loop's variable it
                // would end with this round.
                inFlight.push_back(std::move(attempt));
            } else {
                EXPECT_EQ(attempt.Refused(), c.ExpectedRefusal);
            }
        }
        EXPECT_EQ(allowed, c.ExpectedAllowed);
        // Ended without an answer (the appliance stopped): nothing is counted against the pair.
        inFlight.clear();
        // The places held by the dropped attempts are free again, so the same client and name
        // pass.
        EXPECT_EQ(budgets.Try(c.Clients.front(), "alice"), Refusal::None);
    }
}

TEST(LoginBudgetsRefusalLineTest, TheFirstRefusalOfEachKindPerClientAndMinuteIsWorthALine) {
    // One login a minute and one failure per pair, so that a single client can be refused for
    // either reason.
    Budgets budgets(Only(1, 1, 0));
    auto worth = [&](const std::string& client, const std::string& name) {
        LoginBudgets::Attempt attempt = budgets.Tested.Begin(Address(client), name);
        EXPECT_NE(attempt.Refused(), Refusal::None);
        return attempt.WorthALine();
    };
    // This one login uses up both the client's rate and alice's pair. After it alice is refused
    // for her failures, while bob and carol, who have none, are refused for the client's rate.
    ASSERT_EQ(budgets.Try("192.0.2.1", "alice"), Refusal::None);
    EXPECT_TRUE(worth("192.0.2.1", "alice")) << "failures";
    EXPECT_FALSE(worth("192.0.2.1", "alice"));
    EXPECT_TRUE(worth("192.0.2.1", "bob")) << "the rate, another kind";
    EXPECT_FALSE(worth("192.0.2.1", "carol"));
    ASSERT_EQ(budgets.Try("192.0.2.2", "bob"), Refusal::None);
    EXPECT_TRUE(worth("192.0.2.2", "carol")) << "another client";
    budgets.Now += 1min;
    // The rate has earned a login again by now, but alice's pair is held for 900 s, so this is
    // still a refusal.
    EXPECT_TRUE(worth("192.0.2.1", "alice")) << "a minute later";
}

TEST(LoginBudgetsBoundTest, AFloodOfClientsAndNamesKeepsTheTablesAtTheirCapacityAndForgetsTheOldestFirst) {
    struct Case {
        const char* Label;
        Limits Set;
        // Reads the size of the one table that the case fills.
        std::function<std::size_t(const LoginBudgets&)> Tracked;
        bool ByName;  // each login of the flood has a name of its own
    };
    // Each case switches on one limit with a value of 1. A second login is then refused as long as
    // its entry is remembered, and one that passes shows that the entry was dropped.
    const std::vector<Case> cases{
        {"clients", {.LoginsPerMinute = 1, .MaxFailures = 0, .MaxFailuresPerName = 0, .Capacity = 1000},
         [](const LoginBudgets& b) { return b.TrackedClients(); }, false},
        {"pairs", {.LoginsPerMinute = 0, .MaxFailures = 1, .MaxFailuresPerName = 0, .Capacity = 1000},
         [](const LoginBudgets& b) { return b.TrackedPairs(); }, false},
        {"names", {.LoginsPerMinute = 0, .MaxFailures = 0, .MaxFailuresPerName = 1, .Capacity = 1000},
         [](const LoginBudgets& b) { return b.TrackedNames(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Budgets budgets(c.Set);
        // The names table grows only with new names, so that case gives each login its own. For
        // clients and pairs the new address is enough.
        auto login = [&](std::size_t i) { return budgets.Try(Numbered(i), c.ByName ? "n" + std::to_string(i) : "a"); };
        for (std::size_t i = 0; i < 5000; ++i) {
            ASSERT_EQ(login(i), Refusal::None);
            // Gives the entries different ages, so that there is an oldest one. The whole flood
            // spans 5 s, too little for an entry to run out by itself.
            budgets.Now += 1ms;
        }
        EXPECT_EQ(c.Tracked(budgets.Tested), 1000u);
        // One more second frees nothing: the rate needs 60 s for its next login, the pace of a
        // name 30 s, and a pair's window lasts 900 s.
        budgets.Now += 1s;
        EXPECT_NE(login(4999), Refusal::None) << "the newest is remembered";
        EXPECT_EQ(login(0), Refusal::None) << "the oldest was forgotten";
        // Login 0 made a new entry in a full table, so another one had to go for the size to stay
        // at 1000.
        EXPECT_EQ(c.Tracked(budgets.Tested), 1000u);
    }
}

TEST(LoginBudgetsBoundTest, LimitsTurnedOffKeepNoState) {
    Budgets budgets(Only(0, 0, 0));
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(budgets.Try(Numbered(i), "a"), Refusal::None);
    // The counts are unsigned, so a sum of zero means that each table is empty.
    EXPECT_EQ(budgets.Tested.TrackedClients() + budgets.Tested.TrackedPairs() + budgets.Tested.TrackedNames(), 0u);
}

// An attempt is not default-constructible, which a future's value must be.
boost::asio::awaitable<std::optional<LoginBudgets::Attempt>> BeginAt(LoginBudgets& budgets,
                                                                     boost::asio::ip::address client, std::string name) {
    // The budgets are taken by reference and must outlive the coroutine, while the address and the
    // name are copies in its frame, so callers may pass temporaries.
    auto beginning = budgets.BeginAsync(client, std::move(name));
    co_return co_await std::move(beginning);
}

// Appliances of one cluster, each with its own budgets and clock, sharing one store of counts.
struct Cluster {
    explicit Cluster(Limits limits) {
        // The three instances read the same Now and point to the same Shared. Nothing in Try moves
        // the clock, so the logins of a case all happen at one instant.
        for (auto& appliance : Appliances) appliance.emplace(limits, [this] { return Now; }, &Shared);
    }

    Refusal Try(std::size_t appliance, const std::string& address, const std::string& name, Outcome outcome) {
        // The result is used on the next line, so this login has been decided before the next one
        // begins; logins in the cluster never overlap.
        std::optional<LoginBudgets::Attempt> attempt = testing::RunToEnd(BeginAt(*Appliances[appliance], Address(address), name));
        const Refusal refused = attempt->Refused();
        if (refused == Refusal::None) attempt->Finish(outcome);
        return refused;
    }

    std::chrono::steady_clock::time_point Now{std::chrono::hours(10'000)};
    testing::MemoryFailureCounts Shared;
    // The optional gives the array empty elements until the constructor builds each with its
    // limits. Declared last, the instances are destroyed first, while the store they point to
    // still exists.
    std::array<std::optional<LoginBudgets>, 3> Appliances;
};

TEST(LoginBudgetsInClusterTest, ThreeAppliancesAllowWhatOneWould) {
    struct Login {
        std::size_t Appliance;
        std::string Client;
        std::string Name;
        Outcome Ended;
        Refusal Expected;
    };
    struct Case {
        const char* Label;
        Limits Set;
        bool Reachable;
        std::vector<Login> Logins;
    };
    // Sends logins of alice round the appliances, each expected to pass: five from appliance 1 go
    // to 1, 2, 0, 1, 2.
    const auto spread = [](int count, std::size_t from, const std::string& client, Outcome ended) {
        std::vector<Login> logins;
        for (int i = 0; i < count; ++i) logins.push_back({(from + i) % 3, client, "alice", ended, Refusal::None});
        return logins;
    };
    const auto join = [](std::vector<std::vector<Login>> parts) {
        std::vector<Login> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // First case: five failures land on appliances 0, 1, 2, 0, 1, and then each of the three
    // refuses the pair, also in capitals. Second: the success wipes out four failures, so five
    // more fit before a refusal. Third: three failures at appliance 0 bring the name to its limit
    // everywhere, but appliances 1 and 2 each let one login through before their own pace holds
    // the next. Fourth: without the shared counts appliance 0 refuses after its own five, and
    // appliance 1 knows nothing of them.
    const std::vector<Case> cases{
        {"a pair's failures at any of them count at all", Only(0, 5, 0), true,
         join({spread(5, 0, "192.0.2.1", Bad),
               {{0, "192.0.2.1", "ALICE", Bad, Refusal::Failures},
                {1, "192.0.2.1", "alice", Bad, Refusal::Failures},
                {2, "192.0.2.1", "alice", Bad, Refusal::Failures},
                {2, "192.0.2.1", "bob", Bad, Refusal::None},
                {2, "192.0.2.2", "alice", Bad, Refusal::None}}})},
        {"a success at one clears the pair's count at all", Only(0, 5, 0), true,
         join({spread(4, 0, "192.0.2.1", Bad), spread(1, 2, "192.0.2.1", Ok), spread(5, 1, "192.0.2.1", Bad),
               {{0, "192.0.2.1", "alice", Bad, Refusal::Failures}}})},
        {"a name's failures from every client count at all; its pace is each appliance's", Only(0, 0, 3), true,
         {{0, "192.0.2.1", "alice", Bad, Refusal::None},
          {0, "192.0.2.2", "alice", Bad, Refusal::None},
          {0, "192.0.2.3", "alice", Bad, Refusal::None},
          {0, "192.0.2.4", "alice", Bad, Refusal::NamePace},
          {1, "192.0.2.5", "alice", Bad, Refusal::None},
          {1, "192.0.2.6", "alice", Bad, Refusal::NamePace},
          {2, "192.0.2.7", "alice", Ok, Refusal::None},
          {2, "192.0.2.8", "alice", Ok, Refusal::NamePace}}},
        {"counts that cannot be read leave each appliance its own", Only(0, 5, 0), false,
         join({std::vector<Login>(5, {0, "192.0.2.1", "alice", Bad, Refusal::None}),
               {{0, "192.0.2.1", "alice", Bad, Refusal::Failures}, {1, "192.0.2.1", "alice", Bad, Refusal::None}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Cluster cluster(c.Set);
        // Set before the first login, so the store is reachable or not for the whole case.
        cluster.Shared.Reachable = c.Reachable;
        int index = 0;
        for (const Login& login : c.Logins) {
            SCOPED_TRACE("login " + std::to_string(index++) + " at " + std::to_string(login.Appliance));
            EXPECT_EQ(cluster.Try(login.Appliance, login.Client, login.Name, login.Ended), login.Expected);
        }
    }
}

TEST(LoginBudgetsInClusterTest, AFailureCountsBothBudgetsAndASuccessWritesOnlyWhereACountExists) {
    // With the pair limit and the name limit both on, one failure has two counts to write; the
    // rate is off and cannot interfere.
    Cluster cluster(Only(0, 5, 20));
    ASSERT_EQ(cluster.Try(0, "192.0.2.1", "alice", Ok), Refusal::None);
    EXPECT_EQ(cluster.Shared.Writes, 0) << "no count, nothing to clear";
    // Written with a capital here and without one in the success below, which still has to find
    // the same pair.
    ASSERT_EQ(cluster.Try(1, "192.0.2.1", "Alice", Bad), Refusal::None);
    ASSERT_EQ(cluster.Shared.Stored.size(), 2u);
    for (const auto& [key, count] : cluster.Shared.Stored) {
        EXPECT_EQ(count.Failures, 1u) << key;
        // The end of the window is measured on the store's own clock, not on the steady clock of
        // the cluster.
        EXPECT_EQ(count.WindowEnd, cluster.Shared.Now.AddSeconds(900)) << key;
    }
    ASSERT_EQ(cluster.Try(2, "192.0.2.1", "alice", Ok), Refusal::None);
    // The failure wrote twice, for the pair and for the name, and this success once, to clear the
    // pair.
    EXPECT_EQ(cluster.Shared.Writes, 3);
    ASSERT_EQ(cluster.Shared.Stored.size(), 1u) << "the name's count stays: a success says nothing of others' guesses";
    // A reverse search limited to position 0 matches only a prefix, so this holds only if the
    // remaining key starts with it.
    EXPECT_EQ(cluster.Shared.Stored.begin()->first.rfind("login-name/", 0), 0u);
}

TEST(ClientKeyTest, StandsForTheClientOfAnAddress) {
    // A mapped IPv4 address becomes the plain one, and other IPv6 addresses keep only their first
    // 64 bits. The single set bit of ::1 lies in the other half, so :: is left.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:abcd::1", "2001:db8:1:2::"},
        {"::1", "::"},
    };
    for (const auto& [address, client] : cases) {
        EXPECT_EQ(ClientKey::Of(Address(address)).ToString(), client) << address;
    }
    // IPv4 addresses are not shortened: two neighbours remain two clients.
    EXPECT_NE(ClientKey::Of(Address("192.0.2.1")), ClientKey::Of(Address("192.0.2.2")));
}

}  // namespace
}  // namespace quorvel
