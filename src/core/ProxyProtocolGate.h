#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/IpNetwork.h"
#include "core/PeerOrigin.h"
#include "core/ProxyProtocolHeader.h"
#include "core/Shutdown.h"
#include "core/ThrottledLine.h"

namespace quorvel {

// Settles where each connection of a port comes from. A connection from one
// of the listed load balancers must start with a PROXY protocol header, and
// the client it names is the connection's; any other peer is its own client,
// and its first bytes belong to the port's protocol whatever they look like,
// so nobody else can claim an address.
class ProxyProtocolGate {
public:
    // A balancer's connection has `limit` for its whole header. `listener`
    // starts the line about one that sent none ("[Gateway]").
    ProxyProtocolGate(std::vector<IpNetwork> balancers, std::chrono::milliseconds limit, std::string listener);

    // Reads a balancer's header, and not a byte past it, so the session reads
    // its own protocol next. None when the balancer's connection brought no
    // valid header in time: the line is written (one per interval under a
    // flood) and the caller drops the connection. Socket failures escape.
    boost::asio::awaitable<std::optional<PeerOrigin>> OriginAsync(boost::asio::ip::tcp::socket& connection,
                                                                  const Shutdown& shutdown);

    bool Listed(const boost::asio::ip::address& peer) const;

    // How often the line about connections without a header is written at most.
    static constexpr std::chrono::seconds RefusalLineInterval{10};

private:
    boost::asio::awaitable<ProxyProtocolHeader::Result> ReadHeaderAsync(boost::asio::ip::tcp::socket& connection);
    void Refuse(const boost::asio::ip::tcp::endpoint& peer, std::string_view why);

    const std::vector<IpNetwork> balancers_;
    const std::chrono::milliseconds limit_;
    const std::string listener_;
    ThrottledLine refusals_;
};

}  // namespace quorvel
