#pragma once

#include <functional>
#include <vector>

#include "federation/RegisteredShard.h"

#include "core/ProxyConfig.h"
#include "directory/DirectoryPayload.h"
#include "federation/FederationKeyManager.h"

namespace quorvel {

// Describes the appliance and every shard of the key store (revoked and
// unlisted ones too: their flags travel for the directory service to honour).
// Online state comes from the recorded heartbeat (in a cluster, from the live registry).
class DirectoryPayloadBuilder {
public:
    DirectoryPayloadBuilder(const ProxyConfig& config, KeyStore& keys) : config_(config), keys_(keys) {}

    // One read of the key store; its errors reach the caller. Blocks on the store.
    DirectoryPayload Build() const;

    // A heartbeat exactly HeartbeatTimeoutSeconds old still counts.
    bool IsOnline(const ShardCredential& credential) const;

    // In a cluster heartbeats are not recorded in the key store: online
    // state, players and the last heartbeat come from the live registry,
    // which holds every appliance's. Set before the first Build.
    using LiveShards = std::function<std::vector<RegisteredShardPtr>()>;
    void UseLiveShards(LiveShards live) { live_ = std::move(live); }

private:
    DirectoryShard Describe(const std::string& shardId, const ShardCredential& credential) const;

    const ProxyConfig& config_;
    KeyStore& keys_;
    LiveShards live_;
};

}  // namespace quorvel
