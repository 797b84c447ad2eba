#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/BlockingPool.h"
#include "core/ProxyConfig.h"
#include "core/Shutdown.h"
#include "federation/ShardRegistry.h"

namespace quorvel {

// Serves the registration port: one REG frame and one reply per connection.
class RegistrationListener {
public:
    // `io` is the I/O context's executor; every connection gets a strand of it.
    // `listenAddress` is all IPv4 addresses unless a test narrows it.
    RegistrationListener(const ProxyConfig& config, ShardRegistry& registry, boost::asio::any_io_executor io,
                         BlockingPool& pool,
                         boost::asio::ip::address listenAddress = boost::asio::ip::address_v4::any());
    // Waits for key store calls still running on the pool, which use the registry.
    ~RegistrationListener();
    RegistrationListener(const RegistrationListener&) = delete;
    RegistrationListener& operator=(const RegistrationListener&) = delete;

    // Binds and listens before its first suspension; ends when `shutdown` is
    // requested. A port that cannot be bound ends it with an error.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);

    // Serves one accepted connection; every failure ends just this connection.
    boost::asio::awaitable<void> HandleRegistrationAsync(boost::asio::ip::tcp::socket connection,
                                                         const Shutdown& shutdown);

    // The port actually bound (useful with port 0); 0 before listening.
    uint16_t BoundPort() const { return boundPort_.load(); }

    static constexpr int IoLimitMs = 3000;

private:
    boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket& connection);
    boost::asio::awaitable<Verdict> RegisterAsync(const RegisteredShardPtr& shard, const std::string& signature,
                                                  const std::string& signedText);

    const ProxyConfig& config_;
    ShardRegistry& registry_;
    boost::asio::any_io_executor io_;
    BlockingPool& pool_;
    // Every heartbeat rewrites the key store under its one lock: queue them
    // on one strand instead of parking pool threads on the lock.
    BlockingPool::Strand keyStoreStrand_;
    boost::asio::ip::address listenAddress_;
    std::atomic<uint16_t> boundPort_{0};

    std::mutex inFlightMutex_;
    std::condition_variable inFlightDone_;
    int inFlight_ = 0;
};

}  // namespace quorvel
