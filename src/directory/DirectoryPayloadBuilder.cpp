/*
 * Assembles the directory payload from one snapshot of the key store, so appliance data and shard
 * list belong to the same state. When a live source is set, its heartbeat and player count replace
 * the recorded ones before a shard is described. Online state is then derived from that heartbeat,
 * and the totals are gathered in the same loop.
 */
#include "directory/DirectoryPayloadBuilder.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "federation/HeartbeatFreshness.h"

namespace quorvel {

DirectoryPayload DirectoryPayloadBuilder::Build() const {
    const KeyStoreSnapshotPtr store = keys_.Read();
    const FederationKeysDocument& document = store->Document();
    DirectoryPayload payload;
    // The total is a 32-bit field; tens of thousands of full shards would overflow it.
    int64_t totalPlayers = 0;
    const ApplianceMetadata& metadata = document.Appliance;
    payload.Appliance = DirectoryAppliance{metadata.ApplianceId, metadata.ApplianceName, metadata.Description,
                                           metadata.Website,     metadata.Discord,       metadata.PublishDirectory,
                                           metadata.PublicHost};
    std::unordered_map<std::string, RegisteredShardPtr> live;
    if (live_) {
        // Should two entries share a ShardId, emplace keeps the first and ignores the later one.
        for (auto& entry : live_()) live.emplace(entry->ShardId, std::move(entry));
    }
    for (const auto& [shardId, credential] : document.Shards) {
        auto heard = live.find(shardId);
        // The snapshot is read-only, so the live values go into a copy.
        ShardCredential seen = credential;
        if (live_) {
            const bool online = heard != live.end();
            // A shard missing from the live source loses its recorded heartbeat too, which makes
            // IsOnline false below.
            seen.LastHeartbeatUtc = online ? std::optional(heard->second->LastHeartbeatUtc()) : std::nullopt;
            seen.CurrentPlayers = online ? heard->second->CurrentPlayers : 0;
        }
        DirectoryShard shard = Describe(shardId, seen);
        totalPlayers += shard.CurrentPlayers;
        if (shard.Online) ++payload.OnlineShards;
        payload.Shards.push_back(std::move(shard));
    }
    // Clamped rather than wrapped: a sum of 3,000,000,000 is sent as 2,147,483,647.
    payload.TotalPlayers = static_cast<int32_t>(std::min<int64_t>(totalPlayers, std::numeric_limits<int32_t>::max()));
    payload.RegisteredShards = static_cast<int32_t>(payload.Shards.size());
    return payload;
}

DirectoryShard DirectoryPayloadBuilder::Describe(const std::string& shardId, const ShardCredential& credential) const {
    // Initialised by position, so this order must follow the field order of DirectoryShard.
    return DirectoryShard{shardId,
                          credential.ShardName,
                          credential.Description,
                          credential.Website,
                          credential.Discord,
                          credential.Era,
                          credential.Ruleset,
                          IsOnline(credential),
                          credential.CurrentPlayers,
                          credential.LastHeartbeatUtc,
                          credential.PublishDirectory};
}

bool DirectoryPayloadBuilder::IsOnline(const ShardCredential& credential) const {
    // A shard without a heartbeat is offline; testing this first also keeps the dereference valid.
    return credential.LastHeartbeatUtc &&
           IsHeartbeatFresh(*credential.LastHeartbeatUtc, UtcClock::Now(), config_.HeartbeatTimeoutSeconds);
}

}  // namespace quorvel
