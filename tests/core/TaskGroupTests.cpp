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
