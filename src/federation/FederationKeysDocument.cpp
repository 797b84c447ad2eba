/*
 * Stamps a new appliance record with its id and time, and finds shards by scanning for the exact
 * id.
 */
#include "federation/FederationKeysDocument.h"

#include "core/Random.h"

namespace quorvel {

ApplianceMetadata ApplianceMetadata::CreateNew() {
    ApplianceMetadata appliance;
    appliance.ApplianceId = Random::UuidV4();
    appliance.LastUpdatedUtc = UtcClock::Now();
    return appliance;
}

ShardCredential* FederationKeysDocument::FindShard(std::string_view shardId) {
    for (auto& [id, shard] : Shards) {
        // The first match wins; the pointer leads into the vector, so adding or removing shards
        // can invalidate it.
        if (id == shardId) return &shard;
    }
    return nullptr;
}

const ShardCredential* FederationKeysDocument::FindShard(std::string_view shardId) const {
    for (const auto& [id, shard] : Shards) {
        if (id == shardId) return &shard;
    }
    return nullptr;
}

}  // namespace quorvel
