#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// An address or a block of addresses ("203.0.113.7", "10.0.0.0/8",
// "2001:db8::/32"). IPv4 addresses and blocks also hold their IPv4-mapped
// IPv6 forms, the way a dual-stack socket reports an IPv4 peer.
class IpNetwork {
public:
    // None when the text is not an address with an optional prefix length of its family.
    static std::optional<IpNetwork> Parse(std::string_view text);

    // The block of `prefix` leading bits (at most the family's width) that holds `address`.
    static IpNetwork Enclosing(const boost::asio::ip::address& address, unsigned prefix);

    bool Contains(const boost::asio::ip::address& address) const;
    // The canonical text: the block's first address, and "/n" unless it is a single address.
    std::string ToString() const;

    bool operator==(const IpNetwork&) const = default;

    // An IPv4-mapped IPv6 address as the IPv4 address it stands for; others unchanged.
    static boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

private:
    IpNetwork(boost::asio::ip::address first, unsigned prefix) : first_(first), prefix_(prefix) {}

    boost::asio::ip::address first_;
    unsigned prefix_ = 0;
};

}  // namespace quorvel
