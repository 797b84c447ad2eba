/*
 * Pins the values a default-constructed ProxyConfig starts with, then the order, name matching and
 * duplicate handling of its reserved shard names. Each test works on its own local config, so
 * adding a name in one cannot affect the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ProxyConfig.h"

namespace quorvel {
namespace {

TEST(ProxyConfigTest, DefaultsAreTheDocumentedOnes) {
    ProxyConfig config;
    EXPECT_EQ(config.FederationKeysFile, "federation_keys.json");
    EXPECT_EQ(config.ClientPort, 2593);
    EXPECT_EQ(config.RegistrationPort, 2594);
    EXPECT_EQ(config.ShardQueryTimeoutMs, 10000);
    EXPECT_EQ(config.HeartbeatTimeoutSeconds, 150);
    EXPECT_TRUE(config.RequireFederationAuth);
    EXPECT_TRUE(config.DirectoryApiKey.empty());
    EXPECT_TRUE(config.DirectoryEndpoint.starts_with("https://"));
    EXPECT_TRUE(config.DirectoryEndpoint.ends_with("/api/directory/appliance"));
}

TEST(ReservedShardNamesTest, KeepsListOrderAndMatchesIgnoringCase) {
    ProxyConfig config;
    // Stops the test on a wrong size, since the indexing below would otherwise read past a shorter
    // list.
    ASSERT_EQ(config.ReservedShardNames.Size(), 27u);
    std::vector<std::string> names(config.ReservedShardNames.begin(), config.ReservedShardNames.end());
    EXPECT_EQ(names.front(), "Atlantic");
    EXPECT_EQ(names[10], "Origin");
    EXPECT_EQ(names[11], "Siege Perilous");
    EXPECT_EQ(names.back(), "Lake Austin");
    EXPECT_TRUE(config.ReservedShardNames.Contains("lake austin"));
    EXPECT_TRUE(config.ReservedShardNames.Contains("SIEGE PERILOUS"));
    // A match needs the whole name: "Siege" is only the start of an entry.
    EXPECT_FALSE(config.ReservedShardNames.Contains("Siege"));
    // Duplicates are also found regardless of case, so Add returns false and the size stays 27.
    EXPECT_FALSE(config.ReservedShardNames.Add("europa"));
    EXPECT_EQ(config.ReservedShardNames.Size(), 27u);
}

}  // namespace
}  // namespace quorvel
