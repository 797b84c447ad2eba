/*
 * Turns parsed listen addresses into running accept loops and hands each accepted socket to
 * HttpConnection as a counted coroutine. Create does the checks and loading that can fail without
 * opening a port, then gathers the results in a shared Host; RunAsync binds, accepts until
 * shutdown and drains. The Host is shared because connection coroutines hold it too, so it lasts
 * as long as the longest of them. Two limits guard admission, one for the whole host and one per
 * client address, and a ConnectionSlot travelling with each connection gives both places back when
 * it ends.
 */
#include "web/WebServer.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <stdexcept>

#include "core/Console.h"
#include "core/TcpListener.h"
#include "web/CachedSessionAccounts.h"
#include "core/ClientAddressCounts.h"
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

// For an any-address, this machine's name: the address itself opens nothing elsewhere.
std::string BrowserUrl(bool https, const tcp::endpoint& endpoint) {
    if (!endpoint.address().is_unspecified()) return EndpointUrl(https, endpoint) + "/";
    const std::string host = asio::ip::host_name();
    return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(endpoint.port()) + "/";
}

// Binds one endpoint, or takes the matching socket out of `sockets`. A failure is rethrown naming
// both the endpoint and the configured URL, because one URL can stand for several endpoints.
tcp::acceptor Listen(asio::any_io_executor executor, const ListenAddress& address, const tcp::endpoint& endpoint,
                     ActivatedSockets* sockets) {
    try {
        // IPv4 and IPv6 any-addresses are bound side by side.
        return TcpListener::Listen(std::move(executor), endpoint.address(), endpoint.port(), TcpListener::V6Only::Yes,
                                   {sockets, ActivatedSockets::WebName});
    } catch (const TcpListener::ListenError& e) {
        throw std::runtime_error("Cannot listen on " + EndpointUrl(address.Https, endpoint) + " (" + address.Url +
                                 "): " + e.Reason());
    }
}

// The server context for the https addresses; none when there are none.
std::unique_ptr<asio::ssl::context> MakeTlsContext(const std::vector<ListenAddress>& addresses,
                                                   const WebServerOptions& options) {
    auto https = std::find_if(addresses.begin(), addresses.end(), [](const ListenAddress& a) { return a.Https; });
    // A null context is enough here: ServeCountedAsync dereferences it for https listeners alone,
    // and those come from the same Https flag that was searched for above.
    if (https == addresses.end()) return nullptr;
    if (!options.CertificateFile || !options.PrivateKeyFile) {
        throw std::runtime_error("The https address " + https->Url +
                                 " needs QUORVEL_WEB_CERTIFICATE and QUORVEL_WEB_CERTIFICATE_KEY (PEM files).");
    }
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // Switching off everything up to TLS 1.1 leaves TLS 1.2 and later for the handshake.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Both files load inside one try, so the error names the pair; a key that does not belong to
    // the certificate is a fault of neither file alone.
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

// What the server object and its connections share. Members are initialized in declaration order,
// and that order matters: the constructor moves the `options` parameter into Options first, and
// Dispatch and PerClient then read the member, not the emptied parameter. SessionAccounts must
// likewise precede Dispatch, which is handed it.
struct WebServer::Host {
    Host(const WebDependencies& dependencies, WebRuntime runtime, WebServerOptions options, RouteTable routes,
         std::string sessionKey, const std::filesystem::path& pagesRoot)
        : Options(std::move(options)), Runtime(std::move(runtime)),
          SessionAccounts(dependencies.Accounts, dependencies.Pool),
          Dispatch(std::move(routes), std::move(sessionKey), SessionAccounts,
                   static_cast<double>(Options.SessionMaxAge.count()), pagesRoot, Options.DebugLog,
                   Options.StrictTransportSecurity, dependencies.EndedSessions,
                   Options.Hosts ? std::optional<HostCheck>(std::in_place, *Options.Hosts) : std::nullopt),
          PerClient(Options.MaxConnectionsPerAddress) {}

    WebServerOptions Options;
    WebRuntime Runtime;
    CachedSessionAccounts SessionAccounts;
    Dispatcher Dispatch;
    // Addresses and Tls are filled in by Create after construction and only read from then on.
    std::vector<ListenAddress> Addresses;
    std::unique_ptr<asio::ssl::context> Tls;

    // Every live connection, for the cap and for the drain at shutdown.
    TaskGroup Connections;
    ClientAddressCounts PerClient;
    // Atomic because connections may begin and end on different I/O threads; it remembers that the
    // host-wide limit has been printed.
    std::atomic<bool> LimitReported{false};
    // Guards Bound, which ListenAll fills while another thread may be asking BoundEndpoints.
    mutable std::mutex BoundMutex;
    std::vector<tcp::endpoint> Bound;
};

namespace {

// A connection's place among the host's live connections and its client's;
// once the count is below the cap again, reaching it is reported anew.
class ConnectionSlot {
public:
    // The client's connection is counted already.
    ConnectionSlot(std::shared_ptr<WebServer::Host> host, asio::ip::address client)
        : member_(std::in_place, host->Connections), host_(std::move(host)), client_(std::move(client)) {}
    // The membership is given up before counting, so this connection is no longer included. With a
    // cap of 1024, the first one to leave a full host sees 1023 and clears the flag; counted the
    // other way round it would see 1024 and leave it set.
    ~ConnectionSlot() {
        if (!host_) return;
        member_.reset();
        host_->PerClient.Remove(client_);
        if (host_->Connections.Count() < host_->Options.MaxConnections) host_->LimitReported = false;
    }
    // Moving empties host_, which is how the destructor of the source knows it has nothing to give
    // back; without that, each move on the way into the coroutine would release the client's place
    // once more.
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;

private:
    // Declared ahead of host_ so that the constructor can reach host->Connections before `host` is
    // moved. Members are destroyed in reverse, host_ first, hence the explicit reset in the
    // destructor while the host still exists.
    std::optional<TaskGroup::Membership> member_;
    std::shared_ptr<WebServer::Host> host_;  // none once moved from
    asio::ip::address client_;
};

// The by-value parameters live in the coroutine frame: `host` keeps the dispatcher, options and
// TLS context alive, and the slot is released when the frame goes, whether serving returned or
// threw. `shutdown` is a reference and must outlive the connection.
asio::awaitable<void> ServeCountedAsync(std::shared_ptr<WebServer::Host> host, tcp::socket socket, bool https,
                                        const Shutdown& shutdown, ConnectionSlot /*held while the connection lives*/) {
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

// Returns a copy taken under the lock; it is empty until ListenAll has bound every address.
std::vector<tcp::endpoint> WebServer::BoundEndpoints() const {
    std::lock_guard lock(host_->BoundMutex);
    return host_->Bound;
}

std::size_t WebServer::ConnectionCount() const { return host_->Connections.Count(); }

// Checks run before anything is kept: addresses, pages directory, certificate, then session key. A
// throw at any of them leaves no host behind. `options` is read throughout and moved only into the
// Host, so new uses of it belong above that point.
std::unique_ptr<WebServer> WebServer::Create(const WebDependencies& dependencies, WebRuntime runtime,
                                             WebServerOptions options) {
    bool fellBack = false;
    auto addresses = ListenAddresses::Parse(options.Urls, fellBack);

    const auto pagesRoot = (std::filesystem::absolute(options.WorkingDirectory) / "Web" / "Pages").lexically_normal();
    if (!std::filesystem::is_directory(pagesRoot)) {
        throw std::runtime_error("Could not find a part of the path '" + pagesRoot.string() + "'.");
    }
    auto tls = MakeTlsContext(addresses, options);

    const std::string keyFile = (options.DataDirectory / options.SessionKeyFile).string();
    // A slot in the dependencies takes precedence, and the key file is then not touched.
    std::string key = dependencies.SessionKey ? SessionProtector::LoadOrCreateKey(*dependencies.SessionKey)
                                               : SessionProtector::LoadOrCreateKey(keyFile);
    if (fellBack) {
        Console::WriteLine("No listening endpoints were configured. Binding to " +
                           std::string(ListenAddresses::EmptyFallback) + " by default.");
    }
    const auto protectedRoot = (options.WorkingDirectory / "Web" / "Protected").lexically_normal();
    RouteTable routes = WebEndpoints::MapAllEndpoints(dependencies, protectedRoot, options.Accounts);
    auto host = std::make_shared<Host>(dependencies, std::move(runtime), std::move(options), std::move(routes),
                                       std::move(key), pagesRoot);
    host->Addresses = std::move(addresses);
    host->Tls = std::move(tls);
    std::unique_ptr<WebServer> server(new WebServer(host));
    return server;
}

// Binds everything before announcing anything, so a failure prints no "Listening on" line.
// Acceptors opened before a throw are closed as the vector is destroyed.
std::vector<WebServer::Listener> WebServer::ListenAll(const asio::any_io_executor& executor) {
    std::vector<Listener> listeners;
    for (const auto& address : host_->Addresses) {
        std::exception_ptr firstError;
        size_t bound = 0;
        for (const auto& endpoint : address.Endpoints) {
            try {
                listeners.push_back(Listener{Listen(executor, address, endpoint, host_->Options.Sockets), address.Https});
                ++bound;
            } catch (const std::exception&) {
                if (!firstError) firstError = std::current_exception();
                // An address marked AtLeastOne tolerates single failures. If its first endpoint
                // fails and its second binds, `bound` is 1 and the kept error is dropped; if both
                // fail, the first error is thrown after the loop. Without the mark the first
                // failure ends the call.
                if (!address.AtLeastOne) throw;
            }
        }
        if (bound == 0 && firstError) std::rethrow_exception(firstError);
    }
    {
        std::lock_guard lock(host_->BoundMutex);
        // Asks the acceptor, not the configuration, because a configured port 0 becomes a real
        // port only on binding.
        for (const auto& listener : listeners) host_->Bound.push_back(listener.Acceptor.local_endpoint());
    }
    for (const auto& listener : listeners) {
        Console::WriteLine("[WebUX] Listening on " + EndpointUrl(listener.Https, listener.Acceptor.local_endpoint()));
    }
    if (host_->Options.Listening && !listeners.empty()) {
        const bool plainHttpOnly =
            std::none_of(listeners.begin(), listeners.end(), [](const Listener& listener) { return listener.Https; });
        host_->Options.Listening(BrowserUrl(listeners.front().Https, listeners.front().Acceptor.local_endpoint()),
                                 plainHttpOnly);
    }
    return listeners;
}

// Not a coroutine itself: it builds the per-socket callback and returns the loop's awaitable. The
// loop refers to `listener`, which RunAsync keeps in place until all loops have ended.
asio::awaitable<void> WebServer::AcceptAsync(Listener& listener, const Shutdown& shutdown) {
    auto serve = [host = host_, &shutdown, https = listener.Https](tcp::socket socket) {
        if (host->Connections.Count() >= host->Options.MaxConnections) {
            // exchange returns the previous value, so one line is printed per spell at the limit,
            // however many sockets are turned away, until a ConnectionSlot clears the flag.
            if (!host->LimitReported.exchange(true)) {
                Console::WriteLine("[WebUX] Connection limit of " + std::to_string(host->Options.MaxConnections) +
                                   " reached; new connections are closed until others end.");
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        boost::system::error_code unknown;
        const auto client = socket.remote_endpoint(unknown).address();
        const auto counted = host->PerClient.TryAdd(client);
        // A refused socket returns before a slot exists, so no Remove is made for it; only the
        // first refusal is printed.
        if (counted != ClientAddressCounts::Outcome::Added) {
            if (counted == ClientAddressCounts::Outcome::FirstRefused) {
                Console::WriteLine("[WebUX] Connection limit of " + std::to_string(host->PerClient.Limit()) +
                                   " per client address reached by " +
                                   ClientAddressCounts::ClientOf(client).to_string() +
                                   "; its new connections are closed until others end.");
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        // Built only after TryAdd succeeded and with the same address, since its destructor makes
        // the matching Remove.
        ConnectionSlot slot(host, client);
        // Taken beforehand because the evaluation order of Spawn's arguments is unspecified and
        // one of them moves the socket.
        auto connectionExecutor = socket.get_executor();
        host->Runtime.Tasks.Spawn(connectionExecutor,
                                  ServeCountedAsync(host, std::move(socket), https, shutdown, std::move(slot)),
                                  "a web connection");
    };
    return TcpListener::AcceptLoopAsync(listener.Acceptor, host_->Runtime.NextIo, shutdown, "[WebUX] Accept error: ",
                                        std::move(serve), host_->Options.ConnectionStrand);
}

asio::awaitable<void> WebServer::RunAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto host = host_;
    std::vector<Listener> listeners = ListenAll(executor);
    TaskGroup acceptLoops;
    for (auto& listener : listeners) acceptLoops.Spawn(executor, AcceptAsync(listener, shutdown), "the web host");
    // The accept loops must finish first: after that no new connection can join the group that is
    // drained next. Connections still open when DrainLimit runs out are not waited for, and their
    // slots keep the Host alive.
    co_await acceptLoops.WaitAsync();
    co_await host->Connections.WaitAsync(host->Options.DrainLimit);
}

}  // namespace quorvel
