/*
 * Runs the gate over real loopback connections and checks whom it takes the client to be, which
 * bytes it leaves unread and what it logs. Each case connects from a chosen address, sends its
 * bytes, and only then lets OriginAsync look at the accepted socket. A case ends in one of two
 * ways: an origin and an empty log, or no origin and exactly one refusal line.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/ProxyProtocolGate.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct GateCase {
    std::string Name;
    std::string Source;  // the client socket's own address
    // Written whole before the gate starts, so a header and the bytes after it can arrive
    // together.
    std::string Sent;
    // True makes the gate meet the end of the stream; false with an unfinished header leaves it
    // waiting until its time limit.
    bool ThenCloses = false;
    // "peer" for the connection's own peer; empty when the connection is refused.
    std::string Origin;
    std::string LeftInTheSocket;
    std::string Why;  // the refusal line's reason
};

const std::string V1Header = "PROXY TCP4 203.0.113.9 127.0.0.1 40123 2593\r\n";
// The length is given because the text holds NUL bytes: 12 of signature, then version 2 with
// command LOCAL, no family and a length of 0.
const std::string V2Local = std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

TEST(ProxyProtocolGateTest, OnlyAListedPeersConnectionIsReadForAHeaderAndOnlyUpToItsEnd) {
    const std::vector<GateCase> cases{
        {"an unlisted peer's header is its protocol's bytes", "127.0.0.2", V1Header + "login", false, "peer",
         V1Header + "login", ""},
        {"a listed peer's version 1 header", "127.0.0.1", V1Header + "login", false, "203.0.113.9:40123", "login", ""},
        {"a listed peer's LOCAL header", "127.0.0.1", V2Local + "REG|", false, "peer", "REG|", ""},
        {"a listed peer without a header", "127.0.0.1", "REG|alpha|Alpha Realm|", false, "", "",
         "not a PROXY protocol header"},
        {"a listed peer that ends within the header", "127.0.0.1", "PROXY TCP4 203.0.113.9", true, "", "",
         "the connection ended before the header did"},
        {"a listed peer that stops within the header", "127.0.0.1", "PROXY TCP4 203.0.113.9", false, "", "",
         "no whole header in time"},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Console::Capture capture;
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io);
        client.open(tcp::v4());
        client.bind(tcp::endpoint(asio::ip::make_address(c.Source), 0));
        client.connect(acceptor.local_endpoint());
        asio::write(client, asio::buffer(c.Sent));
        // Only the sending side is shut down: the socket stays open, so its local port can still
        // be read below.
        if (c.ThenCloses) client.shutdown(tcp::socket::shutdown_send);
        tcp::socket served = acceptor.accept();

        ProxyProtocolGate gate({*IpNetwork::Parse("127.0.0.1")}, 200ms, "[Test]");
        Shutdown shutdown;
        auto origin = asio::co_spawn(io, gate.OriginAsync(served, shutdown), asio::use_future);
        // Returns once the coroutine has finished, at the latest through the 200 ms limit, so
        // get() below does not block. The gate, the socket and the shutdown all outlive the
        // coroutine this way.
        io.run();
        const std::optional<PeerOrigin> settled = origin.get();

        const std::string peer = c.Source + ":" + std::to_string(client.local_endpoint().port());
        if (c.Origin.empty()) {
            EXPECT_FALSE(settled);
            EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                           "[Test] Closed the connection from " + peer +
                                           ", a balancer of QUORVEL_PROXY_PROTOCOL_FROM, without a valid PROXY "
                                           "protocol header: " + c.Why});
            continue;
        }
        ASSERT_TRUE(settled);
        EXPECT_EQ(settled->Text(), c.Origin == "peer" ? peer : c.Origin);
        // Even when a header names another client, Peer remains the address the connection really
        // came from.
        EXPECT_EQ(PeerOrigin::Direct(settled->Peer).Text(), peer);
        // Everything sent was in the socket before the gate began: what it left is there to count.
        ASSERT_EQ(served.available(), c.LeftInTheSocket.size());
        // The blocking read below waits for exactly this many bytes; the check of available()
        // before it keeps a gate that read too much from hanging the test.
        std::string left(c.LeftInTheSocket.size(), '\0');
        asio::read(served, asio::buffer(left));
        EXPECT_EQ(left, c.LeftInTheSocket);
        EXPECT_TRUE(capture.Lines().empty());
    }
}

}  // namespace
}  // namespace quorvel
