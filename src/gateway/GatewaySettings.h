#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/IpNetwork.h"
#include "core/TcpListener.h"
#include "gateway/LoginBudgets.h"

namespace quorvel {

struct LoginCounters;

// The gateway's own limits. The defaults keep one busy gateway from using up
// the process's descriptors: a quarter of the open-file limit for client
// sessions, half of it for connections to shards.
struct GatewaySettings {
    // Every single read from and write to a client must end within this.
    std::chrono::milliseconds ClientIoTimeout{10000};
    std::size_t MaxClientSessions = DefaultMaxClientSessions();
    std::size_t MaxShardConnections = DefaultMaxShardConnections();
    // Sessions one client address holds at once; 0: no limit.
    std::size_t SessionsPerAddress = 8;
    LoginBudgets::Limits Budgets;
    // The failure budgets' counts kept with the cluster's other appliances; none: this appliance's alone.
    SharedFailureCounts* SharedFailures = nullptr;
    // None only when each connection executor's context runs on one thread.
    TcpListener::ConnectionStrand ConnectionStrand = TcpListener::ConnectionStrand::PerConnection;
    // Where every login is counted; none: nowhere.
    LoginCounters* Counters = nullptr;
    // Sockets passed by the service manager; none: the listener binds its port.
    ActivatedSockets* Sockets = nullptr;
    // The balancers whose connections start with a PROXY protocol header; none: no header is read.
    std::vector<IpNetwork> ProxyProtocolFrom;

    static std::size_t DefaultMaxClientSessions();
    static std::size_t DefaultMaxShardConnections();
};

}  // namespace quorvel
