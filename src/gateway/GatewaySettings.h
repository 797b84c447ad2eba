#pragma once

#include <chrono>
#include <cstddef>

#include "core/ProxyConfig.h"
#include "core/TcpListener.h"

namespace quorvel {

// The gateway's own limits. The defaults keep one busy gateway from using up
// the process's descriptors: a quarter of the open-file limit for client
// sessions, half of it for connections to shards.
struct GatewaySettings {
    static constexpr const char* MaxClientSessionsVariable = "QUORVEL_MAX_CLIENT_SESSIONS";
    static constexpr const char* MaxShardConnectionsVariable = "QUORVEL_MAX_SHARD_CONNECTIONS";

    // Every single read from and write to a client must end within this.
    std::chrono::milliseconds ClientIoTimeout{10000};
    std::size_t MaxClientSessions = DefaultMaxClientSessions();
    std::size_t MaxShardConnections = DefaultMaxShardConnections();
    // None only when each connection executor's context runs on one thread.
    TcpListener::ConnectionStrand ConnectionStrand = TcpListener::ConnectionStrand::PerConnection;

    static std::size_t DefaultMaxClientSessions();
    static std::size_t DefaultMaxShardConnections();

    // The defaults with the two caps from the environment. A value that is
    // not a whole number from 1 up keeps the default, with a line saying so.
    static GatewaySettings FromEnvironment(const ProxyConfig::Environment& environment =
                                               ProxyConfig::ProcessEnvironment);
};

}  // namespace quorvel
