/*
 * Tests failure counts that two appliances keep together in etcd, each through its own client. Add
 * and Clear only start their writes, so a test waits for these to arrive before it relies on them.
 * A read gives one count for each key asked, in that order, or nothing when etcd does not answer
 * within the read limit. A manual clock shared by both sides decides when a window is over, while
 * the waiting itself goes by the real steady clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cluster/EtcdFailureCounts.h"
#include "cluster/EtcdTestMember.h"
#include "core/Console.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EtcdTestCluster;
using testing::EtcdTestMember;

constexpr auto Window = 900s;

std::optional<SharedFailureCounts::Counts> Read(EtcdFailureCounts& counts, const std::string& first,
                                                const std::string& second) {
    // The read runs on this thread: run() returns once the coroutine has ended, so get() does not
    // block and rethrows what the coroutine threw.
    boost::asio::io_context io;
    auto read = boost::asio::co_spawn(io, counts.ReadAsync({first, second}), boost::asio::use_future);
    io.run();
    return read.get();
}

void WaitUntilWritten(const EtcdFailureCounts& counts) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (counts.Writing() > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "writes still under way after 30 s";
        std::this_thread::sleep_for(5ms);
    }
}

// Two appliances' counts, each on its own client, as a cluster's appliances hold them.
struct TwoAppliances {
    explicit TwoAppliances(const EtcdSettings& settings, std::chrono::milliseconds readLimit = 20s)
        : OneClient(settings),
          OtherClient(settings),
          One(OneClient, "/test/", "hash key", readLimit),
          Other(OtherClient, "/test/", "hash key", readLimit) {}

    // The half second shows that window ends fall on whole seconds: a 900 s window begun at
    // 1767225600.5 is expected to end at 1767226500.
    ManualClock Clock{UtcTime::FromSeconds(1'767'225'600.5)};
    // Declared after Clock, which it reads, and before the counts, so that the manual time is in
    // force for their whole life.
    UtcClock::Override Now{[this] { return Clock.Now(); }};
    EtcdClient OneClient;
    EtcdClient OtherClient;
    EtcdFailureCounts One;
    EtcdFailureCounts Other;
};

TEST(EtcdFailureCountsTest, FailuresAtTwoAppliancesAtOnceAddUpInOneLeasedWindowAndASuccessEndsThem) {
    EtcdTestMember member;
    TwoAppliances cluster(member.Settings());
    const std::string key = cluster.One.KeyOf("login-pair", "192.0.2.1 alice");
    const std::string untouched = cluster.One.KeyOf("login-name", "alice");
    for (int i = 0; i < 20; ++i) {
        cluster.One.Add(key, Window);
        cluster.Other.Add(key, Window);
    }
    WaitUntilWritten(cluster.One);
    WaitUntilWritten(cluster.Other);

    const auto counts = Read(cluster.Other, key, untouched);
    ASSERT_TRUE(counts);
    EXPECT_EQ((*counts)[0].Failures, 40u) << "no increment lost to another's at the same time";
    EXPECT_EQ((*counts)[0].WindowEnd, UtcTime::FromSeconds(1'767'225'600 + 900));
    EXPECT_EQ((*counts)[1].Failures, 0u);
    EXPECT_FALSE((*counts)[1].WindowEnd);
    const EtcdRange stored = cluster.OneClient.Range(key, false);
    ASSERT_EQ(stored.Values.size(), 1u);
    EXPECT_NE(stored.Values[0].Lease, 0) << "the count ends with its lease";

    cluster.One.Clear(key);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!cluster.OneClient.Range(key, false).Values.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the count was not ended";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ((*Read(cluster.Other, key, untouched))[0].Failures, 0u);
}

TEST(EtcdFailureCountsTest, ACountWhoseWindowHasPassedCountsAsNoneAndTheNextFailureBeginsAnother) {
    EtcdTestMember member;
    TwoAppliances cluster(member.Settings());
    const std::string key = cluster.One.KeyOf("sign-in-address", "198.51.100.1");
    const std::string other = cluster.One.KeyOf("sign-in-name", "198.51.100.1 root");
    cluster.One.Add(key, 300s);
    cluster.One.Add(key, 300s);
    WaitUntilWritten(cluster.One);
    // The clock now stands at 1767225900.5, half a second past the window's end. Leases run on
    // etcd's real time, of which hardly any has passed, so the stored count has to be judged by
    // its window.
    cluster.Clock.Advance(300);
    EXPECT_EQ((*Read(cluster.Other, key, other))[0].Failures, 0u);
    cluster.Other.Add(key, 300s);
    WaitUntilWritten(cluster.Other);
    const auto counts = Read(cluster.One, key, other);
    // One, not three: the two failures of the passed window are not carried over.
    EXPECT_EQ((*counts)[0].Failures, 1u);
    EXPECT_EQ((*counts)[0].WindowEnd, UtcTime::FromSeconds(1'767'225'600 + 600));
}

TEST(EtcdFailureCountsTest, KeysAreKeyedHashesThatEveryApplianceWithTheClustersKeyComputesAlike) {
    EtcdSettings nowhere;
    // No test member is started here: keys are computed from the prefix, the hash key, the
    // budget's name and the subject, without a request.
    nowhere.Endpoints = {"http://127.0.0.1:9"};
    EtcdClient client(nowhere);
    EtcdFailureCounts one(client, "/quorvel/", "the cluster's key", 250ms);
    EtcdFailureCounts same(client, "/quorvel/", "the cluster's key", 250ms);
    EtcdFailureCounts stranger(client, "/quorvel/", "another key", 250ms);
    const std::string key = one.KeyOf("login-pair", "192.0.2.1 alice");
    EXPECT_EQ(key, same.KeyOf("login-pair", "192.0.2.1 alice"));
    EXPECT_NE(key, stranger.KeyOf("login-pair", "192.0.2.1 alice"));
    EXPECT_NE(key, one.KeyOf("login-pair", "192.0.2.1 alicf"));
    EXPECT_EQ(key.rfind("/quorvel/budgets/login-pair/", 0), 0u) << key;
    // The readable part is 28 characters long, so the whole key is 92, with the hash filling the
    // last 64.
    EXPECT_EQ(key.size(), std::string("/quorvel/budgets/login-pair/").size() + 64) << key;
    EXPECT_EQ(key.find("alice"), std::string::npos);
    EXPECT_EQ(key.find("192.0.2.1"), std::string::npos);
}

TEST(EtcdFailureCountsTest, AnEtcdThatDoesNotAnswerIsWaitedForOnlyTheReadLimitAndItsFailuresArriveOnceItDoes) {
    EtcdTestCluster etcd(1);
    TwoAppliances cluster(etcd.MemberSettings(0));
    // Shares its prefix and hash key with cluster.Other, so both reach the same count, but gives
    // up a read after 200 ms where the other waits up to 20 s.
    EtcdFailureCounts hasty(cluster.OneClient, "/test/", "hash key", 200ms);
    const std::string key = hasty.KeyOf("login-pair", "192.0.2.1 alice");
    const std::string other = hasty.KeyOf("login-name", "alice");
    Console::Capture capture;
    etcd.Freeze(0);
    EXPECT_FALSE(Read(hasty, key, other));
    // A second failed read, so that the single line expected below proves that repeats are held
    // back.
    EXPECT_FALSE(Read(hasty, key, other));
    hasty.Add(key, Window);
    // The write begun while etcd was frozen is still pending and goes through now; the read limit
    // does not end it.
    etcd.Thaw(0);
    WaitUntilWritten(hasty);
    EXPECT_EQ((*Read(cluster.Other, key, other))[0].Failures, 1u);
    std::vector<std::string> told;
    for (const auto& line : capture.Lines()) {
        if (line.starts_with("[Cluster] Failure budgets")) told.push_back(line);
    }
    EXPECT_EQ(told, std::vector<std::string>{"[Cluster] Failure budgets are counted by this appliance alone for now "
                                             "(no answer from etcd within 200 ms)"})
        << "one line a minute";
}

}  // namespace
}  // namespace quorvel
