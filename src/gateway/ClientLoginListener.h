#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <vector>

#include "core/ProxyConfig.h"
#include "core/Shutdown.h"
#include "federation/RegisteredShard.h"
#include "federation/ShardRegistry.h"

namespace quorvel {

// A shard that accepted a replayed login, with the connection to its login
// server still open: everything up to and including its server list has been
// read. Whoever holds it closes the connection.
struct AcceptedShard {
    RegisteredShardPtr Shard;
    boost::asio::ip::tcp::socket Connection;
};

// The public login point for game clients: each login is offered to every
// live shard at once and the player is handed to the one picked.
class ClientLoginListener {
public:
    static constexpr std::chrono::milliseconds ClientIoTimeout{10000};

    // `io` is the I/O context's executor; every session gets a strand of it.
    // `listenAddress` is all IPv4 addresses unless a test narrows it.
    ClientLoginListener(const ProxyConfig& config, ShardRegistry& registry, boost::asio::any_io_executor io,
                        boost::asio::ip::address listenAddress = boost::asio::ip::address_v4::any());
    ClientLoginListener(const ClientLoginListener&) = delete;
    ClientLoginListener& operator=(const ClientLoginListener&) = delete;

    // Binds and listens before its first wait; throws when the port cannot be
    // bound. Ends after the shutdown, with the listening socket closed.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);

    // Serves one client connection; never throws. Run it on the socket's own strand.
    boost::asio::awaitable<void> HandleClientSessionAsync(boost::asio::ip::tcp::socket client,
                                                          const Shutdown& shutdown);

    // Plays the client towards one shard's login server. Never throws: every
    // failure is logged and yields nothing, with the connection closed.
    // `loginBytes` must stay alive until the query has ended.
    boost::asio::awaitable<std::optional<AcceptedShard>> QueryShardAuthAsync(RegisteredShardPtr shard,
                                                                              std::span<const uint8_t> loginBytes,
                                                                              const Shutdown& shutdown);

    // Fills `region` from `stream`, or throws: end of stream when the peer
    // closes first, timed_out when `deadline` expires first. Closing the
    // socket (as shutdown does) ends the wait too.
    static boost::asio::awaitable<void> ReadExactAsync(boost::asio::ip::tcp::socket& stream,
                                                       boost::asio::mutable_buffer region,
                                                       boost::asio::steady_timer& deadline,
                                                       std::source_location where = std::source_location::current());

    // The port actually bound (useful with port 0); 0 before listening.
    uint16_t BoundPort() const { return boundPort_.load(); }

private:
    const ProxyConfig& config_;
    ShardRegistry& registry_;
    boost::asio::any_io_executor io_;
    boost::asio::ip::address listenAddress_;
    std::atomic<uint16_t> boundPort_{0};
};

}  // namespace quorvel
