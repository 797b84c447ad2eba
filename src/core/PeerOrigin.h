#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace quorvel {

// Where a connection comes from, settled once at its start: every line,
// record and limit of the connection names `Client`, never the socket's peer.
struct PeerOrigin {
    // The client a trusted balancer's header named, else the TCP peer itself.
    boost::asio::ip::tcp::endpoint Client;
    // The TCP peer: the balancer, when one forwarded the connection.
    boost::asio::ip::tcp::endpoint Peer;

    // A connection that came straight from its client.
    static PeerOrigin Direct(const boost::asio::ip::tcp::endpoint& peer) { return {peer, peer}; }

    // "address:port", as the console lines have always written an endpoint.
    std::string Text() const { return Client.address().to_string() + ":" + std::to_string(Client.port()); }
};

}  // namespace quorvel
