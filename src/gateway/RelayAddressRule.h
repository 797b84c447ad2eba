#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <optional>

namespace quorvel {

// Shards pick the game server address of their 0x8C answer from the address
// the request came from, which is the appliance's. A shard reached over
// loopback or a private network thus sends players an address they cannot
// reach; the shard's registered public address is then the better one.
class RelayAddressRule {
public:
    // How widely an address can be reached, lowest first.
    enum class Reach { Local, Private, Public };

    static Reach ReachOf(const boost::asio::ip::address& address);

    // The address to put in place of `relayed` for a player at `client`, or
    // nothing when `relayed` must pass unchanged: it is as reachable as the
    // client's own, or the shard's `publicIp` is no IPv4 address that the
    // player can reach better than `relayed`.
    static std::optional<boost::asio::ip::address_v4> Rewrite(const boost::asio::ip::address_v4& relayed,
                                                              const boost::asio::ip::address& client,
                                                              const boost::asio::ip::address& publicIp);
};

}  // namespace quorvel
