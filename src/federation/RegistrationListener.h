#pragma once

#include "federation/SharedHeartbeats.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/BlockingPool.h"
#include "core/Deadline.h"
#include "core/OpenFileLimit.h"
#include "core/ProxyConfig.h"
#include "core/ProxyProtocolGate.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "core/TcpListener.h"
#include "federation/HeartbeatRecorder.h"
#include "federation/ShardActivity.h"
#include "federation/RegistrationAdmission.h"
#include "federation/ShardRegistry.h"

namespace quorvel {

class ShardActivityBook;

struct RegistrationSettings {
    // Receiving the whole request, recording an accepted heartbeat and
    // sending the reply each have this long.
    std::chrono::milliseconds IoLimit{3000};
    // Connections open at once; by default a sixteenth of the open-file limit,
    // so that a flood of this port leaves the others their descriptors.
    std::size_t MaxConnections = OpenFileLimit::Share(16);
    // Connections one address holds at once; 0: no cap. A quarter of
    // MaxConnections is kept for the addresses of shards heard lately.
    std::size_t ConnectionsPerAddress = 4;
    // Where each frame's outcome is kept for the operator; none: nowhere.
    ShardActivityBook* Activity = nullptr;
    // Sockets passed by the service manager; none: the listener binds its port.
    ActivatedSockets* Sockets = nullptr;
    // Where heartbeats go in a cluster instead of the key store; none: one appliance.
    SharedHeartbeats* Shared = nullptr;
    // The balancers whose connections start with a PROXY protocol header; none: no header is read.
    std::vector<IpNetwork> ProxyProtocolFrom;
};

// Serves the registration port: one REG frame and one reply per connection.
class RegistrationListener {
public:
    // Each connection runs on the next of `connectionExecutors` and is counted
    // in `connections`. `listenAddress` is all IPv4 addresses unless a test narrows it.
    RegistrationListener(const ProxyConfig& config, ShardRegistry& registry, KeyStore& keys,
                         TcpListener::ExecutorSource connectionExecutors, BlockingPool& pool, TaskGroup& connections,
                         RegistrationSettings settings = {},
                         boost::asio::ip::address listenAddress = boost::asio::ip::address_v4::any());
    // Waits for frame checks still running on the pool, which use the registry.
    ~RegistrationListener();
    RegistrationListener(const RegistrationListener&) = delete;
    RegistrationListener& operator=(const RegistrationListener&) = delete;

    // Binds and listens before its first suspension; ends when `shutdown` is
    // requested. A port that cannot be bound ends it with an error.
    boost::asio::awaitable<void> StartAsync(const Shutdown& shutdown);

    // Serves one accepted connection; every failure ends just this connection.
    // Without a ticket, the connection is admitted once its client is known.
    boost::asio::awaitable<void> HandleRegistrationAsync(
        boost::asio::ip::tcp::socket connection, const Shutdown& shutdown,
        std::optional<RegistrationAdmission::Ticket> ticket = std::nullopt);

    std::size_t MaxConnections() const { return admission_.Settings().Total; }

    // The port actually bound (useful with port 0); 0 before listening.
    uint16_t BoundPort() const { return boundPort_.load(); }
    const HeartbeatRecorder& Recorder() const { return recorder_; }

private:
    void Admit(boost::asio::ip::tcp::socket connection, const Shutdown& shutdown);
    // A ticket for `client`, or none with the refusal's line when one is due.
    std::optional<RegistrationAdmission::Ticket> TryAdmit(const boost::asio::ip::address& client);
    boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket& connection, const PeerOrigin& origin);
    boost::asio::awaitable<FrameCheck> CheckAsync(RegisteredShardPtr shard, std::string signature,
                                                  std::string signedText);
    // The refusal's console line, its record for the operator and its reply.
    boost::asio::awaitable<void> RefuseAsync(SharedDeadline& deadline, boost::asio::ip::tcp::socket& connection,
                                             const PeerOrigin& origin, const RegisteredShard& shard,
                                             const std::string& reason, bool knownId);
    // One line per failure until the store works again, not one per heartbeat.
    void ReportStoreFailure(const KeyStoreIoError& error);
    void NoteStoreWorks();
    void NoteHeartbeat(RegisteredShard& shard, const ShardActivity::Heartbeat& heartbeat);
    // Only an id of the key store gets an activity record of its own.
    void NoteRefusal(const RegisteredShard& shard, const std::string& reason, const PeerOrigin& origin,
                     bool knownId);

    const ProxyConfig& config_;
    ShardRegistry& registry_;
    TcpListener::ExecutorSource connectionExecutors_;
    BlockingPool& pool_;
    TaskGroup& connections_;
    const RegistrationSettings settings_;
    HeartbeatRecorder recorder_;
    boost::asio::ip::address listenAddress_;
    std::atomic<uint16_t> boundPort_{0};
    RegistrationAdmission admission_;
    ProxyProtocolGate origins_;

    std::mutex storeFailureMutex_;
    std::error_code lastStoreFailure_;

    std::mutex inFlightMutex_;
    std::condition_variable inFlightDone_;
    int inFlight_ = 0;
};

}  // namespace quorvel
