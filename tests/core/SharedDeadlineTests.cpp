/*
 * Tests one time limit spread over several socket operations, using a loopback connection whose
 * client end plays the peer. Coroutines pass each read through the deadline and check whether the
 * result is data, the read's own error or timed_out. The later tests change the limit while it is
 * in use, by expiring it early or restarting it, and depend on the order in which handlers run on
 * a single thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "core/Deadline.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Two connected TCP sockets on one context. io is declared first because the acceptor and sockets
// are built from it and must be destroyed before it.
struct ConnectedPair {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket client{io};
    tcp::socket server{io};
    ConnectedPair() {
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
    template <typename T>
    T Run(asio::awaitable<T> work) {
        // Good for one call per pair, as there is no restart: a second run() would return at once
        // on the stopped context, and get() would then wait forever.
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        io.run();
        return future.get();
    }
};

// A peer that sends a little at a time cannot stretch a shared deadline: the
// steps together get the limit, not each of them.
TEST(SharedDeadlineTest, StepsShareOneLimitSoATricklingPeerTimesOut) {
    ConnectedPair pair;
    // Declared after pair, so the jthread is joined before the socket it writes to is destroyed.
    std::jthread trickler([&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(60ms);
            boost::system::error_code ignored;
            asio::write(pair.client, asio::buffer("x", 1), ignored);
        }
    });
    auto start = std::chrono::steady_clock::now();
    int bytesRead = 0;
    auto readTen = [&]() -> asio::awaitable<void> {
        // Created once, outside the loop, so 250 ms covers all the reads. Bytes arrive roughly
        // every 60 ms, so about four fit. With a fresh 250 ms for each read, none would time out
        // and all ten would arrive.
        SharedDeadline deadline(pair.server.get_executor(), 250ms);
        char byte;
        for (int i = 0; i < 10; ++i) {
            size_t n = co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&byte, 1), asio::deferred));
            bytesRead += static_cast<int>(n);
        }
    };
    try {
        pair.Run(readTen());
        FAIL() << "ten bytes 60 ms apart must not fit in 250 ms";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::timed_out);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // At least two bytes show that steps inside the limit succeed. The time bound below stays
    // under the 600 ms that ten bytes would take.
    EXPECT_GE(bytesRead, 2);
    EXPECT_LT(bytesRead, 10);
    EXPECT_LT(elapsed, 550ms);
}

TEST(SharedDeadlineTest, ReturnsStepResultsAndReportsTheStepsOwnErrorAtOnce) {
    ConnectedPair pair;
    asio::write(pair.client, asio::buffer("abc", 3));
    // Closes only the sending side: the server still gets the three bytes, then end of stream.
    pair.client.shutdown(tcp::socket::shutdown_send);
    auto start = std::chrono::steady_clock::now();
    auto readAll = [&]() -> asio::awaitable<std::string> {
        SharedDeadline deadline(pair.server.get_executor(), 5s);
        std::string got(3, '\0');
        size_t n = co_await deadline.Run(asio::async_read(pair.server, asio::buffer(got), asio::deferred));
        EXPECT_EQ(n, 3u);
        char more;
        // There is no fourth byte, so this read ends with eof, which must come through unchanged
        // and not as a timeout.
        co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&more, 1), asio::deferred));
        co_return got;
    };
    try {
        pair.Run(readAll());
        FAIL() << "the end of stream must be reported";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::eof);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the step's error must not wait for the deadline";
}

TEST(SharedDeadlineTest, ExpireEndsAStepInProgressAndEveryLaterOne) {
    ConnectedPair pair;
    auto work = [&]() -> asio::awaitable<int> {
        SharedDeadline deadline(pair.server.get_executor(), 10s);
        asio::steady_timer soon(pair.server.get_executor(), 50ms);
        // Fires about 50 ms in, while the first read is waiting. The second read starts after the
        // expiry and must fail too, though the original 10 s are far from over.
        soon.async_wait([&](auto) { deadline.Expire(); });
        int timeouts = 0;
        char byte;
        for (int i = 0; i < 2; ++i) {
            try {
                co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&byte, 1), asio::deferred));
            } catch (const boost::system::system_error& e) {
                // Only timeouts count, so a read ending any other way leaves the result below 2.
                if (e.code() == asio::error::timed_out) ++timeouts;
            }
        }
        co_return timeouts;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.Run(work()), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The timer fires while no step is running (the session waits on something
// else): the next step must fail at once, and a restart must clear it.
TEST(SharedDeadlineTest, AnExpiryBetweenStepsFailsTheNextStepUntilRestarted) {
    ConnectedPair pair;
    // Both bytes are sent up front, so a read could succeed at once. The expired deadline must win
    // over data that is ready, and must leave the "a" for the read after the restart.
    asio::write(pair.client, asio::buffer("ab", 2));
    auto work = [&]() -> asio::awaitable<std::string> {
        SharedDeadline deadline(pair.server.get_executor(), 30ms);
        asio::steady_timer elsewhere(pair.server.get_executor(), 80ms);
        // Waits 80 ms outside the deadline, so the 30 ms limit passes with no step to cancel.
        co_await elsewhere.async_wait(asio::use_awaitable);
        EXPECT_TRUE(deadline.Passed());
        char byte = 0;
        std::string got;
        try {
            co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&byte, 1), asio::deferred));
            ADD_FAILURE() << "a step after the deadline must fail";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::timed_out);
        }
        deadline.Restart(5s);
        EXPECT_FALSE(deadline.Passed());
        co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&byte, 1), asio::deferred));
        got.push_back(byte);
        co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&byte, 1), asio::deferred));
        got.push_back(byte);
        co_return got;
    };
    EXPECT_EQ(pair.Run(work()), "ab") << "the failed step must not have consumed a byte";
}

// The old limit's timer has fired but its handler has not run yet when the
// limit is restarted: that late handler must not end the new limit's steps.
TEST(SharedDeadlineTest, ARestartOutlivesTheOldLimitsLateExpiry) {
    ConnectedPair pair;
    auto work = [&]() -> asio::awaitable<std::size_t> {
        SharedDeadline deadline(pair.server.get_executor(), 10ms);
        asio::steady_timer first(pair.server.get_executor(), 5ms);
        // Blocks the only thread, so both timers are due together and the
        // deadline's handler is queued right behind this coroutine's resumption.
        std::this_thread::sleep_for(40ms);
        co_await first.async_wait(asio::use_awaitable);
        // The old timer is already due, and cancelling a timer cannot call back a handler that is
        // already queued. The restart therefore has to make that handler harmless by other means.
        deadline.Restart(5s);
        asio::steady_timer later(pair.server.get_executor(), 60ms);
        // The byte is held back for 60 ms so the read is still pending when the stale handler gets
        // its turn. If that handler counted against the new limit, the read would end with
        // timed_out and not return 1.
        later.async_wait([&](auto) { asio::write(pair.client, asio::buffer("z", 1)); });
        char byte = 0;
        co_return co_await deadline.Run(asio::async_read(pair.server, asio::buffer(&byte, 1), asio::deferred));
    };
    EXPECT_EQ(pair.Run(work()), 1u);
}

}  // namespace
}  // namespace quorvel
