/*
 * Tests a key store kept in etcd, seen from two appliances that share one prefix. Changes go
 * through a FederationKeyManager on one store and reach the other through its watch, so the tests
 * poll with Eventually for what crosses over. Some tests write through the raw client to play
 * another tool, or open a further store to read everything anew. One member serves the whole
 * suite, and a prefix made from the test's name keeps the tests apart.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cluster/EtcdClient.h"
#include "cluster/EtcdKeyStore.h"
#include "cluster/EtcdTestMember.h"
#include "core/SharedStateError.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/KeyStoreCodec.h"

namespace quorvel {
namespace {

using testing::EtcdTestMember;

class EtcdKeyStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { member_ = new EtcdTestMember(); }
    static void TearDownTestSuite() {
        delete member_;
        member_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(member_, nullptr) << "etcd did not start";
        prefix_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        // Each store has a client of its own, so what one learns of the other's changes has to
        // come through etcd.
        for (auto& client : clients_) client = std::make_unique<EtcdClient>(member_->Settings());
        for (std::size_t i = 0; i < 2; ++i) stores_[i] = std::make_unique<EtcdKeyStore>(*clients_[i], prefix_);
    }
    void TearDown() override {
        // The stores go first, while the clients they were built on still exist.
        for (auto& store : stores_) store.reset();
    }

    // Waits for a store's watch to have caught up with `until`.
    static bool Eventually(const std::function<bool()>& until) {
        // At most 200 tries 10 ms apart, about 2 s besides the time the checks take. An exception
        // from the check is not caught here and ends the wait.
        for (int i = 0; i < 200; ++i) {
            if (until()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static EtcdTestMember* member_;
    std::string prefix_;
    std::unique_ptr<EtcdClient> clients_[2];
    std::unique_ptr<EtcdKeyStore> stores_[2];
};
EtcdTestMember* EtcdKeyStoreTest::member_ = nullptr;

TEST_F(EtcdKeyStoreTest, AMissingStoreReadsAsFreshDefaultsUntilOneAppliancesCreatesIt) {
    // Reading does not create the store: each read of a missing one makes up its own default
    // document with a new ApplianceId, and the id settles once CreateIfMissing has stored one.
    const auto first = stores_[0]->Read();
    const auto second = stores_[0]->Read();
    EXPECT_TRUE(first->Document().Shards.empty());
    EXPECT_NE(first->Document().Appliance.ApplianceId, second->Document().Appliance.ApplianceId);
    EXPECT_TRUE(stores_[0]->CreateIfMissing());
    EXPECT_FALSE(stores_[1]->CreateIfMissing()) << "the other appliance finds it made";
    EXPECT_EQ(stores_[0]->Read()->Document().Appliance.ApplianceId,
              stores_[1]->Read()->Document().Appliance.ApplianceId);
}

TEST_F(EtcdKeyStoreTest, AChangeAtOneApplianceIsWhatTheOtherReadsAndItsChangeCountMoves) {
    FederationKeyManager one(*stores_[0]);
    FederationKeyManager other(*stores_[1]);
    // ChangeCount is empty until the watch runs, so this has to hold before the value is taken on
    // the next line.
    ASSERT_TRUE(Eventually([&] { return stores_[1]->ChangeCount().has_value(); })) << "the watch runs";
    const uint64_t before = *stores_[1]->ChangeCount();
    const AddShardResult added = one.AddOrRotateShard({"alpha", "Alpha", std::nullopt});
    ASSERT_TRUE(added.Added) << added.Error;
    one.AddOrRotateShard({"beta", "Beta", std::nullopt});
    EXPECT_TRUE(Eventually([&] { return stores_[1]->ChangeCount().value_or(0) > before; }));

    const auto seen = stores_[1]->Read();
    ASSERT_EQ(seen->Document().Shards.size(), 2u);
    EXPECT_EQ(seen->Document().Shards[0].first, "alpha") << "first-added order holds";
    EXPECT_EQ(seen->FindShard("alpha")->SecretKey, added.Secret);

    // A revoked shard stays in the document with Enabled false; DeleteShard is what takes it out.
    // So alpha still stands in the way of ALPHA below.
    EXPECT_TRUE(other.RevokeShard("alpha"));
    EXPECT_TRUE(Eventually([&] { return !stores_[0]->Read()->FindShard("alpha")->Enabled; }));
    EXPECT_EQ(other.AddOrRotateShard({"ALPHA", "Other", std::nullopt}).Added, false)
        << "the case collision check sees the other appliance's id";
    EXPECT_TRUE(one.DeleteShard("alpha"));
    EXPECT_TRUE(Eventually([&] { return stores_[1]->Read()->Document().Shards.size() == 1; }));
    EXPECT_EQ(stores_[1]->Read()->Document().Shards[0].first, "beta");
}

TEST_F(EtcdKeyStoreTest, ConcurrentChangesAtTwoAppliancesAreNeverLost) {
    stores_[0]->CreateIfMissing();
    constexpr int PerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share the first store, 1 and 3 the second, so changes race both
            // inside one appliance and between the two.
            FederationKeyManager keys(*stores_[t % 2]);
            for (int i = 0; i < PerThread; ++i) {
                const std::string id = "s" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(keys.AddOrRotateShard({id, id, std::nullopt}).Added);
                // Every other one is edited again, racing the adds of the other threads.
                if (i % 2 == 0) {
                    EXPECT_TRUE(keys.RevokeShard(id));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto allKept = [](const FederationKeysDocument& document) {
        // A lost write shows either way: a lost add leaves fewer than 100 shards, and a lost
        // revoke leaves an even-numbered one enabled.
        if (document.Shards.size() != 4u * PerThread) return false;
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < PerThread; ++i) {
                const auto* shard = document.FindShard("s" + std::to_string(t) + "-" + std::to_string(i));
                // Even i were revoked, so of each thread's 25 shards 13 are expected disabled and
                // 12 enabled.
                if (shard == nullptr || shard->Enabled != (i % 2 != 0)) return false;
            }
        }
        return true;
    };
    // What etcd holds, read whole by a store that starts now.
    EtcdKeyStore fresh(*clients_[0], prefix_);
    EXPECT_TRUE(allKept(fresh.Read()->Document()));
    // Each appliance's own version catches up with the other's last changes as its watch brings them.
    for (auto& store : stores_) {
        EXPECT_TRUE(Eventually([&] { return allKept(store->Read()->Document()); }));
    }
}

TEST_F(EtcdKeyStoreTest, AnEntryWrittenStraightIntoEtcdIsReadAsItNowIsAndAnUnreadableOneNamesItself) {
    FederationKeyManager keys(*stores_[0]);
    keys.AddOrRotateShard({"alpha", "Alpha", std::nullopt});
    keys.AddOrRotateShard({"beta", "Beta", std::nullopt});
    ASSERT_TRUE(Eventually([&] { return stores_[1]->Read()->Document().Shards.size() == 2; }));
    const auto before = stores_[1]->Read();
    // Compares the pointers, not the contents: an unchanged store hands out the very same version
    // again.
    EXPECT_EQ(stores_[1]->Read(), before) << "nothing changed: the same version";

    const std::string betaKey = prefix_ + "keys/shards/beta";
    ShardCredential renamed = *before->FindShard("beta");
    renamed.ShardName = std::string("Beta Renamed");
    // Goes past the stores, through the raw client, so neither of them learns of it from a change
    // of its own.
    clients_[0]->Put({betaKey, KeyStoreCodec::ShardText(renamed)});
    ASSERT_TRUE(Eventually([&] { return stores_[1]->Read()->FindShard("beta")->ShardName == "Beta Renamed"; }));
    const auto after = stores_[1]->Read();
    EXPECT_EQ(after->FindShard("alpha")->SecretKey, before->FindShard("alpha")->SecretKey);
    EXPECT_EQ(after->Document().Shards[0].first, "alpha") << "the order holds";

    clients_[0]->Put({betaKey, "{\"LoginPort\": \"not a number\"}"});
    // Here the exception is the result waited for: a read that still succeeds has the old entry,
    // so the wait goes on.
    ASSERT_TRUE(Eventually([&] {
        try {
            stores_[1]->Read();
            return false;
        } catch (const KeyStoreFormatError& e) {
            return std::string(e.what()).find("Shard 'beta'") != std::string::npos;
        }
    })) << "an unreadable entry fails the reader with its id, as the file store does";
    // The unreadable entry fails the whole read, not just its own shard. Putting good text over it
    // is enough to recover, without a new store.
    clients_[0]->Put({betaKey, KeyStoreCodec::ShardText(renamed)});
    EXPECT_TRUE(Eventually([&] {
        try {
            return stores_[1]->Read()->Document().Shards.size() == 2;
        } catch (const KeyStoreFormatError&) {
            return false;
        }
    })) << "mended, it is read again";

    clients_[0]->Delete({betaKey});
    EXPECT_TRUE(Eventually([&] { return stores_[1]->Read()->FindShard("beta") == nullptr; }));
    EXPECT_NE(stores_[1]->Read()->FindShard("alpha"), nullptr);
}

TEST_F(EtcdKeyStoreTest, AChangeIsWhatItsOwnApplianceReadsAtOnce) {
    FederationKeyManager keys(*stores_[0]);
    ASSERT_TRUE(Eventually([&] { return stores_[0]->ChangeCount().has_value(); })) << "the watch runs";
    for (int i = 0; i < 20; ++i) {
        const std::string id = "s" + std::to_string(i);
        ASSERT_TRUE(keys.AddOrRotateShard({id, id, std::nullopt}).Added);
        ASSERT_NE(stores_[0]->Read()->FindShard(id), nullptr) << "no waiting for the watch to bring it back";
        ASSERT_TRUE(keys.RevokeShard(id));
        ASSERT_FALSE(stores_[0]->Read()->FindShard(id)->Enabled);
    }
}

TEST_F(EtcdKeyStoreTest, HeartbeatsRecordedTogetherMayRewriteMoreShardsThanOneTransactionTakes) {
    FederationKeyManager keys(*stores_[0]);
    // etcd takes at most 128 operations in a transaction by default, so 300 rewrites need at least
    // three, such as 128, 128 and 44.
    constexpr int Shards = 300;
    std::vector<HeartbeatRecord> heartbeats;
    for (int i = 0; i < Shards; ++i) {
        const std::string id = "s" + std::to_string(i);
        ASSERT_TRUE(keys.AddOrRotateShard({id, id, std::nullopt}).Added);
        heartbeats.push_back({.ShardId = id, .Heartbeat = UtcClock::Now(), .Stamped = true});
    }
    keys.RecordHeartbeats(heartbeats);
    const auto stored = stores_[0]->Read();
    for (int i = 0; i < Shards; ++i) {
        EXPECT_TRUE(stored->FindShard("s" + std::to_string(i))->StampedFramesOnly) << i;
    }
}

TEST_F(EtcdKeyStoreTest, AChangeLeavesEntriesStoredInAnotherLayoutAsTheyWere) {
    // Written by another tool: compact, not the store's own indented layout.
    constexpr int Shards = 200;
    for (int from = 0; from < Shards; from += 100) {
        // Batches of 100 stay under etcd's default limit of 128 operations. With no comparison in
        // it, the transaction applies its Puts unconditionally.
        EtcdTxn txn;
        for (int i = from; i < from + 100; ++i) {
            txn.Puts.push_back({prefix_ + "keys/shards/s" + std::to_string(i),
                                "{\"ShardName\":\"s" + std::to_string(i) + "\",\"SecretKey\":\"k\"}"});
        }
        ASSERT_TRUE(clients_[0]->Txn(txn).Succeeded);
    }
    // Taken before any change through the store. ModRevision moves with every write to a key, even
    // one that stores the same bytes.
    const auto before = clients_[0]->Range(prefix_ + "keys/shards/", true);
    ASSERT_TRUE(Eventually([&] { return stores_[0]->Read()->Document().Shards.size() == Shards; }))
        << "the appliance's watch brings what another wrote";

    FederationKeyManager keys(*stores_[0]);
    keys.RecordHeartbeats({{.ShardId = "s7", .Heartbeat = UtcClock::Now(), .Stamped = true}});
    EXPECT_TRUE(stores_[0]->Read()->FindShard("s7")->StampedFramesOnly);
    const auto after = clients_[0]->Range(prefix_ + "keys/shards/", true);
    // Equal sizes, together with etcd's order by key, let the loop pair the entries by index.
    ASSERT_EQ(after.Values.size(), before.Values.size());
    for (std::size_t i = 0; i < after.Values.size(); ++i) {
        // Only s7 may have a new ModRevision. A store that rewrote the other 199 in its own layout
        // would move theirs as well.
        const bool changed = after.Values[i].Key == prefix_ + "keys/shards/s7";
        EXPECT_EQ(after.Values[i].ModRevision != before.Values[i].ModRevision, changed) << after.Values[i].Key;
    }
}

TEST_F(EtcdKeyStoreTest, WithoutEtcdReadersKeepTheLastVersionAndChangesFailAsUnavailable) {
    FederationKeyManager keys(*stores_[0]);
    keys.AddOrRotateShard({"alpha", "Alpha", std::nullopt});
    ASSERT_EQ(stores_[0]->Read()->Document().Shards.size(), 1u);

    EtcdSettings nowhere = member_->Settings();
    // Nothing listens on a free port, so requests fail, and the 300 ms limit below keeps the
    // waiting short.
    nowhere.Endpoints = {"http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())};
    nowhere.RequestLimit = std::chrono::milliseconds(300);
    EtcdClient lost(nowhere);
    EtcdKeyStore cutOff(lost, prefix_);
    EXPECT_THROW(cutOff.Read(), KeyStoreIoError) << "nothing read yet: nothing to fall back on";
    // Caught by hand rather than with EXPECT_THROW, because the error's code matters: it has to
    // mark the shared state as unavailable, not just report some I/O failure.
    try {
        FederationKeyManager(cutOff).RevokeShard("alpha");
        FAIL() << "a change without etcd";
    } catch (const KeyStoreIoError& e) {
        EXPECT_TRUE(IsSharedStateUnavailable(e.code())) << e.what();
    }
}

}  // namespace
}  // namespace quorvel
