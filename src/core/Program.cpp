#include "core/Program.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <future>
#include <thread>

#include "core/Console.h"
#include "core/ProtocolError.h"
#include "core/UsableCpus.h"

namespace quorvel {

namespace {

unsigned BlockingThreadCount() { return std::max(4u, std::thread::hardware_concurrency()); }
// A burst of sign-ins takes every password thread; one usable CPU stays for the I/O threads.
unsigned PasswordThreadCount() { return std::max(1u, UsableCpus::Count() - 1); }

}  // namespace

Program::Program(std::size_t ioThreads, std::chrono::milliseconds drainLimit)
    : io_(std::make_unique<IoContextPool>(ioThreads)),
      pool_(BlockingThreadCount()),
      passwordPool_(PasswordThreadCount()),
      drainLimit_(drainLimit) {}

Program::~Program() { shutdown_.Request(); }

void Program::AddActivity(std::string name, int reportRank, ActivityStart start) {
    activities_.push_back(Activity{std::move(name), reportRank, std::move(start), nullptr});
}

int Program::Run(const std::function<void()>& afterHandlerRegistered) {
    RunUntilActivitiesEnd(afterHandlerRegistered);
    // Destroys the coroutine frames still waiting, while what they refer to lives.
    // Jobs still on the pools, running or queued, post their completions into
    // the stopped contexts; those must exist until the jobs are done.
    pool_.Join();
    passwordPool_.Join();
    io_.reset();
    Console::Flush(ConnectionDrainLimit);
    return ReportFailure();
}

void Program::RunUntilActivitiesEnd(const std::function<void()>& afterHandlerRegistered) {
    boost::asio::signal_set signals(Io(), SIGINT, SIGTERM);
    std::function<void()> awaitSignal = [&] {
        signals.async_wait([&](const boost::system::error_code& error, int signal) {
            if (error) return;
            Console::WriteLine(ShutdownLine);
            OnSignal(signal);
            awaitSignal();
        });
    };
    awaitSignal();
    if (afterHandlerRegistered) afterHandlerRegistered();

    std::promise<void> allEnded;
    StartActivities(allEnded);
    io_->Start();
    allEnded.get_future().wait();
    boost::asio::post(Io(), [&] { signals.cancel(); });
    // Shutdown closed every socket; a straggler must not hold the process.
    const auto deadline = std::chrono::steady_clock::now() + ConnectionDrainLimit;
    auto left = [deadline] {
        using std::chrono::milliseconds;
        return std::max(milliseconds(0),
                        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    tasks_.Wait(left());
    sessions_.Wait(left());
    io_->Stop();
}

void Program::OnSignal(int signal) {
    if (signal != SIGTERM || drainLimit_.count() == 0) {
        shutdown_.Request();
        return;
    }
    if (draining_) return;
    draining_ = true;
    shutdown_.StopAccepting();
    // New connections wait in the backlog (kept by the service manager)
    // while the logins already in progress finish.
    boost::asio::co_spawn(
        Io(),
        [this]() -> boost::asio::awaitable<void> {
            co_await sessions_.WaitAsync(drainLimit_);
            shutdown_.Request();
        },
        boost::asio::detached);
}

void Program::StartActivities(std::promise<void>& allEnded) {
    auto remaining = std::make_shared<std::atomic<size_t>>(activities_.size());
    if (activities_.empty()) allEnded.set_value();
    // One strand for the activities themselves: each runs up to its first wait
    // (bind, listen, start line) before the next begins, so start lines keep
    // the order of the list. Their connections get executors of their own.
    auto startStrand = boost::asio::make_strand(Io());
    for (auto& activity : activities_) {
        boost::asio::co_spawn(startStrand, activity.Start(shutdown_),
                              [this, &activity, &allEnded, remaining](std::exception_ptr error) {
                                  activity.Error = error;
                                  if (error && !shutdown_.IsRequested()) ReportFailedAtOnce(activity);
                                  if (remaining->fetch_sub(1) == 1) allEnded.set_value();
                              });
    }
}

void Program::ReportFailedAtOnce(const Activity& activity) {
    // Otherwise an operator would learn only at the interrupt that, say, no
    // shard can register.
    Console::WriteErrorLine("[System] " + activity.Name + " failed: " + DescribeError(activity.Error) +
                            "; the appliance keeps running without it.");
}

int Program::ReportFailure() const {
    const Activity* failed = nullptr;
    for (const auto& activity : activities_) {
        if (activity.Error && (!failed || activity.ReportRank < failed->ReportRank)) failed = &activity;
    }
    if (!failed) return 0;
    Console::WriteErrorLine(failed->Name + " failed: " + DescribeError(failed->Error));
    Console::Flush(ConnectionDrainLimit);
    return 1;
}

}  // namespace quorvel
