// The key store's exact bytes after each step of an operator's and the
// shards' typical sequence. The expected texts are the contract: the file
// stays readable by older and newer builds alike, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/AtomicFile.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"
#include "support/TempDirectory.h"

namespace quorvel {
namespace {

// How this test reaches the key store; the only part that follows the API.
class Driver {
public:
    // Both members work on the same store: shard changes go through keys_, while creation and
    // appliance settings go to store_ directly.
    explicit Driver(std::string path) : store_(std::move(path)), keys_(store_) {}

    void CreateWhenMissing() { store_.CreateIfMissing(); }
    // Serves for a new id and for a known one. Without metadata a new entry gets empty texts, the
    // emulator type "SharedDotNet" and 2593 for both ports, as the second step's expected text
    // shows.
    AddShardResult Authorize(const std::string& id, const std::string& name) {
        return keys_.AddOrRotateShard({.ShardId = id, .ShardName = name, .Metadata = std::nullopt});
    }
    // The field order matters, because the beta step fills this struct by position. A field
    // inserted in the middle would shift the values after it.
    struct Metadata {
        // A text left without a value is stored in the shard entry as "", not null; a missing
        // EmulatorType becomes "SharedDotNet".
        NullableText Description, Website, Discord, Era, Ruleset, EmulatorType, PublicIp;
        int32_t LoginPort = 2593;
        int32_t GamePort = 2593;
    };
    // What POST /api/shards stores.
    AddShardResult AuthorizeWithMetadata(const std::string& id, const std::string& name, const Metadata& m) {
        // PublishDirectory is fixed to true here. LoginsPerMinute has no value, and the expected
        // texts accordingly have no such property.
        return keys_.AddOrRotateShard({.ShardId = id,
                                       .ShardName = name,
                                       .Metadata = ShardMetadata{.Description = m.Description,
                                                                 .Website = m.Website,
                                                                 .Discord = m.Discord,
                                                                 .Era = m.Era,
                                                                 .Ruleset = m.Ruleset,
                                                                 .PublishDirectory = true,
                                                                 .EmulatorType = m.EmulatorType,
                                                                 .PublicIp = m.PublicIp,
                                                                 .LoginPort = m.LoginPort,
                                                                 .GamePort = m.GamePort,
                                                                 .LoginsPerMinute = std::nullopt}});
    }
    // Passes the whole batch in one call. A record whose id is not in the store is skipped and
    // creates no entry.
    void Heartbeats(const std::vector<HeartbeatRecord>& heartbeats) { keys_.RecordHeartbeats(heartbeats); }
    // Keeps the entry and turns Enabled off; returns false for an unknown id.
    bool Revoke(const std::string& id) { return keys_.RevokeShard(id); }
    bool Restore(const std::string& id) { return keys_.RestoreShard(id); }
    // Takes the whole entry out of the file, unlike Revoke; returns false for an unknown id.
    bool Delete(const std::string& id) { return keys_.DeleteShard(id); }
    // What POST /api/appliance/settings stores.
    void UpdateAppliance(const ApplianceMetadata& settings) {
        // Fields are copied one by one instead of assigning the whole struct, so the stored
        // ApplianceId survives whatever the passed settings hold in theirs.
        store_.Modify([&](KeyStoreEdit& edit) {
            ApplianceMetadata& appliance = edit.Appliance();
            appliance.ApplianceName = settings.ApplianceName;
            appliance.Description = settings.Description;
            appliance.Website = settings.Website;
            appliance.Discord = settings.Discord;
            appliance.PublicHost = settings.PublicHost;
            appliance.PublishDirectory = settings.PublishDirectory;
            // The time comes from the overridable clock and not from the settings, so the test can
            // predict it to the last digit.
            appliance.LastUpdatedUtc = UtcClock::Now();
            return true;
        });
    }

private:
    // Must stay declared before keys_: members are initialised in declaration order, and keys_ is
    // constructed from store_.
    FileKeyStore store_;
    FederationKeyManager keys_;
};

// Replaces each "{name}" of `text` with its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    // Values are filled in one after another, so a value that contained a later name's mark would
    // itself be rewritten. The ids and secrets used here hold no braces.
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        // The search resumes behind the inserted value, so a value containing its own mark cannot
        // loop forever. With a mark at 10 and a value of 64 characters, the next search starts at
        // 74. The JSON's own braces stay, because only the complete "{name}" matches.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// The steps form one running history: each starts from the file its predecessor left, and the
// whole file is compared after each. Reordering or removing a step therefore changes the expected
// text of those that follow.
TEST(KeyStoreGolden, EachStepWritesExactlyTheseBytes) {
    testing::TempDirectory temp("quorvel-golden");
    const std::string path = temp.File("federation_keys.json");
    ManualClock clock(MakeUtcTime(2025, 3, 14, 9, 0, 0, 0));
    // The lambda holds clock by reference, so a clock.Set in a step decides the timestamp of that
    // step's writes. The clock is declared first and so outlives the override.
    UtcClock::Override useClock([&clock] { return clock.Now(); });
    Driver store(path);
    // These values are not known in advance. The steps and the loop below capture them, and Fill
    // then puts them into the expected texts.
    std::string applianceId, alphaSecret, betaSecret, gammaSecret;

    // Expected is a template: its marks stand for the appliance id and the shard secrets, and
    // everything else is compared literally.
    struct Step {
        const char* Name;
        std::function<void()> Run;
        const char* Expected;
    };
    const std::vector<Step> steps = {
        {"created at start",
         [&] { store.CreateWhenMissing(); },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:00:00Z",
    "PublicHost": ""
  },
  "Shards": {}
})GOLD"},
        {"authorised from the command line",
         [&] {
             // The last argument counts ticks of 100 ns: 1200000 of them are 0.12 s. The file
             // shows "30.12Z", with trailing zeros dropped.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 5, 30, 1200000));
             AddShardResult added = store.Authorize("alpha", "Alpha Realm");
             // A failed ASSERT leaves only this lambda, not the test; the loop below looks for the
             // failure and stops there.
             ASSERT_TRUE(added.Added);
             // Kept for the later texts, which expect this same secret through revoking and
             // restoring.
             alphaSecret = added.Secret;
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:05:30.12Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": null,
      "LastLoadPercent": 0,
      "CurrentPlayers": 0
    }
  }
})GOLD"},
        {"authorised over the API with metadata",
         [&] {
             // With 5897932 ticks all seven decimals are significant, and the file must keep each
             // of them.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 10, 0, 5897932));
             Driver::Metadata metadata{"Caf\xC3\xA9 \"quoted\" \\ \xE2\x98\x95", "https://beta.example", std::nullopt,
                                       "T2A", "PvP", "RunUO", "203.0.113.7", 2600, -5};
             AddShardResult added = store.AuthorizeWithMetadata("beta", "Beta \xF0\x9F\x98\x80", metadata);
             ASSERT_TRUE(added.Added);
             betaSecret = added.Secret;
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:10:00.5897932Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": null,
      "LastLoadPercent": 0,
      "CurrentPlayers": 0
    },
    "beta": {
      "ShardName": "Beta \ud83d\ude00",
      "Description": "Caf\u00e9 \"quoted\" \\ \u2615",
      "Website": "https://beta.example",
      "Discord": "",
      "Era": "T2A",
      "Ruleset": "PvP",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "RunUO",
      "PublicIp": "203.0.113.7",
      "LoginPort": 2600,
      "GamePort": -5,
      "Enabled": true,
      "LastHeartbeatUtc": null,
      "LastLoadPercent": 0,
      "CurrentPlayers": 0
    }
  }
})GOLD"},
        {"heartbeats, one of an unknown id",
         [&] {
             // This time goes into the appliance's LastUpdatedUtc, while each shard keeps the time
             // carried by its own heartbeat record.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 11, 0, 0));
             // Beta carries the largest 8-bit and 16-bit values, 255 and 65535, which must come
             // through unchanged. Its 9990000 ticks are written as ".999", and alpha's 100 ticks
             // as ".00001". The batch names beta before alpha, yet alpha stays first in the file.
             store.Heartbeats({{"beta", MakeUtcTime(2025, 3, 14, 9, 10, 59, 9990000), 255, 65535},
                               {"ghost", MakeUtcTime(2025, 3, 14, 9, 10, 59, 0), 1, 1},
                               {"alpha", MakeUtcTime(2025, 3, 14, 9, 10, 58, 100), 12, 40}});
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:11:00Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:58.00001Z",
      "LastLoadPercent": 12,
      "CurrentPlayers": 40
    },
    "beta": {
      "ShardName": "Beta \ud83d\ude00",
      "Description": "Caf\u00e9 \"quoted\" \\ \u2615",
      "Website": "https://beta.example",
      "Discord": "",
      "Era": "T2A",
      "Ruleset": "PvP",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "RunUO",
      "PublicIp": "203.0.113.7",
      "LoginPort": 2600,
      "GamePort": -5,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    }
  }
})GOLD"},
        {"revoked",
         [&] {
             // Only Enabled and LastUpdatedUtc differ from the step before: the secret, the last
             // heartbeat, the load and the player count all stay in the revoked entry.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 12, 0, 0));
             ASSERT_TRUE(store.Revoke("alpha"));
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:12:00Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": false,
      "LastHeartbeatUtc": "2025-03-14T09:10:58.00001Z",
      "LastLoadPercent": 12,
      "CurrentPlayers": 40
    },
    "beta": {
      "ShardName": "Beta \ud83d\ude00",
      "Description": "Caf\u00e9 \"quoted\" \\ \u2615",
      "Website": "https://beta.example",
      "Discord": "",
      "Era": "T2A",
      "Ruleset": "PvP",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "RunUO",
      "PublicIp": "203.0.113.7",
      "LoginPort": 2600,
      "GamePort": -5,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    }
  }
})GOLD"},
        {"a new id that differs only in letter case is refused and writes nothing",
         [&] {
             // The clock moves on so that an unwanted write would show: the expected
             // LastUpdatedUtc is still 09:12:00, the time of the step before.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 13, 0, 0));
             // "ALPHA" is neither taken as a rotation of "alpha" nor added beside it; the result
             // carries an error text instead.
             AddShardResult refused = store.Authorize("ALPHA", "Upper");
             EXPECT_FALSE(refused.Added);
             EXPECT_FALSE(refused.Error.empty());
             // Naming an unknown id is reported by the return value and must leave the file alone
             // as well.
             EXPECT_FALSE(store.Revoke("nobody"));
             EXPECT_FALSE(store.Delete("nobody"));
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:12:00Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": false,
      "LastHeartbeatUtc": "2025-03-14T09:10:58.00001Z",
      "LastLoadPercent": 12,
      "CurrentPlayers": 40
    },
    "beta": {
      "ShardName": "Beta \ud83d\ude00",
      "Description": "Caf\u00e9 \"quoted\" \\ \u2615",
      "Website": "https://beta.example",
      "Discord": "",
      "Era": "T2A",
      "Ruleset": "PvP",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "RunUO",
      "PublicIp": "203.0.113.7",
      "LoginPort": 2600,
      "GamePort": -5,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    }
  }
})GOLD"},
        {"restored",
         [&] {
             // The text expects the same secret as before the revocation, so a restored shard can
             // go on with the one it has.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 14, 0, 0));
             ASSERT_TRUE(store.Restore("alpha"));
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:14:00Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:58.00001Z",
      "LastLoadPercent": 12,
      "CurrentPlayers": 40
    },
    "beta": {
      "ShardName": "Beta \ud83d\ude00",
      "Description": "Caf\u00e9 \"quoted\" \\ \u2615",
      "Website": "https://beta.example",
      "Discord": "",
      "Era": "T2A",
      "Ruleset": "PvP",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "RunUO",
      "PublicIp": "203.0.113.7",
      "LoginPort": 2600,
      "GamePort": -5,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    }
  }
})GOLD"},
        {"rotated with a new name and metadata that leaves texts out",
         [&] {
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 15, 0, 0));
             // Revoked first so that the next call has something to undo: the expected entry has
             // Enabled true again.
             ASSERT_TRUE(store.Revoke("beta"));
             // The empty metadata replaces the old values instead of leaving them: the texts
             // become "", RunUO becomes SharedDotNet, and the ports 2600 and -5 both return to
             // 2593. The heartbeat time, load and player count are not metadata and stay.
             AddShardResult rotated = store.AuthorizeWithMetadata("beta", "Beta Prime", Driver::Metadata{});
             ASSERT_TRUE(rotated.Added);
             // Authorising a known id again hands back the existing secret, so a shard already set
             // up with it keeps working.
             EXPECT_EQ(rotated.Secret, betaSecret);
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-03-14T09:15:00Z",
    "PublicHost": ""
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:58.00001Z",
      "LastLoadPercent": 12,
      "CurrentPlayers": 40
    },
    "beta": {
      "ShardName": "Beta Prime",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    }
  }
})GOLD"},
        {"appliance settings",
         [&] {
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 16, 0, 0));
             ApplianceMetadata settings;
             settings.ApplianceName = "North \xC3\x85";
             // An appliance text without a value is written as null, while the empty Discord below
             // is written as "". Shard texts differ: there a missing value becomes "".
             settings.Description = std::nullopt;
             settings.Website = "https://north.example";
             settings.Discord = "";
             settings.PublicHost = "203.0.113.9";
             settings.PublishDirectory = true;
             // The id is left unset in these settings, yet the expected text still has the
             // original one.
             store.UpdateAppliance(settings);
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "North \u00c5",
    "Description": null,
    "Website": "https://north.example",
    "Discord": "",
    "PublishDirectory": true,
    "LastUpdatedUtc": "2025-03-14T09:16:00Z",
    "PublicHost": "203.0.113.9"
  },
  "Shards": {
    "alpha": {
      "ShardName": "Alpha Realm",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{AlphaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:58.00001Z",
      "LastLoadPercent": 12,
      "CurrentPlayers": 40
    },
    "beta": {
      "ShardName": "Beta Prime",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    }
  }
})GOLD"},
        {"a third shard, then the first deleted",
         [&] {
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 17, 0, 0));
             // Gamma has sent no heartbeat, so its entry shows null for the time and 0 for load
             // and players.
             AddShardResult added = store.Authorize("gamma", "Gamma");
             ASSERT_TRUE(added.Added);
             gammaSecret = added.Secret;
             // Beta moves up to be the first entry, and its fields must not change when its
             // neighbour goes.
             ASSERT_TRUE(store.Delete("alpha"));
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "North \u00c5",
    "Description": null,
    "Website": "https://north.example",
    "Discord": "",
    "PublishDirectory": true,
    "LastUpdatedUtc": "2025-03-14T09:17:00Z",
    "PublicHost": "203.0.113.9"
  },
  "Shards": {
    "beta": {
      "ShardName": "Beta Prime",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{BetaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:10:59.999Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    },
    "gamma": {
      "ShardName": "Gamma",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{GammaSecret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": null,
      "LastLoadPercent": 0,
      "CurrentPlayers": 0
    }
  }
})GOLD"},
        {"every shard deleted",
         [&] {
             // With the last shard gone, "Shards" is written as {} on one line, as it was at
             // creation. The appliance settings from the earlier step remain.
             clock.Set(MakeUtcTime(2025, 3, 14, 9, 18, 0, 0));
             ASSERT_TRUE(store.Delete("beta"));
             ASSERT_TRUE(store.Delete("gamma"));
         },
         R"GOLD({
  "Appliance": {
    "ApplianceId": "{ApplianceId}",
    "ApplianceName": "North \u00c5",
    "Description": null,
    "Website": "https://north.example",
    "Discord": "",
    "PublishDirectory": true,
    "LastUpdatedUtc": "2025-03-14T09:18:00Z",
    "PublicHost": "203.0.113.9"
  },
  "Shards": {}
})GOLD"},
    };

    for (const Step& step : steps) {
        // Adds the step's name to any failure reported in this pass, since all steps share the
        // same comparison line.
        SCOPED_TRACE(step.Name);
        step.Run();
        // An ASSERT inside Run returned only from its lambda. Without this check the later steps
        // would go on with a secret that was never captured.
        if (::testing::Test::HasFatalFailure()) return;
        // A file that cannot be read is compared as "<missing>", so the failure says what
        // happened.
        const std::string actual = AtomicFile::Read(path).value_or("<missing>");
        // The text searched for is 16 characters long, so adding 16 lands on the first character
        // of the id; 36 is the length of a GUID with its hyphens. It is read only once, so the
        // later comparisons also prove that the id never changes.
        if (applianceId.empty()) applianceId = actual.substr(actual.find("\"ApplianceId\": \"") + 16, 36);
        // An EXPECT rather than an ASSERT, so one differing step does not hide the results of the
        // following ones.
        EXPECT_EQ(actual, Fill(step.Expected, {{"ApplianceId", applianceId},
                                               {"AlphaSecret", alphaSecret},
                                               {"BetaSecret", betaSecret},
                                               {"GammaSecret", gammaSecret}}));
    }
}

// What the live registry held at the last heartbeat goes after every other
// field, so that an older build, which reads past a property it does not
// know, sees the same entry; a heartbeat recorded without it clears it.
TEST(KeyStoreGolden, AHeartbeatKeepsTheLiveEntryAfterEveryOtherField) {
    testing::TempDirectory temp("quorvel-golden");
    const std::string path = temp.File("federation_keys.json");
    // This clock is never moved, so both heartbeats below carry the same time and the two expected
    // entries can share their beginning.
    ManualClock clock(MakeUtcTime(2025, 3, 14, 9, 0, 0, 0));
    UtcClock::Override useClock([&clock] { return clock.Now(); });
    Driver store(path);
    store.CreateWhenMissing();
    const std::string secret = store.Authorize("alpha", "Alpha").Secret;
    // Starts with the newline that follows the entry's opening brace and ends after the comma of
    // LastLoadPercent, so that either ending below can be appended directly.
    const char* const entryHead = R"GOLD(
      "ShardName": "Alpha",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "{Secret}",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": "2025-03-14T09:00:00Z",
      "LastLoadPercent": 12,)GOLD";
    // CurrentPlayers needs a comma here because LiveEntry follows it; in the other ending it is
    // the last field and has none.
    const std::string withLive = Fill(std::string(entryHead) + R"GOLD(
      "CurrentPlayers": 40,
      "LiveEntry": {
        "ShardName": "Alpha",
        "PublicIp": "2001:db8::7",
        "LoginPort": 2593,
        "GamePort": 2594,
        "CurrentPlayers": 40,
        "TimeZone": 255,
        "IsFederated": true
      }
    })GOLD", {{"Secret", secret}});
    const std::string withoutLive = Fill(std::string(entryHead) + R"GOLD(
      "CurrentPlayers": 40
    })GOLD", {{"Secret", secret}});

    // The address and game port differ on purpose from the stored entry: the outer PublicIp must
    // stay "" and the outer GamePort 2593, while the live entry shows 2001:db8::7 and 2594.
    const LiveShardEntry live{.ShardName = "Alpha", .PublicIp = "2001:db8::7", .LoginPort = 2593, .GamePort = 2594,
                              .CurrentPlayers = 40, .TimeZone = 255, .IsFederated = true};
    store.Heartbeats({{.ShardId = "alpha", .Heartbeat = clock.Now(), .LoadPercent = 12, .CurrentPlayers = 40,
                       .Live = live}});
    const std::string recorded = AtomicFile::Read(path).value_or("<missing>");
    const auto entryOf = [](const std::string& text) {
        // The searched text, from the quote to the brace, is 10 characters long, so the result
        // begins right behind the opening brace.
        const size_t from = text.find("\"alpha\": {") + 10;
        // The entry's closing brace is indented by four spaces and LiveEntry's by six, so the
        // search passes over the inner one. Adding 6, the length of the newline, four spaces and
        // brace, includes the closing brace in the result.
        return text.substr(from, text.find("\n    }", from) + 6 - from);
    };
    EXPECT_EQ(entryOf(recorded), withLive);
    // Reading the text back must give the same live entry, so the field is parsed as well as
    // written. Alpha is the only shard and hence at index 0.
    EXPECT_EQ(KeyStoreCodec::Parse(recorded)->Shards.at(0).second.LiveEntry, live);

    // The same heartbeat without Live: the property must vanish completely, not remain as null.
    store.Heartbeats({{.ShardId = "alpha", .Heartbeat = clock.Now(), .LoadPercent = 12, .CurrentPlayers = 40}});
    EXPECT_EQ(entryOf(AtomicFile::Read(path).value_or("<missing>")), withoutLive);
}

}  // namespace
}  // namespace quorvel
