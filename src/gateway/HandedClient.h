#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/AddressAdmission.h"
#include "core/PeerOrigin.h"

namespace quorvel {

// A client connection on its way from the session that read its login to the
// session that serves that login, on another event loop perhaps. Its
// descriptor belongs to no event loop meanwhile, and is closed unless adopted.
class HandedClient {
public:
    // Takes `client` off its event loop, with no operation pending on it;
    // `admitted` counts it for its address wherever it goes.
    HandedClient(boost::asio::ip::tcp::socket& client, const PeerOrigin& origin, AddressAdmission::Ticket admitted);
    HandedClient(HandedClient&& other) noexcept;
    HandedClient& operator=(HandedClient&&) = delete;
    HandedClient(const HandedClient&) = delete;
    HandedClient& operator=(const HandedClient&) = delete;
    ~HandedClient();

    const PeerOrigin& Origin() const { return origin_; }
    // Puts the connection into `socket`, closed beforehand, on that socket's event loop.
    void AdoptInto(boost::asio::ip::tcp::socket& socket);
    AddressAdmission::Ticket TakeAdmission() { return std::move(admitted_); }

private:
    int descriptor_ = -1;
    boost::asio::ip::tcp protocol_;
    PeerOrigin origin_;
    AddressAdmission::Ticket admitted_;
};

}  // namespace quorvel
