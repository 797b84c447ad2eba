/*
 * Puts AuthStore under load from many threads on one database file: while another connection holds
 * a lock, while super admins are disabled and demoted at once, and while sign-ins and reads
 * overlap with hardly any lock wait. Threads run their store calls inside Failures::Guard, because
 * an exception leaving a thread's function would end the whole process. The tests join their
 * threads first and then check the collected messages and the final state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AuthStore.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TempDirectory;

// Collects the first failure of any thread, so the test reports it.
class Failures {
public:
    // Runs the body on the calling thread and keeps the text of a std::exception it throws; the
    // rest of that body is skipped and the caller goes on. Each failing call adds one message.
    template <typename F>
    void Guard(F&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            messages_.push_back(e.what());
        }
    }
    // Returns a copy made under the lock, so the caller's list does not change if a thread adds a
    // message later.
    std::vector<std::string> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Adds 1 for an account that has the role and is enabled, otherwise 0. The count comes from a
// single GetUsers call.
int EnabledSuperAdmins(const AuthStore& store) {
    int count = 0;
    for (const auto& user : store.GetUsers()) count += user.Role == Roles::SuperAdmin && user.Enabled;
    return count;
}

// BEGIN IMMEDIATE keeps other writers out; BEGIN EXCLUSIVE readers as well.
class AuthStoreUnderLockTest : public ::testing::TestWithParam<const char*> {};

// A separate connection opens a transaction with the statement given as parameter and holds it for
// three seconds while six threads change accounts through the store. Their calls have to wait for
// the lock and then succeed, and the holder's own row must be there too.
TEST_P(AuthStoreUnderLockTest, ConcurrentChangesWaitForAHeldLockAndNothingIsLost) {
    TempDirectory dir;
    auto path = dir.File("auth.db");
    AuthStore store(path, SqliteConnection::DefaultLockWait, quorvel::testing::FastWorkFactor);
    store.Initialize();
    store.CreateUser("root", "pw", Roles::SuperAdmin);

    constexpr int Threads = 6;
    constexpr int AccountsPerThread = 3;
    Failures failures;
    std::atomic<bool> locked{false};

    std::thread locker([&] {
        failures.Guard([&] {
            SqliteConnection holder(path);
            holder.Execute(std::string(GetParam()) + ";");
            holder.Execute(
                "INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) VALUES ('outsider', "
                "'$2a$12$abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUVWXYZ01234', 'Admin', '2025-01-01 00:00:00');");
            // Set only after the insert, so the workers start while the transaction is surely
            // open.
            locked = true;
            std::this_thread::sleep_for(3s);
            holder.Execute("COMMIT;");
        });
        // Repeated outside the guard: if the holder throws before its own assignment, the main
        // thread's wait loop would otherwise never end.
        locked = true;
    });
    while (!locked) std::this_thread::sleep_for(1ms);

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            failures.Guard([&] {
                for (int i = 0; i < AccountsPerThread; ++i) {
                    std::string name = "user-" + std::to_string(t) + "-" + std::to_string(i);
                    store.CreateUser(name, "pw-" + name, Roles::Admin);
                    auto user = store.GetUser(name);
                    if (!user) throw std::runtime_error("lost " + name);
                    store.UpdateLastLogin(user->Id);
                    if (!store.PromoteToSuperAdmin(user->Id)) throw std::runtime_error("promote " + name);
                    // The three accounts of a thread end differently: 0 gets a new password, 1 is
                    // disabled and 2 stays as promoted. The checks after the join rely on this
                    // mapping.
                    if (i == 0 && !store.ResetPassword(user->Id, "new-" + name)) throw std::runtime_error("reset");
                    if (i == 1 && !store.DisableUser(user->Id)) throw std::runtime_error("disable " + name);
                    if (!store.HasUsers()) throw std::runtime_error("no users");
                }
            });
        });
    }
    for (auto& w : workers) w.join();
    locker.join();
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(failures.Messages(), std::vector<std::string>{});
    // The lock is held for 3 seconds; the bound of 2 leaves room for a late start of the
    // measurement. A shorter run would mean that the changes never met the lock.
    EXPECT_GE(elapsed, 2s) << "the workers did not meet the held lock";

    auto users = store.GetUsers();
    // 6 * 3 = 18 accounts from the workers, plus "root" and "outsider".
    EXPECT_EQ(users.size(), static_cast<size_t>(Threads * AccountsPerThread + 2));
    std::set<int64_t> ids;
    for (const auto& user : users) ids.insert(user.Id);
    EXPECT_EQ(ids.size(), users.size());
    for (int t = 0; t < Threads; ++t) {
        for (int i = 0; i < AccountsPerThread; ++i) {
            std::string name = "user-" + std::to_string(t) + "-" + std::to_string(i);
            auto user = store.GetUser(name);
            ASSERT_TRUE(user.has_value()) << name;
            EXPECT_EQ(user->Role, "SuperAdmin") << name;
            EXPECT_EQ(user->Enabled, i != 1) << name;
            EXPECT_TRUE(user->LastLoginUtc.has_value()) << name;
            const std::string password = (i == 0 ? "new-" : "pw-") + name;
            // This is expected for the disabled account (i == 1) too, so a match here does not
            // mean that the account is enabled.
            EXPECT_TRUE(store.ValidateCredentials(name, password).has_value()) << name;
        }
    }
    EXPECT_TRUE(store.GetUser("outsider").has_value()) << "the lock holder's own insert must survive";
}

// Cuts off "BEGIN " and leaves IMMEDIATE or EXCLUSIVE, since GoogleTest does not accept a blank in
// the name of a parameterized test.
INSTANTIATE_TEST_SUITE_P(LockKinds, AuthStoreUnderLockTest, ::testing::Values("BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"),
                         [](const auto& test) { return std::string(test.param).substr(6); });

// In each round every one of six super admins is disabled or demoted by its own thread at the same
// moment. The store must refuse whichever change comes last, so that one enabled super admin
// remains.
TEST(AuthStoreRaceTest, RacingDisablesAndDemotionsNeverLeaveNoEnabledSuperAdmin) {
    TempDirectory dir;
    AuthStore store(dir.File("auth.db"), SqliteConnection::DefaultLockWait, quorvel::testing::FastWorkFactor);
    store.Initialize();
    constexpr int Racers = 6;
    std::vector<int64_t> ids;
    for (int i = 0; i < Racers; ++i) {
        std::string name = "sa-" + std::to_string(i);
        store.CreateUser(name, "pw", Roles::SuperAdmin);
        ids.push_back(store.GetUser(name)->Id);
    }

    constexpr int Rounds = 20;
    Failures failures;
    std::atomic<int> refused{0};
    std::atomic<int> roundsWithoutSuperAdmin{0};
    // The extra place is for the main thread, which restores the accounts before a race and counts
    // after it.
    std::barrier sync(Racers + 1);
    std::vector<std::thread> racers;
    for (int r = 0; r < Racers; ++r) {
        racers.emplace_back([&, r] {
            for (int round = 0; round < Rounds; ++round) {
                sync.arrive_and_wait();  // everything restored: race
                // The guard covers only the store call. A throw must not skip the second barrier,
                // or the other threads would wait there forever.
                failures.Guard([&] {
                    // With six racers, three disable and three demote in each round, and each
                    // racer switches between the two from round to round.
                    bool done = (r + round) % 2 == 0 ? store.DisableUser(ids[r]) : store.DemoteToAdmin(ids[r]);
                    if (!done) ++refused;
                });
                sync.arrive_and_wait();  // round over
            }
        });
    }
    for (int round = 0; round < Rounds; ++round) {
        // Both calls are made for every account, whichever change it went through. The racers are
        // waiting at the first barrier meanwhile, so nothing competes with the restoring.
        failures.Guard([&] {
            for (auto id : ids) {
                store.EnableUser(id);
                store.PromoteToSuperAdmin(id);
            }
        });
        // The first wait starts the race, and the second returns once every racer has made its
        // change, so the count below sees a settled state.
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        failures.Guard([&] {
            // Counts a round with more than one enabled super admin as well as a round with none.
            if (EnabledSuperAdmins(store) != 1) ++roundsWithoutSuperAdmin;
        });
    }
    for (auto& t : racers) t.join();

    EXPECT_EQ(failures.Messages(), std::vector<std::string>{});
    EXPECT_EQ(roundsWithoutSuperAdmin.load(), 0) << "each round must end with exactly one enabled SuperAdmin";
    // Of the six changes in a round five go through and one is refused, which makes 20 over all
    // rounds.
    EXPECT_EQ(refused.load(), Rounds) << "exactly one change per round is refused";
}

// Every sign-in writes its time. With a lock wait of only the quick retries, a
// read or another sign-in that had to wait for one of those writes would fail;
// SQLite's own lock of a few microseconds (a reader re-reading a half-written
// log index) passes within them.
TEST(AuthStoreSignInTest, SignInsRunningAtOnceMakeNoReaderAndNoOtherSignInWait) {
    TempDirectory dir;
    const auto quickRetriesOnly = SqliteConnection::QuickRetries * SqliteConnection::QuickRetryInterval;
    AuthStore store(dir.File("auth.db"), quickRetriesOnly, quorvel::testing::FastWorkFactor);
    store.Initialize();
    store.CreateUser("root", "pw", Roles::SuperAdmin);
    const int64_t root = store.GetUser("root")->Id;

    Failures failures;
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0}, reads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The guard sits inside the loop, so a failed call is recorded and the thread keeps up
            // the load. The counter rises only after a write that succeeded.
            while (!stop) failures.Guard([&] {
                store.UpdateLastLogin(root);
                ++writes;
            });
        });
    }
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (!stop) failures.Guard([&] {
                if (!store.GetUser("root") || store.GetUsers().size() != 1) throw std::runtime_error("root not read");
                ++reads;
            });
        });
    }
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& t : threads) t.join();

    auto messages = failures.Messages();
    // GoogleTest evaluates the streamed text only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(messages.empty()) << messages.size() << " failed, the first: " << messages.front();
    // Without these floors a run in which the threads hardly got to work would pass as well,
    // having had nothing to fail.
    EXPECT_GT(writes.load(), 100);
    EXPECT_GT(reads.load(), 100);
    EXPECT_TRUE(store.GetUser("root")->LastLoginUtc.has_value());
}

}  // namespace
}  // namespace quorvel
