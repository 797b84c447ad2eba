#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace quorvel {

// Keeps a login from querying the appliance itself: a shard registered at
// our own client listener would make every login open a query to us, which
// opens another, until the descriptors run out.
class SelfQueryGuard {
public:
    // While alive, its endpoint is the local end of one of our shard connections.
    class Outgoing {
    public:
        Outgoing() = default;
        Outgoing(Outgoing&& other) noexcept;
        Outgoing& operator=(Outgoing&& other) noexcept;
        Outgoing(const Outgoing&) = delete;
        Outgoing& operator=(const Outgoing&) = delete;
        ~Outgoing();

    private:
        friend class SelfQueryGuard;
        Outgoing(SelfQueryGuard* guard, boost::asio::ip::tcp::endpoint local) : guard_(guard), local_(local) {}
        void Release() noexcept;
        SelfQueryGuard* guard_ = nullptr;
        boost::asio::ip::tcp::endpoint local_;
    };

    // The client listener's own address and bound port, once it listens.
    void SetListening(const boost::asio::ip::address& address, uint16_t port);

    // Whether a connection to `address`:`port` would reach our own client listener.
    bool IsOwnListener(const boost::asio::ip::address& address, int32_t port) const;

    Outgoing TrackOutgoing(const boost::asio::ip::tcp::endpoint& local);
    // Whether `remote` is the local end of one of our own shard connections.
    bool IsOwnOutgoing(const boost::asio::ip::tcp::endpoint& remote) const;

private:
    bool IsHostAddress(const boost::asio::ip::address& address) const;

    std::atomic<uint16_t> port_{0};
    boost::asio::ip::address listenAddress_;

    mutable std::mutex hostMutex_;
    mutable std::vector<boost::asio::ip::address> hostAddresses_;
    mutable std::chrono::steady_clock::time_point hostAddressesRead_{};

    mutable std::mutex outgoingMutex_;
    std::unordered_multiset<boost::asio::ip::tcp::endpoint> outgoing_;
};

}  // namespace quorvel
