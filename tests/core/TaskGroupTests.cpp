#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Console.h"
#include "core/IoContextPool.h"
#include "core/TaskGroup.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Tasks spread over several I/O threads; the waiter resumes on its own
// context only after the last of them, whichever thread ends it.
TEST(TaskGroupTest, WaitAsyncResumesOnItsOwnContextAfterTheLastTaskOnAnyThread) {
    IoContextPool io(4);
    io.Start();
    TaskGroup tasks;
    std::atomic<int> ended{0};
    for (int i = 0; i < 40; ++i) {
        auto task = [](std::chrono::milliseconds delay, std::atomic<int>& count) -> asio::awaitable<void> {
            co_await Sleep(delay);
            ++count;
        };
        tasks.Spawn(io.Next(), task(std::chrono::milliseconds(5 + i % 7 * 10), ended), "test task");
    }
    auto waiter = [&]() -> asio::awaitable<std::pair<int, bool>> {
        co_await tasks.WaitAsync();
        co_return std::pair{ended.load(), io.First().get_executor().running_in_this_thread()};
    };
    auto [seen, onItsContext] = asio::co_spawn(io.First(), waiter(), asio::use_future).get();
    EXPECT_EQ(seen, 40);
    EXPECT_TRUE(onItsContext);
    EXPECT_EQ(tasks.Count(), 0u);
    io.Stop();
}

TEST(TaskGroupTest, WaitWithALimitReportsAStragglerAndAnEmptyGroupAtOnce) {
    IoContextPool io(1);
    io.Start();
    TaskGroup tasks;
    EXPECT_TRUE(tasks.Wait(0ms));
    tasks.Spawn(io.Next(), Sleep(400ms), "straggler");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tasks.Wait(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(tasks.Wait(2s));
    io.Stop();
}

// The deadline wait answers whether the group emptied: at once when it is
// empty, when a member leaves (a task counted here but run by another
// group), or false once the limit passes with a straggler still running;
// a straggler ending after that resumes nothing.
TEST(TaskGroupTest, WaitAsyncWithALimitEndsWithTheLastMemberOrTheDeadline) {
    asio::io_context io;
    TaskGroup tasks;
    TaskGroup elsewhere;
    struct Outcome {
        bool Ended;
        std::chrono::steady_clock::duration Took;
    };
    auto wait = [&tasks](std::chrono::milliseconds limit) -> asio::awaitable<Outcome> {
        auto start = std::chrono::steady_clock::now();
        bool ended = co_await tasks.WaitAsync(limit);
        co_return Outcome{ended, std::chrono::steady_clock::now() - start};
    };
    auto run = [&](std::chrono::milliseconds limit) {
        auto result = asio::co_spawn(io, wait(limit), asio::use_future);
        io.restart();
        io.run();
        return result.get();
    };

    Outcome empty = run(5s);
    EXPECT_TRUE(empty.Ended);
    EXPECT_LT(empty.Took, 1s);

    auto member = std::make_unique<TaskGroup::Membership>(tasks);
    auto memberTask = [&]() -> asio::awaitable<void> {
        co_await Sleep(50ms);
        member.reset();
    };
    elsewhere.Spawn(io.get_executor(), memberTask(), "member");
    EXPECT_EQ(tasks.Count(), 1u);
    Outcome left = run(5s);
    EXPECT_TRUE(left.Ended);
    EXPECT_LT(left.Took, 2s);
    EXPECT_EQ(elsewhere.Count(), 0u);

    tasks.Spawn(io.get_executor(), Sleep(300ms), "straggler");
    auto straggling = asio::co_spawn(io, wait(50ms), asio::use_future);
    io.restart();
    io.run();  // until the straggler ends too
    Outcome late = straggling.get();
    EXPECT_FALSE(late.Ended);
    EXPECT_GE(late.Took, 50ms);
    EXPECT_LT(late.Took, 250ms);
    EXPECT_EQ(tasks.Count(), 0u);
}

// Expected ends of a connection stay silent; a fault of ours is one line.
TEST(TaskGroupTest, EscapingErrorsAreReportedOnlyWhenUnexpected) {
    Console::Capture capture;
    asio::io_context io;
    TaskGroup tasks;
    auto fail = [](std::exception_ptr error) -> asio::awaitable<void> {
        std::rethrow_exception(error);
        co_return;
    };
    tasks.Spawn(io.get_executor(), fail(std::make_exception_ptr(boost::system::system_error(asio::error::eof))),
                "peer gone");
    tasks.Spawn(io.get_executor(), fail(std::make_exception_ptr(ProtocolError("bad frame"))), "bad peer");
    tasks.Spawn(io.get_executor(), fail(std::make_exception_ptr(std::logic_error("index out of range"))),
                "Client session");
    io.run();
    EXPECT_EQ(tasks.Count(), 0u);
    EXPECT_EQ(capture.ErrorLines(),
              std::vector<std::string>{"[System] Unexpected error in Client session: index out of range"});
}

}  // namespace
}  // namespace quorvel
