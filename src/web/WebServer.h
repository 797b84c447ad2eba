#pragma once

// The web host: HTTP (and HTTPS) on Boost.Beast over the appliance's I/O
// threads, cookie sessions, access rules, the public pages and the routes.
//
// Adding a route group: write `XEndpoints::MapXEndpoints(WebServer& host, ...)`
// in its own file and call it from WebServer::Create in the place marked
// there. Inside, map each route with its access rule:
//
//   host.MapGet("/api/things/{thingId}", AccessRule::SignedIn,
//               [](HttpContext& context) -> boost::asio::awaitable<WebResponse> {
//                   std::string id(context.RouteValue("thingId"));
//                   auto body = context.Binder().Body<SomeRequest>(context.Message(), "request");
//                   if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
//                   auto job = [id, &services = context.Services()] { return LoadThing(id); };
//                   auto thing = co_await context.Pool().RunAsync(std::move(job));  // blocking work
//                   co_return WebResponse::Json(WebResponse::Status::ok, thing.ToJson())
//                       .SetHeader("X-Thing", "yes");
//               });
//
// The handler runs on the connection's I/O thread and must not block there;
// route values are percent-decoded; the access rule has been checked before
// the handler runs; an exception becomes 500, empty, with a console line.
// Answers: WebResponse::Empty, Json, JsonText, Content (any content type and
// bytes, e.g. a ZIP), Redirect; add headers with SetHeader/AddHeader.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/BlockingPool.h"
#include "core/Shutdown.h"
#include "core/TaskGroup.h"
#include "core/TcpListener.h"
#include "web/HttpContext.h"
#include "web/ListenAddresses.h"
#include "web/RouteTable.h"
#include "web/WebServerOptions.h"

namespace quorvel {

class AuthStore;
class ShardRegistry;
struct ProxyConfig;

// Where the host's work runs: an executor for each new connection, the pools
// for blocking work, and the group that tracks live connections.
struct WebRuntime {
    std::function<boost::asio::any_io_executor()> NextIo;
    BlockingPool& Pool;
    BlockingPool& PasswordPool;
    TaskGroup& Tasks;
};

class WebServer {
public:
    // Builds the host with every route, prints the "Protected Root: " and
    // "Dashboard Exists: " lines; listens only in RunAsync. Throws when
    // Web/Pages does not exist, an address cannot be used, an https address
    // has no certificate, or the session key file is unusable.
    static std::unique_ptr<WebServer> Create(const std::vector<std::string>& arguments, const ProxyConfig& config,
                                             ShardRegistry& registry, AuthStore& accounts, WebRuntime runtime,
                                             WebServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Route registration; before RunAsync only.
    void Map(boost::beast::http::verb method, std::string_view pattern, AccessRule access, RouteHandler handler);
    void MapGet(std::string_view pattern, AccessRule access, RouteHandler handler);
    void MapPost(std::string_view pattern, AccessRule access, RouteHandler handler);
    void MapDelete(std::string_view pattern, AccessRule access, RouteHandler handler);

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
