/*
 * Exercises the etcd client against real members: byte keys, transactions that compare revisions,
 * leases, batches, watches and failing over between endpoints. The cases share one member and keep
 * apart by a prefix made from the test's name, except the one on a lost leader, which starts a
 * cluster of three. Watches report through callbacks, which Seen gathers under a mutex so that a
 * test can wait for events or for the end. Revisions tie the steps together: Put returns them,
 * transactions compare them and watches start from them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdTestMember.h"

namespace quorvel {
namespace {

using testing::EtcdTestMember;
using testing::FreeLoopbackPort;

// One member for every case of this file: starting etcd is the slow part.
class EtcdClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { member_ = new EtcdTestMember(); }
    static void TearDownTestSuite() {
        delete member_;
        member_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, so the bodies can use
        // member_ and client without a check.
        ASSERT_NE(member_, nullptr) << "etcd did not start";
        client = std::make_unique<EtcdClient>(member_->Settings());
        prefix_ = std::string("/test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    }

    static EtcdTestMember* member_;
    std::string prefix_;
    std::unique_ptr<EtcdClient> client;
};
EtcdTestMember* EtcdClientTest::member_ = nullptr;

TEST_F(EtcdClientTest, KeysAndValuesAreBytesAndAPrefixHoldsOnlyItsOwnKeys) {
    // The length is given because the text starts with a zero byte, at which the constructor from
    // a plain C string would stop.
    const std::string binary("\0\xff\n\"{}", 6);
    const int64_t first = client->Put({prefix_ + "a", binary});
    const int64_t second = client->Put({prefix_ + binary, "plain"});
    // Replaces the prefix's final slash with "x", so the key matches all of the prefix but its
    // last character and must stay out of the range read below.
    client->Put({prefix_.substr(0, prefix_.size() - 1) + "x/sibling", "not ours"});
    EXPECT_GT(second, first);

    EtcdRange one = client->Range(prefix_ + "a", false);
    ASSERT_EQ(one.Values.size(), 1u);
    EXPECT_EQ(one.Values[0].Value, binary);
    EXPECT_EQ(one.Values[0].ModRevision, first);
    EXPECT_GE(one.Revision, second);

    EtcdRange all = client->Range(prefix_, true);
    ASSERT_EQ(all.Values.size(), 2u);
    // Keys come back in byte order, so the one that goes on with a zero byte precedes "a".
    EXPECT_EQ(all.Values[0].Key, prefix_ + std::string("\0\xff\n\"{}", 6));
    EXPECT_EQ(all.Values[1].Key, prefix_ + "a");

    client->Delete({prefix_, true});
    EXPECT_TRUE(client->Range(prefix_, true).Values.empty());
    EXPECT_TRUE(client->Range(prefix_ + "missing", false).Values.empty());
}

TEST_F(EtcdClientTest, ATransactionAppliesWhollyOnlyWhileEveryRevisionItReadHolds) {
    const std::string key = prefix_ + "k";
    EXPECT_TRUE(client->Txn({{{key, 0}}, {{key, "one"}}, {}}).Succeeded) << "absent compares as revision 0";
    EXPECT_FALSE(client->Txn({{{key, 0}}, {{key, "two"}}, {}}).Succeeded) << "present no longer does";
    const int64_t revision = client->Range(key, false).Values.at(0).ModRevision;

    client->Put({prefix_ + "other", "x"});
    // The first comparison holds and the second does not, as "other" was written after revision 1.
    // One miss is enough to drop both the put and the delete.
    EtcdTxnResult stale = client->Txn({{{key, revision}, {prefix_ + "other", 1}}, {{key, "three"}}, {{prefix_ + "other"}}});
    EXPECT_FALSE(stale.Succeeded);
    EXPECT_EQ(client->Range(key, false).Values.at(0).Value, "one");
    EXPECT_EQ(client->Range(prefix_ + "other", false).Values.size(), 1u) << "a failed transaction deletes nothing";

    const int64_t otherRevision = client->Range(prefix_ + "other", false).Values.at(0).ModRevision;
    EtcdTxnResult fresh = client->Txn({{{key, revision}, {prefix_ + "other", otherRevision}},
                                       {{key, "three"}, {prefix_ + "new", "n"}},
                                       {{prefix_ + "other"}}});
    EXPECT_TRUE(fresh.Succeeded);
    EtcdRange after = client->Range(prefix_, true);
    ASSERT_EQ(after.Values.size(), 2u);
    EXPECT_EQ(after.Values[0].Value, "three");
    EXPECT_EQ(after.Values[1].Key, prefix_ + "new");
    EXPECT_EQ(after.Values[0].ModRevision, fresh.Revision);
    EXPECT_EQ(after.Values[1].ModRevision, fresh.Revision) << "one revision for the whole transaction";
}

TEST_F(EtcdClientTest, ALeasedKeyGoesWithItsLeaseAndKeepAliveTellsWhetherTheLeaseLives) {
    const int64_t lease = client->GrantLease(std::chrono::seconds(30));
    ASSERT_NE(lease, 0);
    client->Put({prefix_ + "live", "x", lease});
    EXPECT_EQ(client->Range(prefix_ + "live", false).Values.at(0).Lease, lease);
    EXPECT_TRUE(client->KeepAlive(lease));
    client->RevokeLease(lease);
    EXPECT_TRUE(client->Range(prefix_ + "live", false).Values.empty());
    EXPECT_FALSE(client->KeepAlive(lease));
    EXPECT_NO_THROW(client->RevokeLease(lease)) << "revoking a lease that is gone is done already";
    EXPECT_THROW(client->Put({prefix_ + "late", "x", lease}), EtcdRequestError);
}

TEST_F(EtcdClientTest, PutsSentTogetherLandAsOneRevisionOrNotAtAllWhenTheirLeaseIsGone) {
    const int64_t lease = client->GrantLease(std::chrono::seconds(30));
    client->Put({prefix_ + "claimed", "before"});
    // The first claim wants "claimed" to be absent, which it is not, so "again" and "x" stay out.
    // The second finds "free" absent and puts "free" and "y". What does get written shares
    // batch.Revision with "a" and "b"; the untouched key keeps its older revision and has no
    // lease, hence the exception in the loop.
    const std::vector<EtcdTxn> claims{
        {{{prefix_ + "claimed", 0}}, {{prefix_ + "claimed", "again"}, {prefix_ + "x", "not put"}}, {}},
        {{{prefix_ + "free", 0}}, {{prefix_ + "free", "", lease}, {prefix_ + "y", "put", lease}}, {}},
    };
    const EtcdBatchResult batch =
        client->PutAll({{prefix_ + "a", "1", lease}, {prefix_ + "b", "2", lease}}, claims);
    EXPECT_EQ(batch.Succeeded, (std::vector<bool>{false, true}));
    EtcdRange all = client->Range(prefix_, true);
    std::vector<std::string> held;
    for (const auto& kv : all.Values) {
        held.push_back(kv.Key.substr(prefix_.size()) + "=" + kv.Value);
        if (kv.Key != prefix_ + "claimed") {
            EXPECT_EQ(kv.ModRevision, batch.Revision) << kv.Key;
            EXPECT_EQ(kv.Lease, lease) << kv.Key;
        }
    }
    EXPECT_EQ(held, (std::vector<std::string>{"a=1", "b=2", "claimed=before", "free=", "y=put"}))
        << "a claim that fails leaves its own puts out and the others in";

    client->RevokeLease(lease);
    // Also removes "claimed", which has no lease to go with, so that the empty range at the end
    // speaks for the refused batch alone.
    client->Delete({prefix_, true});
    try {
        // "c" has no lease and nothing against it by itself; it must be refused because "d" is.
        // The code 5 expected below is gRPC's NOT_FOUND.
        client->PutAll({{prefix_ + "c", "3"}, {prefix_ + "d", "4", lease}});
        ADD_FAILURE() << "a put on a revoked lease was taken";
    } catch (const EtcdRequestError& e) {
        EXPECT_EQ(e.Code(), 5) << "the heartbeats' lease renewal waits for etcd's not-found: " << e.what();
    }
    EXPECT_TRUE(client->Range(prefix_, true).Values.empty()) << "nothing of the refused batch was put";
}

// Collects what a watch reports. The handlers run while the test blocks in a wait, so on another
// thread: Mutex guards the fields and Changed wakes the test.
struct Seen {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<EtcdEvent> Events;
    int Batches = 0;
    std::exception_ptr End;

    bool WaitFor(std::size_t events) {
        std::unique_lock lock(Mutex);
        // An ended watch brings no more events, so End cuts the wait short. The count is checked
        // again because that case, like the 5 s limit, may leave too few.
        return Changed.wait_for(lock, std::chrono::seconds(5), [&] { return Events.size() >= events || End; }) &&
               Events.size() >= events;
    }
    bool WaitForEnd() {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, std::chrono::seconds(5), [&] { return End != nullptr; });
    }
};

// The handlers keep a reference to seen, which must outlive the watch. Callers declare it first,
// so that it is destroyed after the watch.
std::unique_ptr<EtcdWatch> WatchInto(EtcdClient& client, const std::string& prefix, int64_t start, Seen& seen) {
    return client.Watch(
        prefix, start,
        [&seen](const EtcdWatchBatch& batch) {
            std::lock_guard lock(seen.Mutex);
            for (const auto& event : batch.Events) seen.Events.push_back(event);
            ++seen.Batches;
            seen.Changed.notify_all();
        },
        [&seen](std::exception_ptr error) {
            std::lock_guard lock(seen.Mutex);
            seen.End = error;
            seen.Changed.notify_all();
        });
}

TEST_F(EtcdClientTest, AWatchStreamsEveryChangeUnderItsPrefixFromTheRevisionAskedFor) {
    const int64_t before = client->Put({prefix_ + "a", "1"});
    client->Put({prefix_ + "b", "2"});
    Seen seen;
    // Starting one past the first put leaves that one out but takes in "b", although it was
    // written before the watch existed: etcd replays it from its history. The three events are "b"
    // put, "a" deleted and "c" put.
    auto watch = WatchInto(*client, prefix_, before + 1, seen);
    client->Put({"/elsewhere/" + prefix_, "not watched"});
    client->Delete({prefix_ + "a"});
    std::string big(100000, 'v');
    client->Put({prefix_ + "c", big});
    ASSERT_TRUE(seen.WaitFor(3));
    // Declared after watch, so the mutex is free again before the watch is torn down and no
    // handler is left waiting for it.
    std::lock_guard lock(seen.Mutex);
    EXPECT_GE(seen.Batches, 2) << "one to say the watch is in place, then the changes";
    EXPECT_EQ(seen.Events[0].Kv.Key, prefix_ + "b");
    EXPECT_FALSE(seen.Events[0].Deleted);
    EXPECT_EQ(seen.Events[1].Kv.Key, prefix_ + "a");
    EXPECT_TRUE(seen.Events[1].Deleted);
    EXPECT_EQ(seen.Events[2].Kv.Value, big) << "a message larger than one read arrives whole";
    EXPECT_EQ(seen.Events.size(), 3u);
    EXPECT_FALSE(seen.End);
}

TEST_F(EtcdClientTest, AWatchFromACompactedRevisionEndsSayingSo) {
    const int64_t first = client->Put({prefix_ + "a", "1"});
    const int64_t last = client->Put({prefix_ + "a", "2"});
    const std::string compact = "ETCDCTL_API=3 etcdctl --endpoints=" + member_->Endpoint() + " compaction " +
                                std::to_string(last) + " >/dev/null";
    // Compacting at last discards the older history, and first lies before it, so etcd cannot
    // serve the watch from there and names the revision it compacted to.
    ASSERT_EQ(std::system(compact.c_str()), 0);
    Seen seen;
    auto watch = WatchInto(*client, prefix_, first, seen);
    ASSERT_TRUE(seen.WaitForEnd());
    try {
        // Rethrowing lets the catch below check the error's type; an exception of another type
        // escapes and gtest reports a failure.
        std::rethrow_exception(seen.End);
    } catch (const EtcdCompactedError& error) {
        EXPECT_EQ(error.CompactRevision(), last);
    }
}

TEST_F(EtcdClientTest, AStoppedWatchCallsNoHandlerAgain) {
    std::atomic<int> calls{0};
    auto watch = client->Watch(
        prefix_, 1, [&](const EtcdWatchBatch&) { ++calls; }, [&](std::exception_ptr) { ++calls; });
    client->Put({prefix_ + "a", "1"});
    for (int i = 0; i < 100 && calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(calls, 2) << "the start and the change";
    // Destroying the watch is what stops it. A handler still active would raise calls on the next
    // put, and the 200 ms give such a late call time to show.
    watch.reset();
    client->Put({prefix_ + "a", "2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 2);
}

// A member cut off from the others' quorum still holds a watch open, but no
// change can reach it: the stream must end so that its owner goes elsewhere.
TEST(EtcdClusterWatchTest, AWatchOnAMemberThatLosesItsLeaderEnds) {
    testing::EtcdTestCluster cluster(3);
    EtcdClient client(cluster.MemberSettings(0));
    Seen seen;
    auto watch = WatchInto(client, "/leaderless/", 0, seen);
    {
        // The freeze has to wait for the first batch, or the quorum could be gone before the watch
        // is in place. The inner block then releases the mutex, which the end handler needs.
        std::unique_lock lock(seen.Mutex);
        ASSERT_TRUE(seen.Changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.Batches > 0; }))
            << "the watch is in place";
    }
    // With two of three members frozen, the one left cannot reach a majority and loses its leader.
    // The check that follows is an EXPECT, so the thaws run even when it fails.
    cluster.Freeze(1);
    cluster.Freeze(2);
    EXPECT_TRUE(seen.WaitForEnd()) << "the watch stayed open on a member without a leader";
    cluster.Thaw(1);
    cluster.Thaw(2);
}

TEST_F(EtcdClientTest, AMemberThatDoesNotAnswerIsPassedOverAndNoMemberIsAClearFailure) {
    EtcdSettings settings = member_->Settings();
    // A port that was just free, so no member answers there. It is listed first beside the live
    // member, and then alone, where the error must name it.
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    settings.Endpoints = {dead, member_->Endpoint()};
    EtcdClient failover(settings);
    failover.Put({prefix_ + "k", "v"});
    EXPECT_EQ(failover.Range(prefix_ + "k", false).Values.at(0).Value, "v");

    settings.Endpoints = {dead};
    settings.RequestLimit = std::chrono::milliseconds(500);
    EtcdClient none(settings);
    try {
        none.Range(prefix_, true);
        FAIL() << "no member answered";
    } catch (const EtcdUnavailableError& error) {
        EXPECT_NE(std::string(error.what()).find(dead), std::string::npos) << error.what();
    }
}

TEST_F(EtcdClientTest, ManyCoroutinesShareTheClientsConnections) {
    boost::asio::io_context io;
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        // i is captured by value, since the loop has moved on by the time io.run starts the
        // coroutines. detached drops an exception thrown in one, so a failed request shows up as
        // done staying below 200.
        boost::asio::co_spawn(
            io,
            [&, i]() -> boost::asio::awaitable<void> {
                // A named local lives in the coroutine's frame, so the put and its key stay valid
                // across both awaits.
                const EtcdPut put{prefix_ + std::to_string(i), std::to_string(i)};
                co_await client->PutAsync(put);
                auto range = co_await client->RangeAsync(put.Key, false);
                if (range.Values.size() == 1 && range.Values[0].Value == std::to_string(i)) ++done;
            },
            boost::asio::detached);
    }
    io.run();
    EXPECT_EQ(done, 200);
    EXPECT_EQ(client->Range(prefix_, true).Values.size(), 200u);
}

}  // namespace
}  // namespace quorvel
