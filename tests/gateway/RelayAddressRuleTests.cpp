#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "gateway/RelayAddressRule.h"

namespace quorvel {
namespace {

namespace ip = boost::asio::ip;

TEST(RelayAddressRuleTest, RewritesOnlyAnAddressLessReachableThanTheClientsOwn) {
    struct Case {
        const char* Relayed;
        const char* Client;
        const char* PublicIp;
        const char* Expected;  // null: the relay passes unchanged
    };
    const std::vector<Case> cases{
        // Loopback, unspecified and link-local for a client that is not.
        {"127.0.0.1", "10.20.30.2", "10.20.30.1", "10.20.30.1"},
        {"127.0.0.1", "203.0.113.9", "198.51.100.7", "198.51.100.7"},
        {"127.5.6.7", "192.168.1.20", "192.168.1.2", "192.168.1.2"},
        {"0.0.0.0", "203.0.113.9", "198.51.100.7", "198.51.100.7"},
        {"169.254.3.4", "172.16.0.9", "172.16.0.1", "172.16.0.1"},
        {"127.0.0.1", "::ffff:10.0.0.9", "::ffff:10.0.0.1", "10.0.0.1"},
        // Private for a client on a public address.
        {"10.0.0.5", "203.0.113.9", "198.51.100.7", "198.51.100.7"},
        {"172.31.255.1", "203.0.113.9", "198.51.100.7", "198.51.100.7"},
        {"192.168.0.10", "8.8.4.4", "198.51.100.7", "198.51.100.7"},
        // As reachable as the client's own: unchanged.
        {"127.0.0.1", "127.0.0.1", "198.51.100.7", nullptr},
        {"10.0.0.5", "10.0.0.9", "198.51.100.7", nullptr},
        {"192.168.0.10", "172.16.4.4", "198.51.100.7", nullptr},
        {"198.51.100.7", "203.0.113.9", "10.0.0.1", nullptr},
        {"198.51.100.7", "127.0.0.1", "10.0.0.1", nullptr},
        // Just outside the private blocks counts as public.
        {"172.32.0.1", "203.0.113.9", "198.51.100.7", nullptr},
        {"11.0.0.1", "203.0.113.9", "198.51.100.7", nullptr},
        // The registered address would be no better for the player: unchanged.
        {"127.0.0.1", "10.0.0.9", "127.0.0.1", nullptr},
        {"10.0.0.5", "203.0.113.9", "192.168.7.7", nullptr},
        {"127.0.0.1", "10.0.0.9", "2001:db8::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Relayed) + " for " + c.Client + ", registered " + c.PublicIp);
        auto rewritten = RelayAddressRule::Rewrite(ip::make_address_v4(c.Relayed), ip::make_address(c.Client),
                                                   ip::make_address(c.PublicIp));
        if (c.Expected) {
            ASSERT_TRUE(rewritten);
            EXPECT_EQ(rewritten->to_string(), c.Expected);
        } else {
            EXPECT_FALSE(rewritten) << "rewritten to " << rewritten->to_string();
        }
    }
}

}  // namespace
}  // namespace quorvel
