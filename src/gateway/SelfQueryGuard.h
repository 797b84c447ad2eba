#pragma once

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "federation/RegisteredShard.h"

namespace quorvel {

// Keeps a login from querying the appliance itself. A shard registered at our
// own client listener is never queried. A loop through another host (a
// forwarder, a NAT hairpin, another appliance registered at ours) changes
// the addresses on the way but never the login bytes: a login that arrives
// while the same bytes are being fanned out from here is that login come
// back, and is refused, which ends a loop of any length after one turn.
class SelfQueryGuard {
public:
    // The shards one login is asking, and which of them have answered.
    class QueriedShards {
    public:
        explicit QueriedShards(const std::vector<RegisteredShardPtr>& shards);
        // The query of `shards`[index] has ended; safe from any thread.
        void MarkEnded(std::size_t index) noexcept;
        // The shards still waiting for an answer, by name: a loop keeps its
        // query waiting. All of them when none waits.
        std::string Waiting() const;

    private:
        const std::vector<RegisteredShardPtr>& shards_;
        std::unique_ptr<std::atomic<bool>[]> ended_;
    };

    // While alive, its login bytes are being fanned out from here. The bytes
    // and the queried shards must outlive it.
    class Forwarding {
    public:
        Forwarding(Forwarding&& other) noexcept;
        Forwarding& operator=(Forwarding&& other) noexcept;
        Forwarding(const Forwarding&) = delete;
        Forwarding& operator=(const Forwarding&) = delete;
        ~Forwarding();

    private:
        friend class SelfQueryGuard;
        Forwarding(SelfQueryGuard* guard, std::string_view login) : guard_(guard), login_(login) {}
        void Release() noexcept;
        SelfQueryGuard* guard_ = nullptr;
        std::string_view login_;
    };

    struct ForwardAttempt {
        // Absent when the same login bytes are being forwarded already.
        std::optional<Forwarding> Started;
        // Then: the shards through which that login probably came back.
        std::string SuspectedLoop;
    };

    // The client listener's own address and bound port, once it listens.
    void SetListening(const boost::asio::ip::address& address, uint16_t port);

    // Whether a connection to `address`:`port` would reach our own client listener.
    bool IsOwnListener(const boost::asio::ip::address& address, int32_t port) const;

    // One hash lookup: starts forwarding `loginBytes` to `queried`, unless
    // they are being forwarded already.
    ForwardAttempt BeginForwarding(std::span<const uint8_t> loginBytes, const QueriedShards& queried);

private:
    bool IsHostAddress(const boost::asio::ip::address& address) const;

    std::atomic<uint16_t> port_{0};
    boost::asio::ip::address listenAddress_;

    mutable std::mutex hostMutex_;
    mutable std::vector<boost::asio::ip::address> hostAddresses_;
    mutable std::chrono::steady_clock::time_point hostAddressesRead_{};

    std::mutex forwardingMutex_;
    // Keyed by the login bytes themselves, which their session holds.
    std::unordered_map<std::string_view, const QueriedShards*> forwarding_;
};

}  // namespace quorvel
