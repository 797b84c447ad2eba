#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace quorvel {

// How many connections each client holds at once, so that one client cannot
// take every connection of a listener. A client is an IPv4 address (an
// IPv4-mapped IPv6 address counts as its IPv4 address) or an IPv6 /64, which
// one subscriber usually holds whole.
class ClientAddressCounts {
public:
    explicit ClientAddressCounts(std::size_t limitPerClient) : limit_(limitPerClient) {}
    ClientAddressCounts(const ClientAddressCounts&) = delete;
    ClientAddressCounts& operator=(const ClientAddressCounts&) = delete;

    enum class Outcome {
        Added,
        // The client holds the limit already; nothing was counted.
        Refused,
        // The same, for the first time since one of its connections last ended.
        FirstRefused,
    };

    // Counts one more connection of the client unless it holds the limit already.
    Outcome TryAdd(const boost::asio::ip::address& address);
    // Ends one connection that TryAdd counted.
    void Remove(const boost::asio::ip::address& address);

    std::size_t Limit() const { return limit_; }
    // The address that stands for the client of `address`.
    static boost::asio::ip::address ClientOf(const boost::asio::ip::address& address);

private:
    const std::size_t limit_;
    std::mutex mutex_;
    struct Client {
        std::size_t Connections = 0;
        bool Refused = false;
    };
    std::unordered_map<boost::asio::ip::address, Client> clients_;
};

}  // namespace quorvel
