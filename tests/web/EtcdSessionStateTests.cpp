/*
 * Checks the session state that several appliances share through etcd: the key that seals sessions
 * and the set of ended sessions. One member serves the whole suite, and each test works under a
 * prefix made from its own name, so the tests do not see each other's keys. A second client plays
 * the part of a second appliance. Asynchronous calls go through RunToEnd, which blocks the test
 * until the result or the exception is there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "accounts/EtcdSecretSlot.h"
#include "cluster/EtcdTestMember.h"
#include "web/EtcdEndedSessions.h"
#include "web/SessionProtector.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using quorvel::testing::EtcdTestMember;

// Runs `work` on a context of its own, kept running while the work waits
// for the etcd client's thread.
template <typename T>
T RunToEnd(asio::awaitable<T> work) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::exception_ptr failure;
    T result{};
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
        // Done on failure as well as on success; with the guard still held, io.run() would never
        // return.
        guard.reset();
    });
    io.run();
    // Rethrown only after the loop has ended, on the caller's thread, so the test itself sees the
    // exception.
    if (failure) std::rethrow_exception(failure);
    return result;
}

class EtcdSessionStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { member_ = new EtcdTestMember(); }
    static void TearDownTestSuite() {
        delete member_;
        member_ = nullptr;
    }

    EtcdSessionStateTest()
        : prefix_("/test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/"),
          etcd_(member_->Settings()) {}

    static EtcdTestMember* member_;
    std::string prefix_;
    EtcdClient etcd_;
};

EtcdTestMember* EtcdSessionStateTest::member_ = nullptr;

// Appliances that start at once all seal sessions with the one key the first made.
TEST_F(EtcdSessionStateTest, TheSessionKeyIsMadeOnceWhenAppliancesStartAtOnce) {
    constexpr int Appliances = 4;
    std::vector<std::string> keys(Appliances);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < Appliances; ++i) {
        threads.emplace_back([&, i] {
            EtcdClient etcd(member_->Settings());
            EtcdSecretSlot slot(etcd, prefix_ + "sessions/key");
            ready.fetch_add(1);
            // Holds each thread until all four have a client and a slot, so that the calls to
            // LoadOrCreateKey overlap as closely as possible.
            while (ready.load() < Appliances) {
            }
            keys[i] = SessionProtector::LoadOrCreateKey(slot);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(keys[0].size(), SessionProtector::KeyBytes);
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    EtcdSecretSlot slot(etcd_, prefix_ + "sessions/key");
    EXPECT_EQ(SessionProtector::LoadOrCreateKey(slot), keys[0]) << "a restart keeps it";

    EtcdSecretSlot broken(etcd_, prefix_ + "sessions/broken-key");
    // The slot is filled first, so LoadOrCreateKey finds a value it cannot read and has to throw
    // rather than put a new key in its place.
    broken.CreateIfAbsent("not hex");
    EXPECT_THROW(SessionProtector::LoadOrCreateKey(broken), std::runtime_error);
}

TEST_F(EtcdSessionStateTest, ASessionEndedAtOneApplianceIsEndedAtAnotherUntilItsTicketsExpire) {
    EtcdClient otherEtcd(member_->Settings());
    EtcdEndedSessions here(etcd_, prefix_);
    EtcdEndedSessions there(otherEtcd, prefix_);
    const UtcTime now = UtcClock::Now();
    EXPECT_TRUE(RunToEnd(here.TryEndAsync("LONG", now.AddSeconds(3600), now)));
    // Two seconds is short enough for the test to watch this entry go, while LONG has an hour and
    // must outlive it.
    EXPECT_TRUE(RunToEnd(here.TryEndAsync("SHORT", now.AddSeconds(2), now)));
    EXPECT_TRUE(RunToEnd(there.IsEndedAsync("LONG")));
    EXPECT_TRUE(RunToEnd(there.IsEndedAsync("SHORT")));
    EXPECT_FALSE(RunToEnd(there.IsEndedAsync("OTHER")));

    // etcd forgets the short one once its lease has run out; the long one stays.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool forgotten = false;
    // Polls for up to ten seconds although the entry lives for two, because etcd may remove a key
    // somewhat after its lease runs out.
    while (!forgotten && std::chrono::steady_clock::now() < until) {
        forgotten = !RunToEnd(there.IsEndedAsync("SHORT"));
        if (!forgotten) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(forgotten);
    EXPECT_TRUE(RunToEnd(there.IsEndedAsync("LONG")));
}

}  // namespace
}  // namespace quorvel
