// Who a request counts as for the sign-in budgets: the trusted proxies'
// forwarding header, and the key an address is counted under.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

#include "web/SignInBudget.h"
#include "web/TrustedProxies.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::make_address;

TrustedProxies Proxies(const std::vector<std::string>& texts) {
    std::vector<IpNetwork> networks;
    for (const auto& text : texts) networks.push_back(*IpNetwork::Parse(text));
    return TrustedProxies(std::move(networks));
}

// insert adds another field of the same name where set would replace the earlier one, so two texts
// reach the request as two X-Forwarded-For lines.
TrustedProxies::Request WithForwardedFor(const std::vector<std::string>& fields) {
    TrustedProxies::Request request(http::verb::post, "/api/login", 11);
    for (const auto& field : fields) request.insert("X-Forwarded-For", field);
    return request;
}

TEST(TrustedProxiesTest, OnlyATrustedPeerIsBelievedAndOnlyUpToTheFirstUntrustedHop) {
    const TrustedProxies proxies = Proxies({"10.0.0.2", "192.168.0.0/16", "fd00::/8"});
    struct Case {
        std::string Why, Peer;
        std::vector<std::string> Fields;
        std::string Client;
    };
    const std::vector<Case> cases{
        {"an untrusted peer's header is ignored", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
        {"a trusted peer without the header is the client", "10.0.0.2", {}, "10.0.0.2"},
        {"the proxy's entry", "10.0.0.2", {"198.51.100.1"}, "198.51.100.1"},
        {"entries a client forged to the left are passed over", "10.0.0.2", {"1.1.1.1, 2.2.2.2, 198.51.100.1"},
         "198.51.100.1"},
        {"a chain of trusted proxies is walked back", "10.0.0.2", {"198.51.100.1, 192.168.7.7"}, "198.51.100.1"},
        {"several fields read as one list", "10.0.0.2", {"6.6.6.6, 198.51.100.1", "192.168.1.1"}, "198.51.100.1"},
        {"a mapped peer is its IPv4 address", "::ffff:10.0.0.2", {"198.51.100.1"}, "198.51.100.1"},
        {"an IPv6 proxy and client", "fd00::5", {"2001:db8::7"}, "2001:db8::7"},
        {"ports and brackets some proxies write", "10.0.0.2", {"[2001:db8::7]:4711"}, "2001:db8::7"},
        {"an IPv4 entry with a port", "10.0.0.2", {"198.51.100.1:4711"}, "198.51.100.1"},
        {"garbage stops at the hop that wrote it", "10.0.0.2", {"198.51.100.1, unknown"}, "10.0.0.2"},
        {"an empty entry too", "10.0.0.2", {"198.51.100.1, "}, "10.0.0.2"},
        {"every hop trusted: the farthest one", "10.0.0.2", {"192.168.0.9, 192.168.0.8"}, "192.168.0.9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxies.ClientAddress(make_address(c.Peer), WithForwardedFor(c.Fields)), make_address(c.Client))
            << c.Why;
    }
}

TEST(TrustedProxiesTest, WithoutProxiesForwardingHeadersAreIgnored) {
    // Default-constructed, it trusts no peer, loopback included.
    const TrustedProxies none;
    const auto request = WithForwardedFor({"198.51.100.1"});
    EXPECT_EQ(none.ClientAddress(make_address("127.0.0.1"), request), make_address("127.0.0.1"));
    // The mapped form is reduced to IPv4 even when no proxy is configured.
    EXPECT_EQ(none.ClientAddress(make_address("::ffff:127.0.0.1"), request), make_address("127.0.0.1"));
}

// One IPv6 subscriber commonly holds a whole /64, so its addresses share one key. The second and
// third IPv6 rows differ in the fourth group, 2 against 3, and so count apart.
TEST(AddressKeyTest, AddressesCountByTheirIpv4FormOrTheirSlash64) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(SignInBudget::AddressKey(make_address(address)), key) << address;
}

}  // namespace
}  // namespace quorvel
