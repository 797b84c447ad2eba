#include "web/WebServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/Console.h"
#include "core/TcpListener.h"
#include "web/Dispatcher.h"
#include "web/HttpConnection.h"
#include "web/ListenAddresses.h"
#include "web/WebEndpoints.h"

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

std::string EndpointUrl(bool https, const tcp::endpoint& endpoint) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) host = "[" + host + "]";
    return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(endpoint.port());
}

tcp::acceptor Listen(asio::any_io_executor executor, const ListenAddress& address, const tcp::endpoint& endpoint) {
    auto fail = [&](const boost::system::error_code& error) {
        return std::runtime_error("Cannot listen on " + EndpointUrl(address.Https, endpoint) + " (" + address.Url +
                                  "): " + error.message());
    };
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    // IPv4 and IPv6 any-addresses are bound side by side.
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw fail(error);
    return acceptor;
}

// The server context for the https addresses; none when there are none.
std::unique_ptr<asio::ssl::context> MakeTlsContext(const std::vector<ListenAddress>& addresses,
                                                   const WebServerOptions& options) {
    auto https = std::find_if(addresses.begin(), addresses.end(), [](const ListenAddress& a) { return a.Https; });
    if (https == addresses.end()) return nullptr;
    if (!options.CertificateFile || !options.PrivateKeyFile) {
        throw std::runtime_error("The https address " + https->Url +
                                 " needs QUORVEL_WEB_CERTIFICATE and QUORVEL_WEB_CERTIFICATE_KEY (PEM files).");
    }
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    try {
        tls->use_certificate_chain_file(*options.CertificateFile);
        tls->use_private_key_file(*options.PrivateKeyFile, asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("The web host's certificate or key cannot be used (" + *options.CertificateFile +
                                 ", " + *options.PrivateKeyFile + "): " + e.code().message());
    }
    return tls;
}

}  // namespace

struct WebServer::Host {
    Host(WebRuntime runtime, WebServerOptions options, RouteTable routes, std::string sessionKey,
         const std::filesystem::path& pagesRoot)
        : Options(std::move(options)), Runtime(std::move(runtime)),
          Dispatch(std::move(routes), std::move(sessionKey), pagesRoot, Options.DebugLog) {}

    WebServerOptions Options;
    WebRuntime Runtime;
    Dispatcher Dispatch;
    std::vector<ListenAddress> Addresses;
    std::unique_ptr<asio::ssl::context> Tls;

    std::atomic<size_t> LiveConnections{0};
    std::atomic<bool> LimitReported{false};
    mutable std::mutex BoundMutex;
    std::vector<tcp::endpoint> Bound;
};

namespace {

// Counts a connection for the cap and for the drain at shutdown.
class ConnectionCount {
public:
    explicit ConnectionCount(std::shared_ptr<WebServer::Host> host) : host_(std::move(host)) { ++host_->LiveConnections; }
    ~ConnectionCount() {
        if (host_ && --host_->LiveConnections < host_->Options.MaxConnections) host_->LimitReported = false;
    }
    ConnectionCount(ConnectionCount&& other) noexcept : host_(std::move(other.host_)) {}
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;
    ConnectionCount& operator=(ConnectionCount&&) = delete;

private:
    std::shared_ptr<WebServer::Host> host_;
};

asio::awaitable<void> ServeCountedAsync(std::shared_ptr<WebServer::Host> host, tcp::socket socket, bool https,
                                        const Shutdown& shutdown, ConnectionCount /*held while the connection lives*/) {
    if (https) {
        co_await HttpConnection::ServeTlsAsync(std::move(socket), *host->Tls, host->Dispatch, host->Options, shutdown);
    } else {
        co_await HttpConnection::ServeAsync(std::move(socket), host->Dispatch, host->Options, shutdown);
    }
}

}  // namespace

WebServer::WebServer(std::shared_ptr<Host> host) : host_(std::move(host)) {}
WebServer::~WebServer() = default;

const WebServerOptions& WebServer::Options() const { return host_->Options; }

std::vector<tcp::endpoint> WebServer::BoundEndpoints() const {
    std::lock_guard lock(host_->BoundMutex);
    return host_->Bound;
}

std::unique_ptr<WebServer> WebServer::Create(const WebDependencies& dependencies, WebRuntime runtime,
                                             WebServerOptions options) {
    bool fellBack = false;
    auto addresses = ListenAddresses::Parse(options.Urls, fellBack);

    const auto pagesRoot = (std::filesystem::absolute(options.WorkingDirectory) / "Web" / "Pages").lexically_normal();
    if (!std::filesystem::is_directory(pagesRoot)) {
        throw std::runtime_error("Could not find a part of the path '" + pagesRoot.string() + "'.");
    }
    auto tls = MakeTlsContext(addresses, options);

    const std::string keyFile = (options.WorkingDirectory / options.SessionKeyFile).string();
    std::string key = SessionProtector::LoadOrCreateKey(keyFile);
    if (fellBack) {
        Console::WriteLine("No listening endpoints were configured. Binding to " +
                           std::string(ListenAddresses::EmptyFallback) + " by default.");
    }
    const auto protectedRoot = (options.WorkingDirectory / "Web" / "Protected").lexically_normal();
    RouteTable routes = WebEndpoints::MapAllEndpoints(dependencies, protectedRoot);
    auto host = std::make_shared<Host>(std::move(runtime), std::move(options), std::move(routes), std::move(key),
                                       pagesRoot);
    host->Addresses = std::move(addresses);
    host->Tls = std::move(tls);
    std::unique_ptr<WebServer> server(new WebServer(host));
    return server;
}

asio::awaitable<void> WebServer::RunAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto host = host_;
    struct Listener {
        tcp::acceptor Acceptor;
        bool Https;
    };
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const auto& address : host->Addresses) {
        std::exception_ptr firstError;
        size_t bound = 0;
        for (const auto& endpoint : address.Endpoints) {
            try {
                listeners.push_back(std::make_unique<Listener>(Listener{Listen(executor, address, endpoint), address.Https}));
                ++bound;
            } catch (const std::exception&) {
                if (!firstError) firstError = std::current_exception();
                if (!address.AtLeastOne) throw;
            }
        }
        if (bound == 0 && firstError) std::rethrow_exception(firstError);
    }
    {
        std::lock_guard lock(host->BoundMutex);
        for (const auto& listener : listeners) host->Bound.push_back(listener->Acceptor.local_endpoint());
    }
    for (const auto& listener : listeners) {
        Console::WriteLine("[WebUX] Listening on " + EndpointUrl(listener->Https, listener->Acceptor.local_endpoint()));
    }

    auto loopsRunning = std::make_shared<std::atomic<size_t>>(listeners.size());
    for (auto& listener : listeners) {
        const bool https = listener->Https;
        auto serve = [host, &shutdown, https](tcp::socket socket) {
            if (host->LiveConnections.load() >= host->Options.MaxConnections) {
                if (!host->LimitReported.exchange(true)) {
                    Console::WriteLine("[WebUX] Connection limit of " + std::to_string(host->Options.MaxConnections) +
                                       " reached; new connections are closed until others end.");
                }
                boost::system::error_code ignored;
                socket.close(ignored);
                return;
            }
            ConnectionCount count(host);
            auto connectionExecutor = socket.get_executor();
            host->Runtime.Tasks.Spawn(connectionExecutor,
                                      ServeCountedAsync(host, std::move(socket), https, shutdown, std::move(count)),
                                      "a web connection");
        };
        asio::co_spawn(executor,
                       TcpListener::AcceptLoopAsync(listener->Acceptor, host->Runtime.NextIo, shutdown,
                                                    "[WebUX] Accept error: ", serve, host->Options.ConnectionStrand),
                       [loopsRunning](std::exception_ptr) { --*loopsRunning; });
    }

    asio::steady_timer poll(executor);
    while (loopsRunning->load() > 0) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const auto drainEnd = std::chrono::steady_clock::now() + host->Options.DrainLimit;
    while (host->LiveConnections.load() > 0 && std::chrono::steady_clock::now() < drainEnd) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace quorvel
