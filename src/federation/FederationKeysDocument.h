#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/UtcTime.h"

namespace quorvel {

// Text properties of the key store are nullable: a null in the file stays
// null (none) and is written back as null.
using NullableText = std::optional<std::string>;

struct ApplianceMetadata {
    NullableText ApplianceId;  // a fresh random UUID in a new document
    NullableText ApplianceName = std::string("Quorvel Login Appliance");
    NullableText Description = std::string();
    NullableText Website = std::string();
    NullableText Discord = std::string();
    bool PublishDirectory = false;
    UtcTime LastUpdatedUtc;  // the creation time in a new document
    NullableText PublicHost = std::string();

    static ApplianceMetadata CreateNew();
};

// What the live registry held for a shard after its last accepted heartbeat,
// beyond the load and time the entry keeps anyway: enough for a restarted
// appliance to offer the shard again before it is heard from anew.
struct LiveShardEntry {
    NullableText ShardName = std::string();
    NullableText PublicIp = std::string();
    int32_t LoginPort = 0;
    int32_t GamePort = 0;
    uint16_t CurrentPlayers = 0;
    uint8_t TimeZone = 0;
    bool IsFederated = false;

    bool operator==(const LiveShardEntry&) const = default;
};

struct ShardCredential {
    static constexpr const char* DefaultEmulatorType = "SharedDotNet";

    NullableText ShardName = std::string();
    NullableText Description = std::string();
    NullableText Website = std::string();
    NullableText Discord = std::string();
    NullableText Era = std::string();
    NullableText Ruleset = std::string();
    bool PublishDirectory = true;
    NullableText SecretKey = std::string();
    NullableText EmulatorType = std::string(DefaultEmulatorType);
    NullableText PublicIp = std::string();
    int32_t LoginPort = 2593;
    int32_t GamePort = 2593;
    bool Enabled = true;
    std::optional<UtcTime> LastHeartbeatUtc;
    uint8_t LastLoadPercent = 0;
    uint16_t CurrentPlayers = 0;
    // Set by the shard's first accepted stamped frame: from then on its legacy
    // frames, which anyone who saw one can send again, are refused. Cleared by
    // an operator for a shard rolled back to an old bridge.
    bool StampedFramesOnly = false;
    // Logins per minute the appliance may send the shard; 0 is no limit, and
    // none leaves it to the default of the shard's emulator.
    std::optional<uint32_t> LoginsPerMinute = std::nullopt;
    // Set by an operator: the only address the shard's heartbeats may name,
    // whatever their signature. Empty: any the other rules let through.
    NullableText HeartbeatAddress = std::string();
    // Written with each heartbeat the registry records; none in stores
    // written before, or by builds that drop what they do not know.
    std::optional<LiveShardEntry> LiveEntry = std::nullopt;

    bool operator==(const ShardCredential&) const = default;
};

struct FederationKeysDocument {
    ApplianceMetadata Appliance = ApplianceMetadata::CreateNew();
    // In first-added order; ids are exact and case-sensitive.
    std::vector<std::pair<std::string, ShardCredential>> Shards;

    ShardCredential* FindShard(std::string_view shardId);
    const ShardCredential* FindShard(std::string_view shardId) const;
};

}  // namespace quorvel
