/*
 * Checks how the directory payload is built from the key store and how it is written as JSON. Each
 * test writes a store file, calls Build() on a builder that reads it through FileKeyStore, and
 * compares the result or its serialized text. A manual clock fixed at one instant makes the online
 * state depend only on the heartbeats in the test data. One test takes shards from a live source
 * instead of the recorded heartbeats. Broken stores must make the build throw, while a missing one
 * gives defaults.
 */
#include "directory/DirectoryPayloadBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/ProxyConfig.h"
#include "directory/DirectoryJsonContext.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"
#include "support/TempDirectory.h"

namespace quorvel {
namespace {

// The odd fraction uses all seven digits, so a loss of precision in a heartbeat would show.
const UtcTime Now = MakeUtcTime(2025, 3, 7, 18, 4, 9, 1234567);

class DirectoryPayloadTest : public ::testing::Test {
protected:
    // Replaces the whole file. The stream closes when the function returns, so the next Build()
    // sees the complete text.
    void WriteStore(const std::string& text) {
        std::ofstream out(config_.FederationKeysFile, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A store with the appliance's fixed identity and the given "Shards" object text.
    void WriteStoreWithShards(const std::string& shards) {
        WriteStore(R"({"Appliance": {"ApplianceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
                        "ApplianceName": "North Gate", "PublishDirectory": true, "PublicHost": "login.example.org"},
                       "Shards": )" + shards + "}");
    }

    // Members are initialized in the order they are declared, and the rest of the fixture depends
    // on it: the store path in config_ comes from temp_, keys_ takes that path, and builder_ takes
    // config_ and keys_.
    testing::TempDirectory temp_{"quorvel-directory"};
    ProxyConfig config_ = [this] {
        ProxyConfig config;
        config.FederationKeysFile = temp_.File("federation_keys.json");
        return config;
    }();
    ManualClock clock_{Now};
    // Declared after clock_, which the lambda reads through this, so the override is gone before
    // the clock is destroyed.
    UtcClock::Override clockOverride_{[this] { return clock_.Now(); }};
    FileKeyStore keys_{config_.FederationKeysFile};
    DirectoryPayloadBuilder builder_{config_, keys_};
};

TEST_F(DirectoryPayloadTest, EmptyStoreGivesNoShardsAndZeroTotals) {
    WriteStoreWithShards("{}");
    DirectoryPayload payload = builder_.Build();
    EXPECT_TRUE(payload.Shards.empty());
    EXPECT_EQ(payload.TotalPlayers, 0);
    EXPECT_EQ(payload.OnlineShards, 0);
    EXPECT_EQ(payload.RegisteredShards, 0);
    std::string json = DirectoryJsonContext::Serialize(payload);
    // An empty list stays on one line as [], without a line break between the brackets.
    EXPECT_NE(json.find("\n  \"Shards\": [],\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"TotalPlayers\": 0,\n  \"OnlineShards\": 0,\n  \"RegisteredShards\": 0\n}"),
              std::string::npos)
        << json;
}

// No store is written here, so the file does not exist. That is not an error: the build describes
// an appliance with a default name and a 36-character id, the length of a GUID with its hyphens.
TEST_F(DirectoryPayloadTest, MissingStoreIsDescribedAsADefaultAppliance) {
    DirectoryPayload payload = builder_.Build();
    EXPECT_EQ(payload.Appliance.ApplianceName, "Quorvel Login Appliance");
    EXPECT_EQ(payload.Appliance.ApplianceId->size(), 36u);
    EXPECT_FALSE(payload.Appliance.PublishDirectory);
    EXPECT_EQ(payload.RegisteredShards, 0);
}

// A heartbeat 10 s old is within the timeout and one 3600 s old is not, so one of two shards is
// online. Players are added up regardless of that: 12 + 30 = 42.
TEST_F(DirectoryPayloadTest, OnlineCountsByRecordedHeartbeatAndPlayersCountWhetherOnlineOrNot) {
    WriteStoreWithShards(R"({
        "recent": {"ShardName": "Recent", "LastHeartbeatUtc": ")" + FormatIso8601Utc(Now.AddSeconds(-10)) +
                         R"(", "CurrentPlayers": 12},
        "stale": {"ShardName": "Stale", "LastHeartbeatUtc": ")" + FormatIso8601Utc(Now.AddSeconds(-3600)) +
                         R"(", "CurrentPlayers": 30}})");
    DirectoryPayload payload = builder_.Build();
    ASSERT_EQ(payload.Shards.size(), 2u);
    EXPECT_TRUE(payload.Shards[0].Online);
    EXPECT_FALSE(payload.Shards[1].Online);
    EXPECT_EQ(payload.OnlineShards, 1);
    EXPECT_EQ(payload.RegisteredShards, 2);
    EXPECT_EQ(payload.TotalPlayers, 42);
}

TEST_F(DirectoryPayloadTest, WithTheLiveRegistryAsSourceOnlineAndPlayersComeFromItAlone) {
    WriteStoreWithShards(R"({
        "recorded": {"ShardName": "Recorded", "LastHeartbeatUtc": ")" + FormatIso8601Utc(Now.AddSeconds(-10)) +
                         R"(", "CurrentPlayers": 12},
        "heard": {"ShardName": "Heard", "CurrentPlayers": 0}})");
    auto heard = std::make_shared<RegisteredShard>();
    heard->ShardId = "heard";
    heard->CurrentPlayers = 7;
    heard->SetLastHeartbeatUtc(Now.AddSeconds(-3));
    // From here on the builder asks this callback for the shards heard from. The store still
    // decides which shards are listed and in what order, but the recorded heartbeat and the 12
    // players of "recorded" no longer count.
    builder_.UseLiveShards([heard] { return std::vector<RegisteredShardPtr>{heard}; });
    DirectoryPayload payload = builder_.Build();
    ASSERT_EQ(payload.Shards.size(), 2u);
    EXPECT_FALSE(payload.Shards[0].Online) << "a heartbeat in the store is not what the cluster heard";
    EXPECT_EQ(payload.Shards[0].CurrentPlayers, 0);
    EXPECT_TRUE(payload.Shards[1].Online);
    EXPECT_EQ(payload.Shards[1].CurrentPlayers, 7);
    // The heartbeat time comes from the live shard as well; the store has none for "heard".
    EXPECT_EQ(payload.Shards[1].LastHeartbeatUtc, Now.AddSeconds(-3));
    EXPECT_EQ(payload.OnlineShards, 1);
    EXPECT_EQ(payload.TotalPlayers, 7);
}

// Ids are case-sensitive, so "Alpha" and "alpha" are two shards, and "zeta" stays first because
// nothing sorts the list. Neither Enabled nor PublishDirectory removes a shard here; the second
// flag is only passed on.
TEST_F(DirectoryPayloadTest, EveryCredentialIsListedInFileOrderWhateverItsFlags) {
    WriteStoreWithShards(R"({
        "zeta": {"ShardName": "Zeta", "Enabled": false},
        "Alpha": {"ShardName": "Upper", "PublishDirectory": false},
        "alpha": {"ShardName": "Lower", "CurrentPlayers": 7}})");
    DirectoryPayload payload = builder_.Build();
    ASSERT_EQ(payload.Shards.size(), 3u);
    EXPECT_EQ(payload.Shards[0].ShardId, "zeta");  // revoked, still listed
    EXPECT_TRUE(payload.Shards[0].PublishDirectory);
    EXPECT_EQ(payload.Shards[1].ShardId, "Alpha");
    EXPECT_FALSE(payload.Shards[1].PublishDirectory);
    EXPECT_EQ(payload.Shards[2].ShardId, "alpha");
    EXPECT_EQ(payload.Shards[2].ShardName, "Lower");
    // Never heard from: offline, no time, but its stored players still count.
    EXPECT_FALSE(payload.Shards[2].Online);
    EXPECT_FALSE(payload.Shards[2].LastHeartbeatUtc.has_value());
    EXPECT_EQ(payload.TotalPlayers, 7);
    EXPECT_EQ(payload.RegisteredShards, 3);
    EXPECT_EQ(payload.OnlineShards, 0);
    EXPECT_TRUE(payload.Appliance.PublishDirectory);
}

TEST_F(DirectoryPayloadTest, OnlineBoundaryIsInclusiveAt100NanosecondResolution) {
    // The default timeout of 150 s in ticks. Comparing in whole ticks lets the cases sit exactly
    // on the limit and one tick to either side, where rounding to seconds would hide a wrong
    // comparison.
    const int64_t timeout = 150 * UtcTime::TicksPerSecond;
    struct Case {
        const char* name;
        std::optional<UtcTime> heartbeat;
        bool online;
    } cases[] = {
        {"never heard from", std::nullopt, false},
        {"exactly the timeout old", UtcTime{Now.Ticks - timeout}, true},
        {"100 ns older than the timeout", UtcTime{Now.Ticks - timeout - 1}, false},
        {"100 ns younger than the timeout", UtcTime{Now.Ticks - timeout + 1}, true},
        {"just now", Now, true},
        {"in the future (clock skew)", Now.AddSeconds(60), true},
    };
    for (const auto& c : cases) {
        ShardCredential credential;
        credential.LastHeartbeatUtc = c.heartbeat;
        EXPECT_EQ(builder_.IsOnline(credential), c.online) << c.name;
    }
    // The builder already exists at this point, so the check also shows that it reads the timeout
    // at each call and keeps no copy from its construction. A heartbeat 11 s old is then past the
    // limit of 10 s.
    config_.HeartbeatTimeoutSeconds = 10;
    ShardCredential credential;
    credential.LastHeartbeatUtc = Now.AddSeconds(-11);
    EXPECT_FALSE(builder_.IsOnline(credential)) << "the configured timeout counts";
}

// Null and missing are different: a text that is null in the store stays null in the payload,
// while one that is absent, such as Ruleset, becomes an empty string.
TEST_F(DirectoryPayloadTest, NullTextsInTheStoreTravelAsNull) {
    WriteStore(R"({"Appliance": {"ApplianceId": "id", "Website": null, "Discord": null},
                   "Shards": {"s": {"ShardName": "S", "Website": null, "Era": null}}})");
    DirectoryPayload payload = builder_.Build();
    EXPECT_FALSE(payload.Appliance.Website.has_value());
    ASSERT_EQ(payload.Shards.size(), 1u);
    EXPECT_FALSE(payload.Shards[0].Website.has_value());
    Json::Value json = Json::Value::parse(DirectoryJsonContext::Serialize(payload));
    // Checked first so that the null below is known to be a written null and not a missing key.
    ASSERT_TRUE(json["Shards"][0].contains("Website"));
    EXPECT_TRUE(json["Shards"][0]["Website"].is_null());
    EXPECT_TRUE(json["Shards"][0]["Era"].is_null());
    EXPECT_TRUE(json["Appliance"]["Website"].is_null());
    EXPECT_EQ(json["Shards"][0]["Ruleset"], "");
}

// The whole text, byte for byte: names, order, indentation, nulls, escapes, time form.
TEST_F(DirectoryPayloadTest, SmallPayloadHasTheExactJsonForm) {
    // The store also holds values the payload must leave out: LastUpdatedUtc, Extra, SecretKey and
    // LastLoadPercent. Since the full text is compared, a secret slipping into the output would
    // fail here.
    WriteStore(
        "{\"Appliance\": {\"ApplianceId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"ApplianceName\": "
        "\"North \\\"Gate\\\"\", \"Description\": \"Tab\\there\", \"Website\": null, \"Discord\": \"d\", "
        "\"PublishDirectory\": true, \"LastUpdatedUtc\": \"2025-01-01T00:00:00Z\", \"PublicHost\": \"h\", "
        "\"Extra\": 1},"
        " \"Shards\": {\"z\\u00f6e\": {\"ShardName\": \"Zo\xC3\xAB \xE2\x98\x83 \xF0\x9D\x84\x9E\", "
        "\"Era\": \"T2A\", \"SecretKey\": \"SECRET\", \"LastHeartbeatUtc\": \"2025-03-07T18:04:09.1234567Z\", "
        "\"CurrentPlayers\": 65535, \"LastLoadPercent\": 50},"
        " \"b\": {\"ShardName\": \"B\", \"LastHeartbeatUtc\": \"2025-03-07T18:00:00Z\", \"PublishDirectory\": false}}}");
    const std::string expected = R"({
  "Appliance": {
    "ApplianceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "ApplianceName": "North \"Gate\"",
    "Description": "Tab\there",
    "Website": null,
    "Discord": "d",
    "PublishDirectory": true,
    "PublicHost": "h"
  },
  "Shards": [
    {
      "ShardId": "z\u00f6e",
      "ShardName": "Zo\u00eb \u2603 \ud834\udd1e",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "T2A",
      "Ruleset": "",
      "Online": true,
      "CurrentPlayers": 65535,
      "LastHeartbeatUtc": "2025-03-07T18:04:09.1234567Z",
      "PublishDirectory": true
    },
    {
      "ShardId": "b",
      "ShardName": "B",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "Online": false,
      "CurrentPlayers": 0,
      "LastHeartbeatUtc": "2025-03-07T18:00:00Z",
      "PublishDirectory": false
    }
  ],
  "TotalPlayers": 65535,
  "OnlineShards": 1,
  "RegisteredShards": 2
})";
    EXPECT_EQ(DirectoryJsonContext::Serialize(builder_.Build()), expected);
}

TEST_F(DirectoryPayloadTest, TotalPlayersStopsAtTheLargest32BitNumberInsteadOfWrapping) {
    std::string shards = "{";
    // 32768 shards of 65535 players give 2,147,450,880, which still fits in a signed 32-bit
    // number. One more gives 2,147,516,415, which does not, so 32769 is the smallest count that
    // reaches the cap.
    for (int i = 0; i < 32769; ++i) {
        shards += (i ? ",\"s" : "\"s") + std::to_string(i) + "\": {\"CurrentPlayers\": 65535}";
    }
    WriteStoreWithShards(shards + "}");
    DirectoryPayload payload = builder_.Build();
    EXPECT_EQ(payload.RegisteredShards, 32769);
    EXPECT_EQ(payload.TotalPlayers, 2147483647);
}

TEST_F(DirectoryPayloadTest, UnreadableStoreFailsTheBuild) {
    // 70000 does not fit the 16-bit player count, and one bad value fails the whole store instead
    // of being cut down or skipped.
    WriteStore("{\"Shards\": {\"a\": {\"CurrentPlayers\": 70000}}}");
    EXPECT_THROW(builder_.Build(), KeyStoreFormatError);
    // An empty file is an error, unlike a missing one, which gives the default appliance.
    WriteStore("");
    EXPECT_THROW(builder_.Build(), KeyStoreFormatError);
}

}  // namespace
}  // namespace quorvel
