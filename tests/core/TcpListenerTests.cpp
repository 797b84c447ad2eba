#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "core/TcpListener.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;

// An IPv6 any-address listener that takes only IPv6 leaves the port free
// for the IPv4 one beside it; by the system's default it would not. The IPv4
// listener comes first: a port that port 0 gave for IPv6 may be any IPv4
// socket's local port on a busy machine, while IPv6 sockets are few. One that
// is still taken moves the check to another port; the option's absence would
// fail at every one.
TEST(TcpListenerTest, V6OnlyLetsAnIpv4ListenerShareThePort) {
    asio::io_context io;
    const auto any6 = asio::ip::make_address("::");
    const auto any4 = asio::ip::make_address("0.0.0.0");
    std::ifstream systemDefault("/proc/sys/net/ipv6/bindv6only");
    int v6OnlyByDefault = 1;
    systemDefault >> v6OnlyByDefault;

    std::vector<std::string> refusals;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto v4 = TcpListener::Listen(io.get_executor(), any4, 0);
        const int port = v4.local_endpoint().port();
        if (v6OnlyByDefault == 0) {
            EXPECT_THROW(TcpListener::Listen(io.get_executor(), any6, port), TcpListener::ListenError);
        }
        try {
            TcpListener::Listen(io.get_executor(), any6, port, TcpListener::V6Only::Yes);
            return;
        } catch (const TcpListener::ListenError& e) {
            refusals.emplace_back(e.what());
        }
    }
    ADD_FAILURE() << "an IPv6-only listener never shared a port with the IPv4 one: " << ::testing::PrintToString(refusals);
}

TEST(TcpListenerTest, RefusalsNameThePortAndKeepTheReasonApart) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto taken = TcpListener::Listen(io.get_executor(), loopback, 0);
    const int takenPort = taken.local_endpoint().port();
    struct Case {
        int Port;
        std::string Reason;
    };
    // -1 and 65536 lie just outside the valid range. Cut down to 16 bits they would become 65535
    // and 0, both usable, so the check has to come before any narrowing.
    for (const Case& c : {Case{takenPort, "Address already in use"}, Case{-1, "port number outside 0 to 65535"},
                          Case{65536, "port number outside 0 to 65535"}}) {
        try {
            TcpListener::Listen(io.get_executor(), loopback, c.Port, TcpListener::V6Only::Yes);
            ADD_FAILURE() << c.Port;
        } catch (const TcpListener::ListenError& e) {
            EXPECT_EQ(e.Reason(), c.Reason);
            EXPECT_EQ(std::string(e.what()), "Cannot listen on port " + std::to_string(c.Port) + ": " + c.Reason);
        }
    }
}

}  // namespace
}  // namespace quorvel
