#pragma once

#include <cstdint>
#include <string>

#include "core/ReservedNameSet.h"

namespace quorvel {

struct ProxyConfig {
    std::string FederationKeysFile = "federation_keys.json";
    int32_t ClientPort = 2593;
    int32_t RegistrationPort = 2594;
    int32_t ShardQueryTimeoutMs = 10000;
    int32_t HeartbeatTimeoutSeconds = 150;
    bool RequireFederationAuth = true;
    // Refuses the registration signature form that can be replayed.
    bool RequireSignedFrames = false;
    // Refuses heartbeats that name a loopback, link-local, private or own address.
    bool PublicShardAddressesOnly = false;
    ReservedNameSet ReservedShardNames = DefaultReservedShardNames();
    std::string DirectoryEndpoint = DefaultDirectoryEndpoint();
    // No key is built in: the deployment supplies it.
    std::string DirectoryApiKey;

    // The build's setting (QUORVEL_DIRECTORY_ENDPOINT at configure time).
    static std::string DefaultDirectoryEndpoint();

    static ReservedNameSet DefaultReservedShardNames();
};

}  // namespace quorvel
