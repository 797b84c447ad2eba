/*
 * Exercises the pieces that let coroutines live with time limits, blocking work and shutdown. The
 * deadline and pool tests start a coroutine through RunToEnd, which drives the io_context on the
 * test's own thread, so that thread counts as the I/O thread. The shutdown tests call run()
 * themselves, because what they check is the gap between requesting a shutdown and the executor
 * running the action.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/BlockingPool.h"
#include "core/Deadline.h"
#include "core/Shutdown.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives a coroutine to its end on the calling thread and returns its result, or rethrows its
// exception through the future. run() returns once no work is left, so get() finds the future
// ready. The restart lets a test call this twice on one context: after running out of work a
// context counts as stopped, and run() would return at once.
template <typename T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> work) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

TEST(DeadlineTest, TimesOutAndCancelsASocketRead) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    auto start = std::chrono::steady_clock::now();
    auto readOne = [&]() -> asio::awaitable<size_t> {
        SharedDeadline deadline(server.get_executor(), 100ms);
        char byte;
        // The client never writes, so only the deadline can end this read. asio::deferred packages
        // the read without starting it, which leaves the start to Run.
        co_return co_await deadline.Run(asio::async_read(server, asio::buffer(&byte, 1), asio::deferred));
    };
    try {
        RunToEnd(io, readOne());
        FAIL() << "the silent peer's read should have timed out";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::timed_out);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows the limit was really waited out; the upper one is loose to allow for a
    // slow machine.
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(DeadlineTest, AFailingOperationReportsItsOwnErrorAtOnce) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    // Port 0 makes the system pick a free port. Closing the probe leaves that port without a
    // listener, so the connect below is refused.
    auto refused = probe.local_endpoint();
    probe.close();
    asio::ip::tcp::socket socket(io);
    auto connect = [&]() -> asio::awaitable<void> {
        SharedDeadline deadline(socket.get_executor(), 5000ms);
        co_await deadline.Run(socket.async_connect(refused, asio::deferred));
    };
    auto start = std::chrono::steady_clock::now();
    try {
        RunToEnd(io, connect());
        FAIL() << "connecting to a closed port should fail";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::connection_refused);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms) << "the failure must not wait for the timer";
}

TEST(BlockingPoolTest, RunsOffTheIoThreadAndComesBack) {
    asio::io_context io;
    BlockingPool pool(2);
    auto ioThread = std::this_thread::get_id();
    auto work = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        // The lambda returns the pool thread's id. The code after co_await must be back on the
        // thread inside io.run(), which is the one that filled ioThread.
        auto poolThread = co_await pool.RunAsync([] { return std::this_thread::get_id(); });
        co_return std::pair{poolThread != ioThread, std::this_thread::get_id() == ioThread};
    };
    auto [ranElsewhere, cameBack] = RunToEnd(io, work());
    EXPECT_TRUE(ranElsewhere);
    EXPECT_TRUE(cameBack);
}

TEST(BlockingPoolTest, CarriesExceptionsBackToTheAwaiter) {
    asio::io_context io;
    BlockingPool pool(1);
    auto work = [&]() -> asio::awaitable<std::string> {
        try {
            // The explicit int covers a callable with a result type; the second half of the test
            // covers one returning void.
            co_await pool.RunAsync([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(RunToEnd(io, work()), "disk on fire");
    bool ran = false;
    auto voidWork = [&]() -> asio::awaitable<void> { co_await pool.RunAsync([&] { ran = true; }); };
    RunToEnd(io, voidWork());
    EXPECT_TRUE(ran);
}

TEST(BlockingPoolTest, CallablesMayOwnWhatTheyCapture) {
    asio::io_context io;
    BlockingPool pool(2);
    auto work = [&]() -> asio::awaitable<std::string> {
        std::string prefix(100, 'p');  // beyond the small-string buffer: heap-owned
        // The unique_ptr makes this closure move-only, so RunAsync must accept it without copying.
        // The long prefix puts heap memory behind the capture, so a closure destroyed too early is
        // more likely to show up.
        auto job = [prefix, owned = std::make_unique<int>(7)] { return prefix + std::to_string(*owned); };
        auto text = co_await pool.RunAsync(std::move(job));
        co_return text;
    };
    EXPECT_EQ(RunToEnd(io, work()), std::string(100, 'p') + "7");
}

TEST(ShutdownHookTest, RunsOnTheExecutorOnlyWhileAlive) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    Shutdown shutdown;
    int fired = 0;
    std::thread::id firedOn;
    {
        // This hook is destroyed before the request. Adding 100 instead of 1 tells a stray call of
        // it apart from a double call of the live hook.
        ShutdownHook gone(shutdown, strand, [&] { fired += 100; });
    }
    ShutdownHook hook(shutdown, strand, [&] {
        ++fired;
        firedOn = std::this_thread::get_id();
    });
    std::thread requester([&] { shutdown.Request(); });
    requester.join();
    // Nothing has run the context yet, so the action can only be queued. The join above makes
    // reading fired here free of a race.
    EXPECT_EQ(fired, 0) << "the action must not run on the requesting thread";
    io.run();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(firedOn, std::this_thread::get_id());
    shutdown.Request();
    io.restart();
    io.run();
    EXPECT_EQ(fired, 1) << "a repeated request runs nothing more";
}

TEST(ShutdownHookTest, AnAlreadyRequestedShutdownStillFires) {
    asio::io_context io;
    Shutdown shutdown;
    shutdown.Request();
    bool fired = false;
    // No request follows, so the constructor itself has to notice the earlier one.
    ShutdownHook hook(shutdown, io.get_executor(), [&] { fired = true; });
    io.run();
    EXPECT_TRUE(fired);
}

TEST(ShutdownHookTest, DestroyedBeforeThePostedActionRunsMeansNoAction) {
    asio::io_context io;
    Shutdown shutdown;
    bool fired = false;
    {
        ShutdownHook hook(shutdown, io.get_executor(), [&] { fired = true; });
        shutdown.Request();  // posts, but io has not run yet
    }
    // The handler queued by Request gets its turn here, after the hook is gone, and must skip the
    // action.
    io.run();
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace quorvel
