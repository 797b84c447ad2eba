/*
 * Checks the account store kept in etcd, above all what happens when several appliances use the
 * same accounts at the same time. Appliances are played within one process: each has its own
 * client and store over the test's prefix, so what one knows of another's changes comes through
 * etcd. The races run on threads that are joined before the fixture's own store reads the outcome.
 * One test puts the SQLite store and this one through the same table of changes by way of their
 * common interface, so a difference in answers or security stamps shows up there. The setup token
 * is shared in the same manner, by two managers over one key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AuthStore.h"
#include "accounts/EtcdAccountStore.h"
#include "accounts/EtcdSecretSlot.h"
#include "accounts/SetupTokenManager.h"
#include "core/Text.h"
#include "cluster/EtcdTestMember.h"

namespace quorvel {
namespace {

using quorvel::testing::EtcdTestMember;
using quorvel::testing::FastWorkFactor;

// One etcd member for the whole suite; every test works under a prefix of its own.
class EtcdAccountsTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one member instead of each
    // starting its own. The matching teardown deletes it explicitly, since a plain static pointer
    // would never be freed.
    static void SetUpTestSuite() { member_ = new EtcdTestMember(); }
    static void TearDownTestSuite() {
        delete member_;
        member_ = nullptr;
    }

    // The prefix contains the running test's name, for example
    // "/test-ConcurrentChangesToOneAccountAreAllKept/". Keys left by one test therefore stay out
    // of sight of the others on the shared member.
    EtcdAccountsTest()
        : prefix_("/test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/"),
          etcd_(member_->Settings()),
          store_(etcd_, prefix_, FastWorkFactor) {}

    // Another appliance: its own client and store over the same prefix.
    struct Appliance {
        // Store is built from Etcd, so Etcd has to be declared first. The accounts can be used
        // right away; unlike the SQLite store, no Initialize is called.
        Appliance(const std::string& prefix) : Etcd(member_->Settings()), Store(Etcd, prefix, FastWorkFactor) {}
        EtcdClient Etcd;
        EtcdAccountStore Store;
    };

    // The password follows from the name: "ops" gets "pw-ops", which the tests use to sign in. An
    // account refused or missing ends the test through the exception from Get.
    int64_t Create(const std::string& name, std::string_view role = Roles::Admin) {
        EXPECT_TRUE(store_.CreateUser(name, "pw-" + name, role).Created);
        return Get(name).Id;
    }
    AuthUser Get(const std::string& name) {
        auto user = store_.GetUser(name);
        if (!user) throw std::runtime_error("no account " + name);
        return *user;
    }

    static EtcdTestMember* member_;
    // Declared in the order of use: store_ takes both etcd_ and prefix_, and is destroyed before
    // them.
    std::string prefix_;
    EtcdClient etcd_;
    EtcdAccountStore store_;
};

EtcdTestMember* EtcdAccountsTest::member_ = nullptr;

TEST_F(EtcdAccountsTest, AnAccountMadeAtOneApplianceIsTheSameAccountAtAnother) {
    EXPECT_FALSE(store_.HasUsers());
    const int64_t root = Create("root", Roles::SuperAdmin);
    const int64_t ops = Create("ops");
    EXPECT_NE(root, ops);

    // Built after the accounts were written, so what it sees must have been read from etcd.
    Appliance other(prefix_);
    EXPECT_TRUE(other.Store.HasUsers());
    auto seen = other.Store.ValidateCredentials("ops", "pw-ops");
    ASSERT_TRUE(seen);
    const AuthUser made = Get("ops");
    EXPECT_EQ(seen->Id, made.Id);
    EXPECT_EQ(seen->PasswordHash, made.PasswordHash);
    EXPECT_EQ(seen->SecurityStamp, made.SecurityStamp);
    EXPECT_EQ(seen->CreatedUtc, made.CreatedUtc);
    EXPECT_FALSE(seen->LastLoginUtc);
    EXPECT_FALSE(other.Store.ValidateCredentials("ops", "wrong"));
    EXPECT_FALSE(other.Store.ValidateCredentials("nobody", "pw-ops"));

    // The login is recorded at the other appliance and read back here. The security stamp has to
    // survive it, as a new stamp marks changes that end sessions.
    other.Store.UpdateLastLogin(ops);
    EXPECT_TRUE(Get("ops").LastLoginUtc);
    EXPECT_EQ(Get("ops").SecurityStamp, made.SecurityStamp) << "a sign-in keeps the sessions";

    // Names are exact; a look-alike made at the other appliance is refused here.
    EXPECT_FALSE(store_.GetUser("OPS"));
    auto lookAlike = other.Store.CreateUser("Ops", "x", Roles::Admin);
    EXPECT_FALSE(lookAlike.Created);
    EXPECT_EQ(lookAlike.SimilarTo, "ops");
    // As in the SQLite store, an exact duplicate throws while a look-alike is only refused. The
    // expected type is the general runtime_error, since no SQLite error can arise here.
    EXPECT_THROW(other.Store.CreateUser("ops", "x", Roles::Admin), std::runtime_error);

    std::vector<std::string> names;
    for (const auto& user : other.Store.GetUsers()) names.push_back(user.Username);
    EXPECT_EQ(names, (std::vector<std::string>{"ops", "root"}));
}

// The same changes, the same answers and the same stamps as the SQLite store.
TEST_F(EtcdAccountsTest, ChangesAnswerAndRestampLikeTheFileStore) {
    testing::TempDirectory dir;
    AuthStore file(dir.File("auth.db"), SqliteConnection::DefaultLockWait, FastWorkFactor);
    file.Initialize();
    // Both stores are driven through AccountStore pointers, so the same code and the same
    // expectations apply to each.
    for (AccountStore* store : std::vector<AccountStore*>{&file, &store_}) {
        SCOPED_TRACE(store == &file ? "file" : "etcd");
        ASSERT_TRUE(store->CreateUser("root", "pw", Roles::SuperAdmin).Created);
        ASSERT_TRUE(store->CreateUser("ops", "pw", Roles::Admin).Created);
        const int64_t root = store->GetUser("root")->Id;
        const int64_t ops = store->GetUser("ops")->Id;
        // Result is what the change must return, and NewStamp whether the security stamp of ops
        // must differ afterwards.
        struct Case {
            const char* Name;
            std::function<bool()> Change;
            bool Result;
            bool NewStamp;
        };
        // The order of the rows matters, as each starts from the state the previous one left. A
        // repeated change still returns true because the account exists, but keeps the stamp
        // because nothing changed. By the time root is tried, ops is an Admin again, which makes
        // root the last SuperAdmin.
        const Case cases[] = {
            {"disable", [&] { return store->DisableUser(ops); }, true, true},
            {"disable again", [&] { return store->DisableUser(ops); }, true, false},
            {"enable", [&] { return store->EnableUser(ops); }, true, true},
            {"enable again", [&] { return store->EnableUser(ops); }, true, false},
            {"promote", [&] { return store->PromoteToSuperAdmin(ops); }, true, true},
            {"promote again", [&] { return store->PromoteToSuperAdmin(ops); }, true, false},
            {"demote", [&] { return store->DemoteToAdmin(ops); }, true, true},
            {"demote an Admin", [&] { return store->DemoteToAdmin(ops); }, true, false},
            {"reset the password", [&] { return store->ResetPassword(ops, "new"); }, true, true},
            {"a new stamp alone", [&] { return store->RenewSecurityStamp(ops); }, true, true},
            {"refused: disable the last SuperAdmin", [&] { return store->DisableUser(root); }, false, false},
            {"refused: demote the last SuperAdmin", [&] { return store->DemoteToAdmin(root); }, false, false},
            {"no such account", [&] { return store->EnableUser(ops + 1000); }, false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            // The stamp watched is that of ops in every row, including those that act on root.
            const std::string before = store->GetUser("ops")->SecurityStamp;
            const uint64_t changes = store->ChangeCount();
            EXPECT_EQ(c.Change(), c.Result);
            EXPECT_EQ(store->GetUser("ops")->SecurityStamp != before, c.NewStamp);
            // Only growth is required, and only when the stamp is new; the table does not fix by
            // how much the count moves, nor what it does after a change without effect.
            if (c.NewStamp) {
                EXPECT_GT(store->ChangeCount(), changes);
            }
        }
        EXPECT_TRUE(store->ValidateCredentials("ops", "new"));
        EXPECT_EQ(store->GetUser("root")->Role, Roles::SuperAdmin);
        // A stamp passed by the caller is stored as given instead of a generated one.
        EXPECT_TRUE(store->ResetPassword(ops, "newer", "CHOSEN-STAMP"));
        EXPECT_EQ(store->GetUser("ops")->SecurityStamp, "CHOSEN-STAMP");
    }
}

// Two appliances each take away one of the last two SuperAdmins at the same
// moment, round after round: one of them is always refused.
TEST_F(EtcdAccountsTest, OfTwoAppliancesRemovingTheLastTwoSuperAdminsAtOnceOneIsRefused) {
    const int64_t first = Create("first", Roles::SuperAdmin);
    const int64_t second = Create("second", Roles::SuperAdmin);
    Appliance one(prefix_);
    Appliance two(prefix_);
    using ChangeById = bool (AccountStore::*)(int64_t) const;
    // Pointers to members of the base class, so a call through them reaches the override in
    // EtcdAccountStore.
    const ChangeById changes[] = {&AccountStore::DemoteToAdmin, &AccountStore::DisableUser};
    constexpr int Rounds = 20;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        // The two remainders run through the four pairings: round 0 demotes at both, round 1
        // disables at one and demotes at two, round 2 does the reverse, and round 3 disables at
        // both. Twenty rounds give each pairing five times.
        const ChangeById atOne = changes[round % 2];
        const ChangeById atTwo = changes[(round / 2) % 2];
        std::atomic<int> ready{0};
        bool oneDid = false;
        bool twoDid = false;
        auto race = [&ready](const EtcdAccountStore& store, ChangeById change, int64_t id, bool& did) {
            // Each thread announces itself and then spins until both have arrived, so that the two
            // changes start as close together as possible. Without this the first thread could be
            // done before the second began.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            did = (store.*change)(id);
        };
        // std::thread copies its arguments, so the store and the result flag go in through
        // reference wrappers. Each flag is written by one thread and read only after the join, so
        // it needs no lock.
        std::thread a(race, std::cref(one.Store), atOne, first, std::ref(oneDid));
        std::thread b(race, std::cref(two.Store), atTwo, second, std::ref(twoDid));
        a.join();
        b.join();
        // Exactly one may succeed. Two successes would leave no enabled SuperAdmin, and two
        // refusals would turn down a change that was allowed.
        EXPECT_NE(oneDid, twoDid);
        int enabledSuperAdmins = 0;
        for (const auto& user : store_.GetUsers()) {
            enabledSuperAdmins += user.Enabled && user.Role == Roles::SuperAdmin;
        }
        EXPECT_EQ(enabledSuperAdmins, 1);
        // Both SuperAdmins again for the next round.
        ASSERT_TRUE(store_.EnableUser(first) && store_.EnableUser(second));
        ASSERT_TRUE(store_.PromoteToSuperAdmin(first) && store_.PromoteToSuperAdmin(second));
    }
}

// Changes to one account at several appliances at once: none is lost.
TEST_F(EtcdAccountsTest, ConcurrentChangesToOneAccountAreAllKept) {
    const int64_t ops = Create("ops");
    Create("root", Roles::SuperAdmin);
    constexpr int Appliances = 3;
    constexpr int LoginsEach = 15;
    std::vector<std::unique_ptr<Appliance>> appliances;
    for (int i = 0; i < Appliances; ++i) appliances.push_back(std::make_unique<Appliance>(prefix_));
    std::vector<std::thread> threads;
    for (auto& appliance : appliances) {
        // The capture binds to the store itself and not to the loop variable, which names another
        // appliance in the next pass.
        threads.emplace_back([&store = appliance->Store, ops] {
            for (int i = 0; i < LoginsEach; ++i) store.UpdateLastLogin(ops);
        });
    }
    // Meanwhile the password changes at this one: the sign-ins must not write the old hash back.
    ASSERT_TRUE(store_.ResetPassword(ops, "changed", "STAMP-AFTER-RESET"));
    // The 45 sign-ins, 15 at each of 3 appliances, must be finished before the account is read.
    for (auto& thread : threads) thread.join();
    const AuthUser after = Get("ops");
    // Whichever write came last, it has to build on the others: a login after the reset keeps the
    // new hash and stamp, and a reset after a login keeps the login time.
    EXPECT_EQ(after.SecurityStamp, "STAMP-AFTER-RESET");
    EXPECT_TRUE(store_.ValidateCredentials("ops", "changed"));
    EXPECT_TRUE(after.LastLoginUtc);
}

TEST_F(EtcdAccountsTest, ConcurrentCreatesGetDistinctIdsAndOneLookAlikeWins) {
    Appliance one(prefix_);
    Appliance two(prefix_);
    // Sized before the threads start, so each writes to its own element and the vector never grows
    // under them.
    std::vector<AccountStore::NewUser> results(2);
    std::thread a([&] { results[0] = one.Store.CreateUser("Alice", "x", Roles::Admin); });
    std::thread b([&] { results[1] = two.Store.CreateUser("alice", "x", Roles::Admin); });
    a.join();
    b.join();
    EXPECT_NE(results[0].Created, results[1].Created) << "look-alikes made at once: one only";
    std::set<int64_t> ids;
    std::vector<std::thread> creators;
    for (int i = 0; i < 6; ++i) {
        // Odd numbers go to one and even numbers to two, three names each. i is captured by value
        // because the loop goes on while the threads run.
        creators.emplace_back([&, i] { (i % 2 ? one.Store : two.Store).CreateUser("user" + std::to_string(i), "x", Roles::Admin); });
    }
    for (auto& thread : creators) thread.join();
    for (const auto& user : store_.GetUsers()) ids.insert(user.Id);
    // Seven accounts: the six numbered users and the one winner of the Alice pair. A set drops
    // repeats, so an id given out twice would make it smaller.
    EXPECT_EQ(ids.size(), 7u);
}

// The change count a session cache empties itself by moves with changes made
// at another appliance too, not only with this one's.
TEST_F(EtcdAccountsTest, AChangeAtAnotherApplianceMovesTheChangeCountHere) {
    const int64_t ops = Create("ops");
    Appliance other(prefix_);
    // Until the watch has started, every count is a guess; wait for it to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken from the appliance that does not make the change, so the increase has to arrive from
    // etcd and not from a local counter.
    const uint64_t before = other.Store.ChangeCount();
    ASSERT_TRUE(store_.RenewSecurityStamp(ops));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The news comes asynchronously, so the count is polled every 5 ms for at most two seconds.
    // The loop ends either way, and the check after it decides.
    while (other.Store.ChangeCount() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(other.Store.ChangeCount(), before);
}

TEST_F(EtcdAccountsTest, TheSetupTokenIsSharedAndEndsEverywhereWhenUsed) {
    Appliance other(prefix_);
    // Two managers with separate clients point at the same key, so the token is their only common
    // state.
    SetupTokenManager here(std::make_shared<EtcdSecretSlot>(etcd_, prefix_ + "setup/token"));
    SetupTokenManager there(std::make_shared<EtcdSecretSlot>(other.Etcd, prefix_ + "setup/token"));
    const std::string token = here.GetOrCreateToken();
    EXPECT_TRUE(quorvel::testing::IsGeneratedTokenForm(token)) << token;
    // The second manager has to return the token already stored, not make one of its own.
    EXPECT_EQ(there.GetOrCreateToken(), token);
    // The lower-case form is accepted as well, so letter case does not matter when the token is
    // typed in.
    EXPECT_TRUE(there.ValidateToken(Text::ToLowerInvariant(token)));
    there.InvalidateToken();
    // The manager that created the token must refuse it once the other has ended it, so it cannot
    // rely on a copy it kept. Ending it a second time does no harm.
    EXPECT_FALSE(here.ValidateToken(token));
    EXPECT_NO_THROW(here.InvalidateToken());
}

}  // namespace
}  // namespace quorvel
