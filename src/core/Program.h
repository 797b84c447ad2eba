#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BlockingPool.h"
#include "core/Shutdown.h"

namespace quorvel {

// The run phase of the process: the I/O threads, the blocking pool, the
// shutdown signal and the long-running activities.
class Program {
public:
    using ActivityStart = std::function<boost::asio::awaitable<void>(const Shutdown&)>;

    Program();
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    boost::asio::io_context& Io() { return io_; }
    BlockingPool& Pool() { return pool_; }
    const Shutdown& GetShutdown() const { return shutdown_; }

    // Activities start in the order added; when several fail, the one with the
    // lowest `reportRank` is reported.
    void AddActivity(std::string name, int reportRank, ActivityStart start);

    // Registers the interrupt handler (SIGINT, SIGTERM), calls `afterHandlerRegistered`,
    // starts every activity and waits until all have ended. Returns the exit
    // status; a failed activity is written to standard error as one line.
    int Run(const std::function<void()>& afterHandlerRegistered = {});

    static constexpr const char* ShutdownLine = "\n[System] Shutting down Login Proxy Appliance...";

private:
    struct Activity {
        std::string Name;
        int ReportRank;
        ActivityStart Start;
        std::exception_ptr Error;
    };

    boost::asio::io_context io_;
    BlockingPool pool_;
    Shutdown shutdown_;
    std::vector<Activity> activities_;
};

}  // namespace quorvel
