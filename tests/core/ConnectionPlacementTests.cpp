/*
 * Checks how accepted connections are spread over several io_contexts. A connection is accepted on
 * one context and handed to ConnectionPlacement, which leaves it there or moves it to a less busy
 * one; the returned Placed object holds a seat that is counted while it lives. The tests find the
 * serving context from the socket's executor, and one sends bytes both ways to show that a moved
 * connection works. No context runs by itself: handlers run when a test polls one.
 */
#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ConnectionPlacement.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Three contexts and a loopback listener; connections are accepted onto the
// context a case names, as the acceptor running there would.
class ConnectionPlacementTest : public testing::Test {
protected:
    ConnectionPlacementTest() : acceptor_(listenIo_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        for (auto& context : contexts_) executors_.push_back(context.get_executor());
    }

    // The accepted end, on `accepting`; its peer is kept open.
    tcp::socket Accept(std::size_t accepting) {
        // Connecting before accepting works on a single thread because the kernel queues the
        // connection. Growing the vector may move its sockets, so a reference to a peer is valid
        // until the next Accept.
        peers_.emplace_back(listenIo_);
        peers_.back().connect(acceptor_.local_endpoint());
        tcp::socket accepted(contexts_[accepting]);
        acceptor_.accept(accepted);
        return accepted;
    }

    std::size_t ContextIndexOf(tcp::socket& socket) const {
        // Compares contexts by address. The query sees through a strand or type-erased executor to
        // the context beneath; an unknown context gives 3, which is no valid index.
        const auto* context = &asio::query(socket.get_executor(), asio::execution::context);
        for (std::size_t i = 0; i < contexts_.size(); ++i) {
            if (context == &contexts_[i]) return i;
        }
        return contexts_.size();
    }

    asio::io_context listenIo_;
    std::array<asio::io_context, 3> contexts_;
    std::vector<asio::any_io_executor> executors_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> peers_;
};

TEST_F(ConnectionPlacementTest, AConnectionStaysWhereItWasAcceptedUnlessAnotherContextIsLessBusy) {
    struct Case {
        std::string Name;
        std::vector<std::size_t> HeldBefore;  // the contexts of connections still in progress
        std::size_t Accepting;
        std::size_t Served;
    };
    // Worked through the last case: the held connections count 2, 2 and 1, so accepting on context
    // 0 skips the equally busy context 1 and lands on 2. In the case before it the counts are 0, 1
    // and 1; the search starts after context 2 and wraps around to 0.
    const std::vector<Case> cases{
        {"all idle", {}, 1, 1},
        {"the accepting one as busy as the others", {0, 1, 2}, 1, 1},
        {"the accepting one busier: the next idle one after it", {1}, 1, 2},
        {"the accepting one busier: wraps around to the first", {2, 1}, 2, 0},
        {"the least busy of the others, past a busier one", {0, 1, 2, 0, 1}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ConnectionPlacement placement(executors_, TcpListener::ConnectionStrand::None);
        // Keeps the seats occupied; a Placed that was dropped at once would leave its context idle
        // again.
        std::vector<ConnectionPlacement::Placed> held;
        // Each held connection accepted on the context it is to stay on, while that one is the least busy.
        for (std::size_t context : c.HeldBefore) {
            held.push_back(placement.Place(Accept(context)));
            ASSERT_EQ(ContextIndexOf(held.back().Connection), context);
        }
        ConnectionPlacement::Placed placed = placement.Place(Accept(c.Accepting));
        EXPECT_EQ(ContextIndexOf(placed.Connection), c.Served);
        // The new connection is counted at once. In the last case context 2 held one before, so it
        // now shows 2.
        EXPECT_EQ(placement.InProgress()[c.Served],
                  1 + static_cast<std::size_t>(std::count(c.HeldBefore.begin(), c.HeldBefore.end(), c.Served)));
        held.clear();
        {
            // The seat moves along with the object and must be given back once: by this one, not
            // again by the moved-from `placed`.
            ConnectionPlacement::Placed gone = std::move(placed);
        }
        EXPECT_EQ(placement.InProgress(), (std::vector<std::size_t>{0, 0, 0})) << "a seat counts until it goes";
    }
}

TEST_F(ConnectionPlacementTest, AMovedConnectionCarriesItsBytesOnTheNewContext) {
    ConnectionPlacement placement(executors_, TcpListener::ConnectionStrand::PerConnection);
    // Stays alive to keep context 0 at one connection, which is what sends the next one on to
    // context 1.
    ConnectionPlacement::Placed busy = placement.Place(Accept(0));
    ConnectionPlacement::Placed moved = placement.Place(Accept(0));
    ASSERT_EQ(ContextIndexOf(moved.Connection), 1u);
    // target returns null unless the executor holds exactly this type, so a bare context executor
    // would fail here.
    EXPECT_TRUE(moved.Connection.get_executor().target<asio::strand<asio::any_io_executor>>())
        << "connections that need a strand get one of their own";

    tcp::socket& peer = peers_.back();
    asio::write(peer, asio::buffer(std::string("ping")));
    std::array<char, 4> received{};
    std::size_t read = 0;
    asio::async_read(moved.Connection, asio::buffer(received),
                     [&read](const boost::system::error_code& error, std::size_t n) {
                         if (!error) read = n;
                     });
    // poll runs handlers that are ready and does not wait. Had the read stayed with context 0, its
    // completion would run here.
    contexts_[0].poll();
    EXPECT_EQ(read, 0u) << "the accepting context no longer serves the connection";
    // Returns as soon as the read has completed, since no other work is left; the 5 s are a limit
    // for the failing case.
    contexts_[1].run_for(std::chrono::seconds(5));
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(received.data(), received.size()), "ping");
    asio::write(moved.Connection, asio::buffer(std::string("pong")));
    std::array<char, 4> answer{};
    asio::read(peer, asio::buffer(answer));
    EXPECT_EQ(std::string(answer.data(), answer.size()), "pong");
}

TEST_F(ConnectionPlacementTest, ItAcceptsOnTheAcceptorsOwnContextEvenFromAStrandOfIt) {
    ConnectionPlacement placement(executors_, TcpListener::ConnectionStrand::None);
    const asio::any_io_executor strand = asio::make_strand(contexts_[2]);
    EXPECT_EQ(&asio::query(placement.AcceptOn(strand), asio::execution::context), &contexts_[2]);
    // The strand is stripped: what comes back is the plain executor of the context, not a wrapper
    // around it.
    EXPECT_TRUE(placement.AcceptOn(strand).target<asio::io_context::executor_type>());
}

}  // namespace
}  // namespace quorvel
