#pragma once

// The web host: HTTP (and HTTPS) on Boost.Beast over the appliance's I/O
// threads, serving the routes of WebEndpoints and the public pages through
// one Dispatcher.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BlockingPool.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "web/HttpContext.h"
#include "web/RouteTable.h"
#include "web/WebServerOptions.h"

namespace quorvel {

class AuthStore;
class IPackageGenerationService;
class ShardRegistry;
struct ProxyConfig;

// Where the host's work runs: an executor for each new connection, the pool
// for blocking work, and the group that tracks live connections.
struct WebRuntime {
    std::function<boost::asio::any_io_executor()> NextIo;
    BlockingPool& Pool;
    TaskGroup& Tasks;
};

class WebServer {
public:
    // Builds the host with every route, prints the "Protected Root: " and
    // "Dashboard Exists: " lines; listens only in RunAsync. Throws when
    // Web/Pages does not exist, an address cannot be used, an https address
    // has no certificate, or the session key file is unusable.
    static std::unique_ptr<WebServer> Create(const std::vector<std::string>& arguments, const ProxyConfig& config,
                                             ShardRegistry& registry, AuthStore& accounts,
                                             IPackageGenerationService& packages, WebRuntime runtime,
                                             WebServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    const WebServices& Services() const;
    const WebServerOptions& Options() const;

    // Listens on every address (an address that cannot be bound ends the run
    // with an error), prints "[WebUX] Listening on <url>" for each, serves
    // until `shutdown`, then stops accepting, lets requests in progress finish
    // within DrainLimit and returns.
    boost::asio::awaitable<void> RunAsync(const Shutdown& shutdown);

    // Bound endpoints once listening (for tests using port 0).
    std::vector<boost::asio::ip::tcp::endpoint> BoundEndpoints() const;

    struct Host;

private:
    explicit WebServer(std::shared_ptr<Host> host);
    std::shared_ptr<Host> host_;
};

}  // namespace quorvel
