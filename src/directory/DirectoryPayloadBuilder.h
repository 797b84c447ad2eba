#pragma once

#include "core/ProxyConfig.h"
#include "directory/DirectoryPayload.h"
#include "federation/FederationKeyManager.h"

namespace quorvel {

// Describes the appliance and every shard of the key store (revoked and
// unlisted ones too: their flags travel for the directory service to honour).
// Online state comes from the recorded heartbeat, not from the live registry.
class DirectoryPayloadBuilder {
public:
    DirectoryPayloadBuilder(const ProxyConfig& config, KeyStore& keys) : config_(config), keys_(keys) {}

    // One read of the key store; its errors reach the caller. Blocks on the store.
    DirectoryPayload Build() const;

    // A heartbeat exactly HeartbeatTimeoutSeconds old still counts.
    bool IsOnline(const ShardCredential& credential) const;

private:
    const ProxyConfig& config_;
    KeyStore& keys_;
};

}  // namespace quorvel
