#include "core/Program.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "core/Console.h"

namespace quorvel {

namespace {

// One I/O thread: every socket and timer of a login lives there, so a login
// fanned out to many shards never pays a hand-over between threads (measured:
// a 20-shard login took 2.8 ms on one thread, 4.3 ms on two, 6.1 ms on four).
// Work that blocks or burns CPU goes to the blocking pool instead.
constexpr unsigned IoThreadCount = 1;
unsigned BlockingThreadCount() { return std::max(4u, std::thread::hardware_concurrency()); }

std::string Describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code().message();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

Program::Program() : io_(IoThreadCount), pool_(BlockingThreadCount()) {}

Program::~Program() {
    shutdown_.Request();
    io_.stop();
}

void Program::AddActivity(std::string name, int reportRank, ActivityStart start) {
    activities_.push_back(Activity{std::move(name), reportRank, std::move(start), nullptr});
}

int Program::Run(const std::function<void()>& afterHandlerRegistered) {
    boost::asio::signal_set signals(io_, SIGINT, SIGTERM);
    std::function<void()> awaitSignal = [&] {
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (error) return;
            Console::WriteLine(ShutdownLine);
            shutdown_.Request();
            awaitSignal();
        });
    };
    awaitSignal();
    if (afterHandlerRegistered) afterHandlerRegistered();

    std::promise<void> allEnded;
    auto remaining = std::make_shared<std::atomic<size_t>>(activities_.size());
    auto onEnded = [&, remaining](Activity& activity, std::exception_ptr error) {
        activity.Error = error;
        if (remaining->fetch_sub(1) == 1) allEnded.set_value();
    };
    if (activities_.empty()) allEnded.set_value();
    // One strand for the activities themselves: each runs up to its first wait
    // (bind, listen, start line) before the next begins, so start lines keep
    // the order of the list. Their connections get strands of their own.
    auto startStrand = boost::asio::make_strand(io_);
    for (auto& activity : activities_) {
        boost::asio::co_spawn(startStrand, activity.Start(shutdown_),
                              [&activity, onEnded](std::exception_ptr error) { onEnded(activity, error); });
    }

    auto work = boost::asio::make_work_guard(io_);
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < IoThreadCount; ++i) threads.emplace_back([this] { io_.run(); });

    allEnded.get_future().wait();
    boost::asio::post(io_, [&] { signals.cancel(); });
    work.reset();
    // Sessions end promptly once shutdown closed their sockets; do not wait forever for a straggler.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    threads.clear();

    const Activity* failed = nullptr;
    for (const auto& activity : activities_) {
        if (activity.Error && (!failed || activity.ReportRank < failed->ReportRank)) failed = &activity;
    }
    if (failed) {
        Console::WriteErrorLine(failed->Name + " failed: " + Describe(failed->Error));
        return 1;
    }
    return 0;
}

}  // namespace quorvel
