#include "federation/FederationKeyManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "core/AtomicFile.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "federation_keys.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void WriteRaw(const std::string& text) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string ReadRaw() const { return AtomicFile::Read(path_).value_or("<missing>"); }
    std::set<std::string> DirectoryEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
    std::string path_;
};

const UtcTime T0 = MakeUtcTime(2025, 3, 14, 9, 26, 53, 5897932);

TEST_F(KeyStoreTest, MissingFileLoadsFreshDefaultsAndWritesNothing) {
    FederationKeysDocument a = FederationKeyManager::Load(path_);
    FederationKeysDocument b = FederationKeyManager::Load(path_);
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(a.Appliance.ApplianceId && b.Appliance.ApplianceId);
    EXPECT_NE(*a.Appliance.ApplianceId, *b.Appliance.ApplianceId);
    EXPECT_TRUE(std::regex_match(*a.Appliance.ApplianceId,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(a.Appliance.ApplianceName, "Quorvel Login Appliance");
    EXPECT_FALSE(a.Appliance.PublishDirectory);
    EXPECT_TRUE(a.Shards.empty());

    FederationKeyManager::Save(path_, a);
    EXPECT_EQ(FederationKeyManager::Load(path_).Appliance.ApplianceId, a.Appliance.ApplianceId);
    EXPECT_EQ(FederationKeyManager::Load(path_).Appliance.ApplianceId, a.Appliance.ApplianceId);
}

TEST_F(KeyStoreTest, AddOrRotateKeepsSecretRenamesAndReenables) {
    std::string first = FederationKeyManager::AddOrRotateShard(path_, "alpha", "Alpha Shard");
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{64}")));
    ASSERT_TRUE(FederationKeyManager::UpdateShardMetadata(path_, "alpha", "desc", "web", "chat", "era", "rules",
                                                          "RunUO", "203.0.113.5", 2600, 2601));
    ASSERT_TRUE(FederationKeyManager::RevokeShard(path_, "alpha"));
    EXPECT_FALSE(FederationKeyManager::GetShard(path_, "alpha")->Enabled);

    std::string second = FederationKeyManager::AddOrRotateShard(path_, "alpha", "Renamed");
    EXPECT_EQ(first, second);
    auto shard = FederationKeyManager::GetShard(path_, "alpha");
    ASSERT_TRUE(shard);
    EXPECT_TRUE(shard->Enabled);
    EXPECT_EQ(shard->ShardName, "Renamed");
    EXPECT_EQ(shard->SecretKey, first);
    EXPECT_EQ(shard->Description, "desc");
    EXPECT_EQ(shard->EmulatorType, "RunUO");
    EXPECT_EQ(shard->LoginPort, 2600);
    EXPECT_EQ(FederationKeyManager::Load(path_).Shards.size(), 1u);

    EXPECT_NE(FederationKeyManager::AddOrRotateShard(path_, "beta", "Beta"), first);
}

TEST_F(KeyStoreTest, IdsAreCaseSensitiveAndKeepFirstAddedOrder) {
    std::string upper = FederationKeyManager::AddOrRotateShard(path_, "Alpha", "Upper");
    std::string lower = FederationKeyManager::AddOrRotateShard(path_, "alpha", "Lower");
    FederationKeyManager::AddOrRotateShard(path_, "zeta", "Zeta");
    EXPECT_NE(upper, lower);
    FederationKeyManager::AddOrRotateShard(path_, "Alpha", "Upper again");  // keeps its place

    auto document = FederationKeyManager::Load(path_);
    ASSERT_EQ(document.Shards.size(), 3u);
    EXPECT_EQ(document.Shards[0].first, "Alpha");
    EXPECT_EQ(document.Shards[0].second.ShardName, "Upper again");
    EXPECT_EQ(document.Shards[1].first, "alpha");
    EXPECT_EQ(document.Shards[1].second.ShardName, "Lower");
    EXPECT_EQ(document.Shards[2].first, "zeta");
    EXPECT_FALSE(FederationKeyManager::GetShard(path_, "ALPHA"));

    ASSERT_TRUE(FederationKeyManager::RevokeShard(path_, "alpha"));
    EXPECT_TRUE(FederationKeyManager::GetShard(path_, "Alpha")->Enabled);
    EXPECT_FALSE(FederationKeyManager::GetShard(path_, "alpha")->Enabled);
}

}  // namespace
}  // namespace quorvel
