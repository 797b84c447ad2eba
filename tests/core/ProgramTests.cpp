/*
 * Runs whole Program instances inside the test process and stops them with real signals raised
 * from a helper thread. Activities are coroutines that wait for shutdown, fail, linger or spawn
 * further work; Run blocks until they are done and returns the exit status. Console::Capture is
 * set up before the program and collects the lines it prints. The later tests cover work that
 * outlives the stop: pool jobs longer than the drain limit, and sessions that SIGTERM lets finish
 * but SIGINT cuts.
 */
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/Console.h"
#include "core/Program.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ends when shutdown is requested, as a listener does when its acceptor closes.
asio::awaitable<void> WaitForShutdown(const Shutdown& shutdown) {
    // An expiry at the far end of the clock means that the wait ends by cancellation alone.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Declared after the timer, so it is destroyed first and its callback cannot refer to a timer
    // that is gone.
    ShutdownHook hook(shutdown, co_await asio::this_coro::executor, [&] { timer.cancel(); });
    boost::system::error_code ignored;
    // Cancelling completes the wait with an error. Redirecting it keeps a normal shutdown from
    // surfacing as an exception and counting as a failed activity.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> FailAtOnce(std::string message) {
    throw std::runtime_error(message);
    // Unreachable, but it makes the function a coroutine: the exception then appears when the
    // activity is awaited, not while the awaitable is being created.
    co_return;
}

// Delivers the signals while Run waits; join before the test ends.
std::jthread InterruptSoon(std::vector<int> signals) {
    // The signals are copied into the thread, which goes on after this function has returned.
    return std::jthread([signals] {
        for (int s : signals) {
            // Gives Run time to take over signal handling, without which SIGINT or SIGTERM would
            // end the test process. It also spaces several signals 150 ms apart.
            std::this_thread::sleep_for(150ms);
            std::raise(s);
        }
    });
}

TEST(ProgramTest, ActivitiesStartInOrderAndInterruptEndsThemWithStatusZero) {
    Console::Capture capture;
    Program program;
    std::vector<std::string> started;
    std::mutex mutex;
    for (std::string name : {"web", "registration", "client", "directory"}) {
        // The name is captured by value because the loop variable is gone by the time Run starts
        // the activity.
        program.AddActivity(name, 0, [&, name](const Shutdown& shutdown) -> asio::awaitable<void> {
            {
                // The inner block releases the lock before the coroutine suspends; held across
                // co_await, it would block the other activities.
                std::lock_guard lock(mutex);
                started.push_back(name);
            }
            co_await WaitForShutdown(shutdown);
        });
    }
    bool ready = false;
    auto interrupter = InterruptSoon({SIGINT});
    // The callback passed to Run must have been called by the time it returns.
    int status = program.Run([&] { ready = true; });
    interrupter.join();
    EXPECT_TRUE(ready);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(started, (std::vector<std::string>{"web", "registration", "client", "directory"}));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"\n[System] Shutting down Login Proxy Appliance..."});
}

TEST(ProgramTest, AFailedActivityLeavesTheOthersRunningUntilTheInterrupt) {
    Console::Capture capture;
    Program program;
    std::atomic<bool> othersEndedByShutdown{false};
    // The number is the place in the final report, not the starting order: the web host is added
    // first but has 2, while the registration listener has 0.
    program.AddActivity("Web host", 2, [&](const Shutdown& s) -> asio::awaitable<void> {
        co_await WaitForShutdown(s);
        othersEndedByShutdown = s.IsRequested();
    });
    program.AddActivity("Registration listener", 0, [](const Shutdown&) { return FailAtOnce("port taken"); });
    program.AddActivity("Client login listener", 1, [](const Shutdown&) { return FailAtOnce("also taken"); });
    program.AddActivity("Directory publisher", 3, [](const Shutdown& s) -> asio::awaitable<void> {
        co_await WaitForShutdown(s);
        // Fails after shutdown was requested, so this message must not appear among the error
        // lines.
        throw std::runtime_error("failed on its way out");
    });
    std::vector<std::string> errorsBeforeTheInterrupt;
    auto interrupter = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        // Taken before the signal is raised, which shows that the failures are printed while the
        // appliance is still running. The main thread reads the copy after join, so the two
        // threads do not race.
        errorsBeforeTheInterrupt = capture.ErrorLines();
        std::raise(SIGTERM);
    });
    int status = program.Run();
    interrupter.join();
    EXPECT_NE(status, 0);
    EXPECT_TRUE(othersEndedByShutdown) << "the web host must run on until the interrupt";
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{Program::ShutdownLine});
    const std::vector<std::string> atOnce{
        "[System] Registration listener failed: port taken; the appliance keeps running without it.",
        "[System] Client login listener failed: also taken; the appliance keeps running without it."};
    EXPECT_EQ(errorsBeforeTheInterrupt, atOnce) << "each failure is told while the others run on";
    std::vector<std::string> all = atOnce;
    // Of the two early failures the one with the lowest report number, 0, is repeated at the end.
    all.emplace_back("Registration listener failed: port taken");
    EXPECT_EQ(capture.ErrorLines(), all)
        << "at the end the first failure in report order, and only that one; none at once while stopping";
}

TEST(ProgramTest, EveryFurtherInterruptWhileStoppingPrintsTheLineAgain) {
    Console::Capture capture;
    Program program;
    program.AddActivity("slow to stop", 0, [](const Shutdown& s) -> asio::awaitable<void> {
        co_await WaitForShutdown(s);
        // Keeps the program stopping for 600 ms after the first signal at about 150 ms. The second
        // comes at about 300 ms and so falls within that time.
        asio::steady_timer linger(co_await asio::this_coro::executor, 600ms);
        co_await linger.async_wait(asio::use_awaitable);
    });
    auto interrupter = InterruptSoon({SIGINT, SIGINT});
    EXPECT_EQ(program.Run(), 0);
    interrupter.join();
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{Program::ShutdownLine, Program::ShutdownLine}));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A connection still waiting on a pool job when the drain limit passes: the
// job's completion must find its I/O context alive (ASan sees it otherwise).
TEST(ProgramTest, APoolJobOutlastingTheDrainLimitCompletesIntoALiveContext) {
    Console::Capture capture;
    Program program;
    std::atomic<bool> jobEnded{false};
    program.AddActivity("slow job", 0, [&](const Shutdown& shutdown) -> asio::awaitable<void> {
        co_await WaitForShutdown(shutdown);
        auto connection = [&]() -> asio::awaitable<void> {
            auto job = [&] {
                // Sleeps 400 ms past the limit, so the drain gives up while the job is still
                // running.
                std::this_thread::sleep_for(Program::ConnectionDrainLimit + 400ms);
                jobEnded = true;
            };
            co_await program.Pool().RunAsync(std::move(job));
        };
        program.Tasks().Spawn(program.NextIo(), connection(), "slow connection");
    });
    auto interrupter = InterruptSoon({SIGINT});
    EXPECT_EQ(program.Run(), 0);
    interrupter.join();
    // Set as the job's last step, so true means that Run waited for the whole job even though the
    // drain had ended.
    EXPECT_TRUE(jobEnded) << "Run returned before the pool's job was done";
}

// Every thread of a pool busy past the drain limit, and one more job still
// queued behind them: that job runs only after the contexts have stopped, and
// its completion must still find its context alive.
TEST(ProgramTest, AJobStillQueuedAfterTheDrainLimitCompletesIntoALiveContext) {
    using PoolOf = BlockingPool& (Program::*)();
    // Pointers to the two accessors let the same scenario run against both pools, with a new
    // Program for each.
    for (auto [name, poolOf] : {std::pair<const char*, PoolOf>{"blocking pool", &Program::Pool},
                                std::pair<const char*, PoolOf>{"password pool", &Program::PasswordPool}}) {
        SCOPED_TRACE(name);
        Console::Capture capture;
        Program program;
        BlockingPool& pool = (program.*poolOf)();
        std::atomic<size_t> busyEnded{0};
        std::atomic<bool> queuedRan{false};
        auto connection = [&](bool queued) -> asio::awaitable<void> {
            // The flag is copied into the job; the objects it refers to outlive Run because they
            // belong to the loop body.
            auto job = [&, queued] {
                if (queued) {
                    queuedRan = true;
                    return;
                }
                // Holds one pool thread beyond the drain limit. As many such jobs are started as
                // the pool has threads, which leaves none free for the queued one.
                std::this_thread::sleep_for(Program::ConnectionDrainLimit + 300ms);
                ++busyEnded;
            };
            co_await pool.RunAsync(std::move(job));
        };
        program.AddActivity("late jobs", 0, [&](const Shutdown& shutdown) -> asio::awaitable<void> {
            co_await WaitForShutdown(shutdown);
            // One I/O context, spawned in order: the busy jobs reach the pool first.
            for (size_t i = 0; i < pool.Threads(); ++i) program.Tasks().Spawn(program.NextIo(), connection(false), "busy");
            program.Tasks().Spawn(program.NextIo(), connection(true), "queued");
        });
        auto interrupter = InterruptSoon({SIGINT});
        EXPECT_EQ(program.Run(), 0);
        interrupter.join();
        // All busy jobs must have finished, not just the one that freed a thread for the queued
        // job.
        EXPECT_EQ(busyEnded, pool.Threads());
        EXPECT_TRUE(queuedRan) << "Run returned before the queued job had run";
    }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// SIGTERM stops the accepting at once, then waits for the sessions in
// progress (at most the drain limit) before everything stops; SIGINT stops
// everything at once.
TEST(ProgramTest, SigtermLetsSessionsInProgressFinishWithinTheDrainLimit) {
    // SessionEndsOnItsOwn is the expected result: true when the session's timer runs out, false
    // when shutdown cancels it.
    struct Case {
        const char* Name;
        int Signal;
        std::chrono::milliseconds SessionLength;
        bool SessionEndsOnItsOwn;
    };
    // Shorter than the 5000 ms session and longer than the 300 ms one, so both ends of a drain are
    // reached.
    const std::chrono::milliseconds drainLimit = 800ms;
    // The signal comes about 150 ms after the start. The 300 ms session then needs some 150 ms of
    // the 800 ms drain. The 5000 ms one is cut when the drain is over, at roughly 950 ms. With
    // SIGINT the short session is cut at once, with half its time left.
    for (const Case& c : {Case{"session ends within the drain", SIGTERM, 300ms, true},
                          Case{"session outlasts the drain", SIGTERM, 5000ms, false},
                          Case{"interrupt does not drain", SIGINT, 300ms, false}}) {
        SCOPED_TRACE(c.Name);
        Console::Capture capture;
        Program program(1, drainLimit);
        std::atomic<bool> acceptingStoppedFirst{false};
        std::atomic<bool> sessionEndedOnItsOwn{false};
        program.AddActivity("listener", 0, [&](const Shutdown& shutdown) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto session = [&]() -> asio::awaitable<void> {
                asio::steady_timer work(co_await asio::this_coro::executor, c.SessionLength);
                ShutdownHook cut(shutdown, co_await asio::this_coro::executor, [&] { work.cancel(); });
                boost::system::error_code error;
                co_await work.async_wait(asio::redirect_error(asio::use_awaitable, error));
                sessionEndedOnItsOwn = !error;
            };
            program.Sessions().Spawn(program.NextIo(), session(), "session");
            asio::steady_timer accepting(executor, asio::steady_timer::time_point::max());
            // Listens to the accepting token, which SIGTERM triggers ahead of the full shutdown
            // that cuts sessions.
            ShutdownHook stop(shutdown.AcceptingToken(), executor, [&] { accepting.cancel(); });
            boost::system::error_code ignored;
            co_await accepting.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // After SIGTERM the full shutdown must not have been requested yet when accepting
            // ends. SIGINT requests both together, so no order is demanded there.
            acceptingStoppedFirst = !shutdown.IsRequested() || c.Signal == SIGINT;
        });
        // Has no session of its own and waits for the full shutdown, so it runs on through the
        // drain.
        program.AddActivity("publisher", 1, WaitForShutdown);
        auto interrupter = InterruptSoon({c.Signal});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(program.Run(), 0);
        const auto took = std::chrono::steady_clock::now() - started;
        interrupter.join();
        EXPECT_TRUE(acceptingStoppedFirst);
        EXPECT_EQ(sessionEndedOnItsOwn, c.SessionEndsOnItsOwn);
        if (c.Signal == SIGTERM && !c.SessionEndsOnItsOwn) {
            // A lower bound alone: it shows that the long session was given the whole drain limit
            // before being cut.
            EXPECT_GE(took, drainLimit) << "cut before the limit";
        }
        // The shutdown line is printed once in all three cases; the end of a drain adds no second
        // one.
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{Program::ShutdownLine});
    }
}

}  // namespace
}  // namespace quorvel
