#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/ReservedNameSet.h"

namespace quorvel {

// The deployment's directory API key is read from this variable; no key is built in.
inline constexpr const char* DirectoryApiKeyVariable = "QUORVEL_DIRECTORY_API_KEY";
// Replaces the built-in directory endpoint when set; set but empty turns publishing off.
inline constexpr const char* DirectoryEndpointVariable = "QUORVEL_DIRECTORY_ENDPOINT";

struct ProxyConfig {
    std::string FederationKeysFile = "federation_keys.json";
    int32_t ClientPort = 2593;
    int32_t RegistrationPort = 2594;
    int32_t ShardQueryTimeoutMs = 10000;
    int32_t HeartbeatTimeoutSeconds = 150;
    bool RequireFederationAuth = true;
    // Refuses the registration signature form that can be replayed.
    bool RequireSignedFrames = false;
    ReservedNameSet ReservedShardNames = DefaultReservedShardNames();
    std::string DirectoryEndpoint = DefaultDirectoryEndpoint();
    std::string DirectoryApiKey;
    // I/O threads, from QUORVEL_IO_THREADS; 0 means one per usable CPU.
    int32_t IoThreads = 0;

    // The build's setting (QUORVEL_DIRECTORY_ENDPOINT at configure time).
    static std::string DefaultDirectoryEndpoint();

    static ReservedNameSet DefaultReservedShardNames();

    // Reads an environment variable; none when it is not set.
    using Environment = std::function<std::optional<std::string>(const char* name)>;
    static std::optional<std::string> ProcessEnvironment(const char* name);

    // FEDERATION_KEYS_FILE, CLIENT_PORT, REG_PORT, QUORVEL_REQUIRE_SIGNED_FRAMES
    // ("1", "true", "yes" or "on" in any letter case), the directory API key
    // and endpoint, and the I/O thread count. Values that do not parse keep the
    // default, silently.
    void ApplyEnvironmentOverrides(const Environment& environment = ProcessEnvironment);
};

}  // namespace quorvel
