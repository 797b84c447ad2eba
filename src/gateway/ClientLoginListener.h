#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/AddressAdmission.h"
#include "core/ConnectionPlacement.h"
#include "core/RefusalNotices.h"
#include "core/ProxyConfig.h"
#include "core/ProxyProtocolGate.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "core/TcpListener.h"
#include "federation/RegisteredShard.h"
#include "gateway/ClientLoginSession.h"
#include "core/ConnectionBudget.h"
#include "gateway/GatewaySettings.h"
#include "gateway/LoginCounters.h"
#include "gateway/SelfQueryGuard.h"
#include "gateway/ShardLoginQuery.h"

namespace quorvel {

// The public login point for game clients: each login is offered to every
// live shard at once and the player is handed to the one picked.
class ClientLoginListener {
public:
    // Each accepted connection is served on one of `connectionContexts`
    // (one executor per I/O context; see ConnectionPlacement) and counts in
    // `sessions` until it ends. `listenAddress` is all IPv4 addresses unless
    // a test narrows it.
    ClientLoginListener(const ProxyConfig& config, ActiveShardSource activeShards,
                        std::vector<boost::asio::any_io_executor> connectionContexts, TaskGroup& sessions,
                        GatewaySettings settings = {},
                        boost::asio::ip::address listenAddress = boost::asio::ip::address_v4::any());
    ClientLoginListener(const ClientLoginListener&) = delete;
    ClientLoginListener& operator=(const ClientLoginListener&) = delete;

    // Binds and listens before its first wait; throws when the port cannot be
    // bound. Ends after the shutdown, with the listening socket closed.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);

    // Settles where one client connection comes from, on its own executor,
    // and starts its session unless the cap is reached. A peer's error or
    // the shutdown ends it by escaping; spawned into a TaskGroup, only an
    // unexpected one (a fault of ours) becomes a stderr line.
    boost::asio::awaitable<void> HandleClientSessionAsync(boost::asio::ip::tcp::socket client,
                                                          const Shutdown& shutdown,
                                                          ConnectionPlacement::Seat seat = {});

    // Plays the client towards one shard's login server; never throws.
    boost::asio::awaitable<std::optional<AcceptedShard>> QueryShardAuthAsync(RegisteredShardPtr shard,
                                                                              std::span<const uint8_t> loginBytes,
                                                                              const Shutdown& shutdown) const {
        return query_.QueryShardAuthAsync(std::move(shard), loginBytes, shutdown);
    }

    // The port actually bound (useful with port 0); 0 before listening.
    uint16_t BoundPort() const { return boundPort_.load(); }
    const GatewaySettings& Settings() const { return settings_; }
    const ConnectionBudget& Sessions() const { return sessionBudget_; }
    const ConnectionBudget& ShardConnections() const { return shardConnectionBudget_; }
    SelfQueryGuard& SelfGuard() { return self_; }
    const LoginBudgets& Budgets() const { return budgets_; }
    const ConnectionPlacement& Placement() const { return placement_; }

private:
    void Serve(boost::asio::ip::tcp::socket client, const Shutdown& shutdown);
    // Closes a connection refused at accept; a line once a minute per client and limit.
    void Refuse(boost::asio::ip::tcp::socket& client, const boost::asio::ip::address& address,
                LoginCounters::Refusal why, const std::string& line);

    const ProxyConfig& config_;
    const ActiveShardSource activeShards_;
    ConnectionPlacement placement_;
    TaskGroup& sessions_;
    const GatewaySettings settings_;
    const boost::asio::ip::address listenAddress_;
    ConnectionBudget sessionBudget_;
    ConnectionBudget shardConnectionBudget_;
    AddressAdmission perAddress_;
    RefusalNotices acceptNotices_;
    LoginBudgets budgets_;
    SelfQueryGuard self_;
    ShardLoginQuery query_;
    ClientLoginSession::Context sessionContext_;
    ProxyProtocolGate origins_;
    std::atomic<uint16_t> boundPort_{0};
};

}  // namespace quorvel
