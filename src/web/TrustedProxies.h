#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <vector>

#include "core/IpNetwork.h"

namespace quorvel {

// The reverse proxies whose word on the client's address is taken. Without
// any, the TCP peer is the client and forwarding headers are ignored.
class TrustedProxies {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<IpNetwork> proxies) : proxies_(std::move(proxies)) {}

    bool Trusts(const boost::asio::ip::address& address) const;

    // The client a request comes from. Only a peer that is a trusted proxy is
    // believed, and only as far back as the right-most X-Forwarded-For entry
    // that is not itself a trusted proxy: entries to its left were written by
    // whoever the proxy was talking to. An entry that is no address stops the
    // walk at the hop that wrote it.
    boost::asio::ip::address ClientAddress(const boost::asio::ip::address& peer, const Request& request) const;

private:
    std::vector<IpNetwork> proxies_;
};

}  // namespace quorvel
