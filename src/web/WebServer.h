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

#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "web/WebDependencies.h"
#include "web/WebServerOptions.h"

namespace quorvel {

// Where the host's work runs: an executor for each new connection, and the
// group that tracks live connections.
struct WebRuntime {
    std::function<boost::asio::any_io_executor()> NextIo;
    TaskGroup& Tasks;
};

class WebServer {
public:
    // Builds the host with every route, prints the "Protected Root: " and
    // "Dashboard Exists: " lines; listens only in RunAsync. Throws when
    // Web/Pages does not exist, an address cannot be used, an https address
    // has no certificate, or the session key file is unusable.
    static std::unique_ptr<WebServer> Create(const WebDependencies& dependencies, WebRuntime runtime,
                                             WebServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    const WebServerOptions& Options() const;

    // Listens on every address (an address that cannot be bound ends the run
    // with an error), prints "[WebUX] Listening on <url>" for each, serves
    // until `shutdown`, then stops accepting, lets requests in progress finish
    // within DrainLimit and returns.
    boost::asio::awaitable<void> RunAsync(const Shutdown& shutdown);

    // Bound endpoints once listening (for tests using port 0).
    std::vector<boost::asio::ip::tcp::endpoint> BoundEndpoints() const;
    // Web connections open now.
    std::size_t ConnectionCount() const;

    struct Host;

private:
    struct Listener {
        boost::asio::ip::tcp::acceptor Acceptor;
        bool Https;
    };

    explicit WebServer(std::shared_ptr<Host> host);
    // Binds every address and prints its "[WebUX] Listening on" line.
    std::vector<Listener> ListenAll(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<void> AcceptAsync(Listener& listener, const Shutdown& shutdown);

    std::shared_ptr<Host> host_;
};

}  // namespace quorvel
