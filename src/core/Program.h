#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/BlockingPool.h"
#include "core/IoContextPool.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"

namespace quorvel {

// The run phase of the process: the I/O threads, the blocking pools, the
// shutdown signal, the long-running activities and the connections they serve.
class Program {
public:
    using ActivityStart = std::function<boost::asio::awaitable<void>(const Shutdown&)>;

    // After SIGTERM the sessions may go on for `drainLimit` (none: SIGTERM
    // acts as SIGINT does).
    explicit Program(std::size_t ioThreads = 1, std::chrono::milliseconds drainLimit = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first I/O context: activities, accept loops and signals run there.
    boost::asio::io_context& Io() { return io_->First(); }
    // The I/O context for the next new connection.
    boost::asio::any_io_executor NextIo() { return io_->Next(); }
    IoContextPool& IoPool() { return *io_; }
    BlockingPool& Pool() { return pool_; }
    // Password hashing and checking only, so that a burst of logins never
    // queues the quick blocking work behind it.
    BlockingPool& PasswordPool() { return passwordPool_; }
    // Every live connection and session; Run waits for them at shutdown.
    TaskGroup& Tasks() { return tasks_; }
    // Logins and heartbeats in progress: those a restart must not cut. After
    // SIGTERM listeners stop accepting and these may end on their own, within
    // the drain limit, before everything stops.
    TaskGroup& Sessions() { return sessions_; }
    const Shutdown& GetShutdown() const { return shutdown_; }

    // Activities start in the order added; when several fail, the one with the
    // lowest `reportRank` is reported.
    void AddActivity(std::string name, int reportRank, ActivityStart start);

    // Registers the interrupt handler (SIGINT, SIGTERM: drains first), calls `afterHandlerRegistered`,
    // starts every activity and waits until all have ended, then for the live
    // connections (at most ConnectionDrainLimit), then for every job on the
    // pools. The I/O contexts are gone when it returns, while everything
    // their coroutines referred to still lives. Returns the exit status. An
    // activity that fails while the others run on is written to standard
    // error at once; at the end the failed activity of the lowest rank is
    // written again as one line.
    int Run(const std::function<void()>& afterHandlerRegistered = {});

    static constexpr const char* ShutdownLine = "\n[System] Shutting down Login Proxy Appliance...";
    static constexpr std::chrono::milliseconds ConnectionDrainLimit{2000};

private:
    struct Activity {
        std::string Name;
        int ReportRank;
        ActivityStart Start;
        std::exception_ptr Error;
    };

    void RunUntilActivitiesEnd(const std::function<void()>& afterHandlerRegistered);
    void StartActivities(std::promise<void>& allEnded);
    static void ReportFailedAtOnce(const Activity& activity);
    void OnSignal(int signal);
    int ReportFailure() const;

    std::unique_ptr<IoContextPool> io_;
    BlockingPool pool_;
    BlockingPool passwordPool_;
    Shutdown shutdown_;
    TaskGroup tasks_;
    TaskGroup sessions_;
    const std::chrono::milliseconds drainLimit_;
    bool draining_ = false;  // on the first I/O context only
    std::vector<Activity> activities_;
};

}  // namespace quorvel
