/*
 * Carries a client's TCP connection between sockets as a bare descriptor: the constructor releases
 * it from one, AdoptInto assigns it to another. A descriptor_ of -1 means nothing is owned, as
 * after a move or an adoption.
 */
#include "gateway/HandedClient.h"

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <utility>

namespace quorvel {

namespace {

boost::asio::ip::tcp ProtocolOf(const boost::asio::ip::tcp::socket& client) {
    // Asked while the socket is still open: once released it has no local endpoint, and AdoptInto
    // needs the protocol.
    boost::system::error_code error;
    const auto local = client.local_endpoint(error);
    return error ? boost::asio::ip::tcp::v4() : local.protocol();
}

}  // namespace

HandedClient::HandedClient(boost::asio::ip::tcp::socket& client, const PeerOrigin& origin,
                           AddressAdmission::Ticket admitted)
    : protocol_(ProtocolOf(client)), origin_(origin), admitted_(std::move(admitted)) {
    boost::system::error_code error;
    descriptor_ = client.release(error);
    if (error) {
        descriptor_ = -1;
        throw boost::system::system_error(error, "cannot hand the client over");
    }
}

HandedClient::HandedClient(HandedClient&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      protocol_(other.protocol_),
      origin_(other.origin_),
      admitted_(std::move(other.admitted_)) {}

HandedClient::~HandedClient() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void HandedClient::AdoptInto(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    // assign fails on a socket that is still open.
    socket.close(error);
    socket.assign(protocol_, descriptor_, error);
    if (error) throw boost::system::system_error(error, "cannot take the client over");
    // Given up only after assign succeeded; on a throw the destructor still closes it.
    descriptor_ = -1;
}

}  // namespace quorvel
