#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Keeps a login from querying the appliance itself: a shard registered at
// our own client listener would make every login open a query to us, which
// opens another, until the descriptors run out.
class SelfQueryGuard {
public:
    // While alive, its connection is one of our shard queries waiting for its
    // answer. It must end before the connection is closed.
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
        Outgoing(SelfQueryGuard* guard, std::size_t login, int descriptor)
            : guard_(guard), login_(login), descriptor_(descriptor) {}
        void Release() noexcept;
        SelfQueryGuard* guard_ = nullptr;
        std::size_t login_ = 0;
        int descriptor_ = -1;
    };

    // The client listener's own address and bound port, once it listens.
    void SetListening(const boost::asio::ip::address& address, uint16_t port);

    // Whether a connection to `address`:`port` would reach our own client listener.
    bool IsOwnListener(const boost::asio::ip::address& address, int32_t port) const;

    // `loginBytes` are what the connected `connection` sends first.
    Outgoing TrackOutgoing(boost::asio::ip::tcp::socket& connection, std::span<const uint8_t> loginBytes);
    // Whether a client at `remote` that sent `loginBytes` is one of our own
    // shard connections come back to us. Both must match: the kernel gives
    // the same local port to connections towards different peers, so a
    // genuine client on this host may share an endpoint with a query of ours.
    bool IsOwnOutgoing(const boost::asio::ip::tcp::endpoint& remote, std::span<const uint8_t> loginBytes) const;

private:
    bool IsHostAddress(const boost::asio::ip::address& address) const;

    std::atomic<uint16_t> port_{0};
    boost::asio::ip::address listenAddress_;

    mutable std::mutex hostMutex_;
    mutable std::vector<boost::asio::ip::address> hostAddresses_;
    mutable std::chrono::steady_clock::time_point hostAddressesRead_{};

    mutable std::mutex outgoingMutex_;
    // Each waiting query's descriptor, by a digest of its login bytes. Its
    // local end is asked only when a client with the same bytes comes, which
    // a genuine login almost never is: no system call per query.
    std::unordered_multimap<std::size_t, int> outgoing_;
};

}  // namespace quorvel
