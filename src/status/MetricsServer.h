#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BlockingPool.h"
#include "core/HostCheck.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "core/TcpListener.h"
#include "status/ApplianceStatus.h"
#include "status/IdleConnectionQueue.h"
#include "web/ListenAddresses.h"

namespace quorvel {

// The listener for the operators' own tools: GET /metrics and GET /healthz,
// plain HTTP, one request per connection, no sign-in. Kept apart from the
// operator site so that it can be bound to loopback or a private network.
// Connections that hold a place without sending a request give it up to
// newcomers, so that a health check is answered while others hold them all.
class MetricsServer {
public:
    static constexpr std::size_t MaxConnections = 64;
    // Scrapers and health checks close each connection after its answer, so
    // one address needs few at once; a quarter leaves the rest to others
    // whatever the site's own per-address setting (raised behind a proxy) is.
    static constexpr std::size_t MaxConnectionsPerAddress = 16;
    static constexpr std::chrono::milliseconds RequestLimit{5000};

    // Throws std::invalid_argument for an address that cannot be used
    // (https included: a scraper on a private address needs none).
    // `hosts`: the names a Host header may give besides the address reached and localhost.
    MetricsServer(const std::string& urls, const std::vector<std::string>& hosts, const ApplianceStatus& status,
                  BlockingPool& pool, TcpListener::ExecutorSource connectionExecutors, TaskGroup& connections);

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
    void Admit(boost::asio::ip::tcp::socket socket, const Shutdown& shutdown);
    boost::asio::awaitable<void> ServeAsync(std::shared_ptr<boost::beast::tcp_stream> stream,
                                            IdleConnectionQueue::Place place, const Shutdown& shutdown);

    std::vector<ListenAddress> addresses_;
    const ApplianceStatus& status_;
    BlockingPool& pool_;
    TcpListener::ExecutorSource connectionExecutors_;
    TaskGroup& connections_;
    HostCheck hosts_;
    IdleConnectionQueue places_{MaxConnections, MaxConnectionsPerAddress};
    mutable std::mutex boundMutex_;
    std::vector<boost::asio::ip::tcp::endpoint> bound_;
};

}  // namespace quorvel
