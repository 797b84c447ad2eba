/*
 * Parses address blocks from text and checks which addresses they contain and how they print.
 * Parse yields nothing for text it cannot use, Enclosing builds a block from an address and a
 * width, and ToString shows the normalised form. IPv4 addresses written in IPv6's mapped form are
 * treated as IPv4 throughout.
 */
#include "core/IpNetwork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// make_address throws on malformed text, so a typing error in a case fails the test.
boost::asio::ip::address Address(const std::string& text) { return boost::asio::ip::make_address(text); }

TEST(IpNetworkTest, BlocksHoldTheirAddressesAndIpv4OnesTheirMappedForms) {
    struct Case {
        std::string Network, Address;
        bool Contained;
    };
    // A mapped prefix counts 96 bits more: /112 is an IPv4 /16, which holds 192.168.4.5. In the
    // /63 cases the fourth group loses its last bit, so the block spans groups 0 and 1, and 2 lies
    // outside.
    const std::vector<Case> cases{
        {"10.0.0.2", "10.0.0.2", true},
        {"10.0.0.2", "10.0.0.3", false},
        {"10.0.0.2", "::ffff:10.0.0.2", true},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits are dropped
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
        {"::ffff:192.168.0.0/112", "192.168.4.5", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fd00::1", "fd00::1", true},
        {"fd00::1", "fd00::2", false},
        {"2001:db8:0:1::/63", "2001:db8:0:0:ffff::1", true},
        {"2001:db8:0:1::/63", "2001:db8:0:2::1", false},
    };
    for (const Case& c : cases) {
        auto network = IpNetwork::Parse(c.Network);
        // Stops before an empty optional is dereferenced below.
        ASSERT_TRUE(network.has_value()) << c.Network;
        EXPECT_EQ(network->Contains(Address(c.Address)), c.Contained) << c.Network << " " << c.Address;
    }
}

TEST(IpNetworkTest, ParseTakesOnlyAnAddressWithAPrefixOfItsFamily) {
    for (const char* text : {"", "proxy.example", "10.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8",
                             "10.0.0.0/8x", "fd00::/129", "::ffff:10.0.0.0/95", "10.0.0.0 /8", "10.0.0.1:80"}) {
        EXPECT_FALSE(IpNetwork::Parse(text).has_value()) << text;
    }
    EXPECT_EQ(IpNetwork::Parse(" 10.1.2.3/8 ")->ToString(), "10.0.0.0/8");
    EXPECT_EQ(IpNetwork::Parse("::ffff:10.1.2.3")->ToString(), "10.1.2.3");
    EXPECT_EQ(IpNetwork::Enclosing(Address("2001:db8:1:2:3:4:5:6"), 64).ToString(), "2001:db8:1:2::/64");
    // The width of 64 is meant for IPv6; a mapped address stays a single IPv4 host.
    EXPECT_EQ(IpNetwork::Enclosing(Address("::ffff:203.0.113.7"), 64).ToString(), "203.0.113.7");
}

}  // namespace
}  // namespace quorvel
