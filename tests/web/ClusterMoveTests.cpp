/*
 * Copies one appliance's shards, operator accounts, audit entries and session key from files into
 * etcd and back out, and checks that values, order and identities survive. The fixture fills a
 * source directory through the real stores and talks to an etcd test member. The tests then read
 * the result through the etcd or file stores instead of looking at raw keys. The rest covers
 * refusals, a store too large for one transaction, and two moves racing for one prefix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "accounts/AuthStore.h"
#include "accounts/EtcdAccountStore.h"
#include "accounts/EtcdAuditTrail.h"
#include "accounts/EtcdSecretSlot.h"
#include "accounts/SqliteAuditTrail.h"
#include "cluster/EtcdKeyStore.h"
#include "cluster/EtcdTestMember.h"
#include "core/AtomicFile.h"
#include "federation/FileKeyStore.h"
#include "support/TempDirectory.h"
#include "web/AccountStores.h"
#include "web/ClusterMove.h"
#include "web/SessionProtector.h"

namespace quorvel {
namespace {

using quorvel::testing::EtcdTestMember;
using quorvel::testing::TempDirectory;

// bcrypt's lowest cost: these tests are about copying hashes, not making them.
constexpr int QuickWorkFactor = 4;

AuditEntry Entry(std::string actor, std::string_view kind, std::string detail) {
    return AuditEntry{.TimeUtc = UtcClock::Now(), .Actor = std::move(actor), .Address = "10.0.0.9",
                      .Kind = std::string(kind), .Detail = std::move(detail)};
}

// Returns the details in the order the trail reads them, which the tests expect to be newest
// first. One page of 100 entries is read, so a longer trail would be cut off.
std::vector<std::string> Details(const AuditTrail& trail) {
    std::vector<std::string> details;
    for (const auto& entry : trail.Read(AuditQuery{.PageSize = 100}).Entries) details.push_back(entry.Detail);
    return details;
}

class ClusterMoveTest : public ::testing::Test {
protected:
    // Prepares the source side that most tests move: two shards, two operators, two audit entries
    // and a session key. The values differ between the entries, so a copy that mixed them up would
    // show.
    ClusterMoveTest() : etcd_(member_.Settings()) {
        ShardCredential north;
        north.ShardName = "North";
        north.SecretKey = "north-secret";
        north.LoginPort = 3000;
        ShardCredential south;
        south.ShardName = "South";
        south.SecretKey = "south-secret";
        south.Enabled = false;
        FileKeyStore keys(source_.Where.KeysFile);
        keys.Modify([&](KeyStoreEdit& edit) {
            edit.Appliance().ApplianceName = "Moving Appliance";
            edit.AddShard("north", north);
            edit.AddShard("south", south);
            return true;
        });
        AuthStore accounts(source_.Database(), SqliteConnection::DefaultLockWait, QuickWorkFactor);
        accounts.Initialize();
        accounts.CreateUser("root", "root-pw", Roles::SuperAdmin);
        accounts.CreateUser("ops", "ops-pw", Roles::Admin);
        // Gives "ops" a last login, so that the comparison after the move has a recorded time to
        // work on.
        accounts.UpdateLastLogin(accounts.GetUser("ops")->Id);
        // The audit trail lives in the same database file as the accounts, and a move has to bring
        // both.
        SqliteAuditTrail audit(source_.Database());
        audit.Initialize();
        audit.Append(Entry("root", AuditKinds::Setup, "first"));
        audit.Append(Entry("root", AuditKinds::UserCreated, "second"));
        sessionKey_ = SessionProtector::LoadOrCreateKey(source_.File("session.key"));
    }

    // One appliance's end of a move: a temporary directory and the etcd prefix it is paired with.
    // Constructing it only names the files; a test that wants content has to write it.
    struct Side {
        explicit Side(std::string prefix = "/moved/")
            : Where{Directory.Path(), Directory.File("federation_keys.json"), std::move(prefix)} {}
        std::string Database() const { return (Where.DataDirectory / "auth.db").string(); }
        std::string File(const char* name) const { return (Where.DataDirectory / name).string(); }
        // Has to stay above Where, whose initialiser already takes paths from it.
        TempDirectory Directory;
        ClusterMove::Where Where;
    };

    // Counts under "/moved/" alone, whatever prefix a Side was given.
    std::size_t KeysInEtcd() { return etcd_.Range("/moved/", true).Values.size(); }

    // Declared before etcd_, which is built from its settings.
    EtcdTestMember member_;
    EtcdClient etcd_;
    Side source_;
    std::string sessionKey_;
};

TEST_F(ClusterMoveTest, OneAppliancesFilesMoveIntoEtcdAndBackOutAsTheyWere) {
    const auto moved = ClusterMove::CopyIntoEtcd(etcd_, source_.Where);
    ASSERT_TRUE(moved.Done) << moved.Line;
    EXPECT_EQ(moved.Line, "[Cluster] Copied 2 shards, 2 operator accounts and 2 audit entries into etcd under "
                          "/moved/. The files are left as they were.");

    EtcdKeyStore sharedKeys(etcd_, "/moved/");
    const auto& document = sharedKeys.Read()->Document();
    ASSERT_EQ(document.Shards.size(), 2u);
    EXPECT_EQ(document.Shards[0].first, "north");
    EXPECT_EQ(document.Shards[0].second.SecretKey, "north-secret");
    EXPECT_EQ(document.Shards[0].second.LoginPort, 3000);
    EXPECT_FALSE(document.Shards[1].second.Enabled);
    EXPECT_EQ(document.Appliance.ApplianceName, "Moving Appliance");
    EXPECT_EQ(document.Appliance.ApplianceId, FileKeyStore(source_.Where.KeysFile).Read()->Document().Appliance.ApplianceId);

    AuthStore fileAccounts(source_.Database());
    EtcdAccountStore sharedAccounts(etcd_, "/moved/", QuickWorkFactor);
    // The reference for both directions: the accounts in etcd and those written back to files are
    // compared with this record.
    const AuthUser before = *fileAccounts.GetUser("ops");
    // Signing in with the old password shows that the copied hash still works, and returns the
    // user for the comparisons below.
    const auto after = sharedAccounts.ValidateCredentials("ops", "ops-pw");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Id, before.Id);
    EXPECT_EQ(after->SecurityStamp, before.SecurityStamp) << "signed-in operators stay signed in";
    EXPECT_EQ(after->LastLoginUtc, before.LastLoginUtc);
    EXPECT_EQ(sharedAccounts.GetUser("root")->Role, Roles::SuperAdmin);
    // "Ops" differs from the moved "ops" only in letter case and must still count as taken.
    EXPECT_FALSE(sharedAccounts.CreateUser("Ops", "x", Roles::Admin).Created) << "identities moved too";
    EXPECT_EQ(Details(EtcdAuditTrail(etcd_, "/moved/")), (std::vector<std::string>{"second", "first"}));
    // LoadOrCreateKey makes a new key where it finds none, so only a key that was really moved can
    // equal the one from the fixture.
    EXPECT_EQ(SessionProtector::LoadOrCreateKey(EtcdSecretSlot(etcd_, AccountStores::SessionKeyKey("/moved/"))),
              sessionKey_);

    // A second move finds the prefix in use and changes nothing.
    const std::size_t keys = KeysInEtcd();
    const auto again = ClusterMove::CopyIntoEtcd(etcd_, source_.Where);
    EXPECT_FALSE(again.Done);
    // rfind with position 0 can match only at the start. The rest of the line is left open, so the
    // test does not depend on how many keys a move writes.
    EXPECT_EQ(again.Line.rfind("[Cluster] Refused: etcd already holds ", 0), 0u) << again.Line;
    EXPECT_EQ(KeysInEtcd(), keys);

    // An empty directory with the default prefix, so it receives what the source side put into
    // etcd.
    Side target;
    const auto out = ClusterMove::CopyOutOfEtcd(etcd_, target.Where);
    ASSERT_TRUE(out.Done) << out.Line;
    FileKeyStore writtenKeys(target.Where.KeysFile);
    ASSERT_EQ(writtenKeys.Read()->Document().Shards.size(), 2u);
    EXPECT_EQ(writtenKeys.Read()->Document().Shards[1].second.SecretKey, "south-secret");
    AuthStore writtenAccounts(target.Database());
    const AuthUser back = *writtenAccounts.GetUser("ops");
    EXPECT_EQ(back.Id, before.Id);
    EXPECT_EQ(back.PasswordHash, before.PasswordHash);
    EXPECT_EQ(back.SecurityStamp, before.SecurityStamp);
    EXPECT_EQ(back.CreatedUtc, before.CreatedUtc);
    SqliteAuditTrail writtenAudit(target.Database());
    EXPECT_EQ(Details(writtenAudit), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(SessionProtector::LoadOrCreateKey(target.File("session.key")), sessionKey_);

    // Moving out never writes over files that are there.
    const auto onto = ClusterMove::CopyOutOfEtcd(etcd_, source_.Where);
    EXPECT_FALSE(onto.Done);
    EXPECT_EQ(onto.Line, "[Cluster] Refused: " + source_.Where.KeysFile +
                             " exists; moving out writes new files only. Nothing was copied.");
}

// The key belongs to none of the stores, yet it blocks the move: what counts is whether the prefix
// is empty, not whether its content is recognised. The single key left afterwards shows that
// nothing was written before the refusal.
TEST_F(ClusterMoveTest, APrefixHoldingAnythingAtAllIsRefused) {
    etcd_.Put(EtcdPut{"/moved/something", "x"});
    const auto moved = ClusterMove::CopyIntoEtcd(etcd_, source_.Where);
    EXPECT_FALSE(moved.Done);
    EXPECT_EQ(moved.Line, "[Cluster] Refused: etcd already holds 1 key under /moved/; moving in needs an empty "
                          "prefix. Nothing was copied.");
    EXPECT_EQ(KeysInEtcd(), 1u);
}

// `count` shards named "<stem>-<n>", added to the side's file store in that order.
void AddShards(const ClusterMove::Where& where, const std::string& stem, int count) {
    FileKeyStore keys(where.KeysFile);
    keys.Modify([&](KeyStoreEdit& edit) {
        for (int i = 0; i < count; ++i) {
            ShardCredential shard;
            shard.ShardName = stem + " " + std::to_string(i);
            shard.SecretKey = stem + "-secret-" + std::to_string(i);
            edit.AddShard(stem + "-" + std::to_string(i), shard);
        }
        return true;
    });
}

TEST_F(ClusterMoveTest, AStoreOfMoreShardsThanOneEtcdTransactionTakesMovesInWholeAndInOrder) {
    // This side gets a key file but no accounts database and no session key, and the move still
    // has to succeed.
    Side big("/big/");
    // etcd takes 128 operations in one transaction by default, so 300 shards cannot go in with one
    // operation each.
    AddShards(big.Where, "s", 300);
    const auto moved = ClusterMove::CopyIntoEtcd(etcd_, big.Where);
    ASSERT_TRUE(moved.Done) << moved.Line;
    EtcdKeyStore target(etcd_, "/big/");
    const auto snapshot = target.Read();
    const auto& shards = snapshot->Document().Shards;
    ASSERT_EQ(shards.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        // The order must be that of adding, not of the text: sorted by id, "s-10" would stand at
        // index 2, where "s-2" belongs.
        EXPECT_EQ(shards[i].first, "s-" + std::to_string(i));
        EXPECT_EQ(shards[i].second.SecretKey, "s-secret-" + std::to_string(i));
    }
}

TEST_F(ClusterMoveTest, OfTwoMovesIntoOnePrefixAtOnceOneLandsWholeAndTheOtherIsRefused) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // The winner's keys stay in etcd, so each round needs a new prefix; on a used one both
        // moves would be refused.
        const std::string prefix = "/race" + std::to_string(round) + "/";
        Side one(prefix);
        Side other(prefix);
        // With 130 shards each move is just above the default transaction limit of 128, so the
        // race also covers moves that do not fit into one transaction.
        AddShards(one.Where, "one", 130);
        AddShards(other.Where, "other", 130);
        EtcdClient otherClient(member_.Settings());
        // Each thread writes its own element, and both are read only after the join, so no lock is
        // needed.
        ClusterMove::Outcome outcomes[2];
        std::thread racer([&] { outcomes[1] = ClusterMove::CopyIntoEtcd(otherClient, other.Where); });
        outcomes[0] = ClusterMove::CopyIntoEtcd(etcd_, one.Where);
        racer.join();
        // Fails when both moves land as well as when both are refused. It comes after the join,
        // because leaving the test with a joinable thread would end the process.
        ASSERT_NE(outcomes[0].Done, outcomes[1].Done) << outcomes[0].Line << " / " << outcomes[1].Line;
        const std::string winner = outcomes[0].Done ? "one" : "other";
        EtcdKeyStore raced(etcd_, prefix);
        const auto snapshot = raced.Read();
        const auto& shards = snapshot->Document().Shards;
        // The count and the ids belong together: 130 shards that all carry the winner's stem rule
        // out a mixture, a partial copy and leftovers of the loser.
        ASSERT_EQ(shards.size(), 130u);
        for (const auto& [id, shard] : shards) EXPECT_TRUE(id.starts_with(winner + "-")) << id;
    }
}

}  // namespace
}  // namespace quorvel
