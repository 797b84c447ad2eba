#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/BlockingPool.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "core/TcpListener.h"
#include "status/ApplianceStatus.h"
#include "web/ListenAddresses.h"

namespace quorvel {

// The listener for the operators' own tools: GET /metrics and GET /healthz,
// plain HTTP, one request per connection, no sign-in. Kept apart from the
// operator site so that it can be bound to loopback or a private network.
class MetricsServer {
public:
    static constexpr std::size_t MaxConnections = 64;
    static constexpr std::chrono::milliseconds RequestLimit{5000};

    // Throws std::invalid_argument for an address that cannot be used
    // (https included: a scraper on a private address needs none).
    MetricsServer(const std::string& urls, const ApplianceStatus& status, BlockingPool& pool,
                  TcpListener::ExecutorSource connectionExecutors, TaskGroup& connections);

    // Listens on every address (one that cannot be bound ends the run with an
    // error), prints "[Metrics] Listening on <url>" for each, serves until `shutdown`.
    boost::asio::awaitable<void> RunAsync(const Shutdown& shutdown);

    // "address:port" of each bound endpoint, joined by ", "; empty before listening.
    std::string BoundText() const;

    struct Answer {
        unsigned Status = 200;
        std::string ContentType;
        std::string Body;
    };
    // The answer to one request: blocking work, on the pool.
    Answer AnswerFor(std::string_view method, std::string_view target) const;

private:
    boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket socket, const Shutdown& shutdown);

    std::vector<ListenAddress> addresses_;
    const ApplianceStatus& status_;
    BlockingPool& pool_;
    TcpListener::ExecutorSource connectionExecutors_;
    TaskGroup& connections_;
    std::atomic<std::size_t> open_{0};
    mutable std::mutex boundMutex_;
    std::vector<boost::asio::ip::tcp::endpoint> bound_;
};

}  // namespace quorvel
