#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"

namespace quorvel {

// What the directory service learns about this appliance and its shards.
// Texts stay nullable: a null in the key store travels as null.
struct DirectoryAppliance {
    NullableText ApplianceId = std::string();
    NullableText ApplianceName = std::string();
    NullableText Description = std::string();
    NullableText Website = std::string();
    NullableText Discord = std::string();
    bool PublishDirectory = false;
    NullableText PublicHost = std::string();
};

struct DirectoryShard {
    NullableText ShardId = std::string();
    NullableText ShardName = std::string();
    NullableText Description = std::string();
    NullableText Website = std::string();
    NullableText Discord = std::string();
    NullableText Era = std::string();
    NullableText Ruleset = std::string();
    bool Online = false;
    int32_t CurrentPlayers = 0;
    std::optional<UtcTime> LastHeartbeatUtc;
    bool PublishDirectory = false;
};

struct DirectoryPayload {
    DirectoryAppliance Appliance;
    std::vector<DirectoryShard> Shards;
    int32_t TotalPlayers = 0;
    int32_t OnlineShards = 0;
    int32_t RegisteredShards = 0;
};

}  // namespace quorvel
