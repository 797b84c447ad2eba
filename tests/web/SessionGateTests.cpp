// The parts behind the per-request session check: the account cache, the set
// of ended sessions, and the gate that puts them together.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "accounts/AccountsTestSupport.h"
#include "accounts/AuthStore.h"
#include "core/BlockingPool.h"
#include "support/TempDirectory.h"
#include "web/CachedSessionAccounts.h"
#include "web/EndedSessions.h"
#include "web/SessionGate.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Runs the work to its end on the calling thread and returns its value. Work that fails throws its
// exception out of io.run() to the caller.
template <typename T>
T Await(asio::awaitable<T> work) {
    asio::io_context io;
    // Optional, so that T needs no default constructor and an unfinished run can be told apart
    // from a result.
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        result = std::move(value);
    });
    io.run();
    // The loop also ends when it runs out of work before the coroutine completes; without this
    // check an empty optional would be read.
    if (!result) throw std::logic_error("the work did not finish");
    return std::move(*result);
}

class SessionAccountsTest : public ::testing::Test {
protected:
    SessionAccountsTest() {
        accounts_.Initialize();
        accounts_.CreateUser("alice", "pw", Roles::SuperAdmin);
        accounts_.CreateUser("bob", "pw", Roles::Admin);
    }

    std::optional<SessionAccount> Find(const CachedSessionAccounts& cache, const std::string& name) {
        return Await(cache.FindAsync(name));
    }
    // Goes to the database file directly, past AuthStore, so the store has no chance to announce
    // the change.
    void DeleteByHand(const std::string& name) {
        testing::RawExecute(dir_.File("auth.db"), "DELETE FROM Users WHERE Username = '" + name + "'");
    }

    // Declared before the store because members are built in this order and destroyed in reverse:
    // the directory has to exist before the database is opened and must outlast it.
    testing::TempDirectory dir_;
    AuthStore accounts_{dir_.File("auth.db"), SqliteConnection::DefaultLockWait, testing::FastWorkFactor};
    BlockingPool pool_{1};
};

// A row removed behind the store's back stays remembered until its time to
// live has passed; any change through the store forgets everything at once.
TEST_F(SessionAccountsTest, RemembersUntilTheStoreChangesOrTheTimeToLivePasses) {
    CachedSessionAccounts cache(accounts_, pool_, 200ms);
    auto alice = Find(cache, "alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->Role, "SuperAdmin");
    EXPECT_EQ(alice->SecurityStamp, accounts_.GetUser("alice")->SecurityStamp);
    EXPECT_FALSE(Find(cache, "nobody"));

    DeleteByHand("alice");
    accounts_.CreateUser("nobody", "pw", Roles::Admin);  // a change: forgets both
    // Alice was found a moment ago and nothing told the cache of her deletion, so only the store's
    // change for another user can have dropped her entry.
    EXPECT_FALSE(Find(cache, "alice"));
    EXPECT_TRUE(Find(cache, "nobody"));

    ASSERT_TRUE(Find(cache, "bob"));
    DeleteByHand("bob");
    ASSERT_TRUE(Find(cache, "bob")) << "nothing tells the cache of a change by hand";
    // Longer than the 200 ms time to live, so the entry for bob is out of date and the next lookup
    // goes back to the store.
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(Find(cache, "bob"));
}

TEST_F(SessionAccountsTest, ASessionEndsEverywhereWhenTheEndedSetIsFull) {
    CachedSessionAccounts cache(accounts_, pool_);
    // Room for a single ended session, so the second sign-out already finds the set full. The
    // lifetime is seven days, so no ticket expires during the test.
    SessionGate gate(std::string(32, 'k'), cache, 7 * 24 * 3600.0, /*endedCapacity=*/1);
    const UtcTime now = MakeUtcTime(2025, 3, 7, 18, 0, 0);
    auto account = *accounts_.GetUser("bob");
    SessionIdentity identity;
    identity.Name = "bob";
    auto first = gate.SignIn(identity, account.SecurityStamp, now);
    auto second = gate.SignIn(identity, account.SecurityStamp, now);
    auto third = gate.SignIn(identity, account.SecurityStamp, now);
    auto resolve = [&](const SessionTicket& ticket) {
        // Goes the way of a real request: the ticket is sealed into the cookie and resolved one
        // second after sign-in, so a refusal can only come from the session having been ended.
        SessionGate::Request request(http::verb::get, "/api/me", 11);
        request.set(http::field::cookie, "QuorvelAuth=" + gate.Seal(ticket));
        return Await(gate.ResolveAsync(request, now.AddSeconds(1))).Session.has_value();
    };
    const SessionAccount bob{account.Id, account.Role, true, account.SecurityStamp};

    // Await needs a coroutine that returns a value, so the call is wrapped in one that returns
    // true. The lambda is a temporary, but it lives until the end of the full expression, and
    // Await has finished by then.
    Await([&]() -> asio::awaitable<bool> { co_await gate.EndAsync(first, bob, now); co_return true; }());
    EXPECT_FALSE(resolve(first));
    EXPECT_TRUE(resolve(second));
    Await([&]() -> asio::awaitable<bool> { co_await gate.EndAsync(second, bob, now); co_return true; }());
    // Still the first session's entry; the second could not be added and had to be ended in
    // another way.
    EXPECT_EQ(gate.EndedCount(), 1u);
    EXPECT_FALSE(resolve(second));
    // The third ticket was never ended itself. It carries the old stamp, so renewing the stamp
    // ends each session bob has, which is the price of a full set.
    EXPECT_FALSE(resolve(third)) << "with no room, the account's stamp is renewed";
    EXPECT_NE(accounts_.GetUser("bob")->SecurityStamp, account.SecurityStamp);
}

TEST(EndedSessionsTest, KeepsEachIdUntilItsTicketsExpireAndTakesNoMoreThanItsCapacity) {
    EndedSessions ended(2);
    const UtcTime now = MakeUtcTime(2025, 3, 7, 18, 0, 0);
    EXPECT_TRUE(ended.TryAdd("a", now.AddSeconds(60), now));
    EXPECT_TRUE(ended.TryAdd("b", now.AddSeconds(120), now));
    // The set already holds two of two, but an id that is in it needs no new place, so this
    // succeeds.
    EXPECT_TRUE(ended.TryAdd("a", now.AddSeconds(30), now)) << "already there";
    // Ten seconds in, neither entry has expired, so there is nothing to drop and the new id is
    // refused.
    EXPECT_FALSE(ended.TryAdd("c", now.AddSeconds(120), now.AddSeconds(10)));
    EXPECT_TRUE(ended.Contains("a"));
    EXPECT_FALSE(ended.Contains("c"));
    // Once "a" has expired its place is free.
    EXPECT_TRUE(ended.TryAdd("c", now.AddSeconds(120), now.AddSeconds(61)));
    // Contains is given no time. The entry, due at 60, went when TryAdd was called with second 61,
    // and b stays because it runs until 120.
    EXPECT_FALSE(ended.Contains("a"));
    EXPECT_TRUE(ended.Contains("b"));
    EXPECT_TRUE(ended.Contains("c"));
    EXPECT_EQ(ended.Count(), 2u);
}

}  // namespace
}  // namespace quorvel
