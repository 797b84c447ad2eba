#include "web/WebServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <stdexcept>

#include "accounts/AuthStore.h"
#include "core/AtomicFile.h"
#include "core/Console.h"
#include "core/TcpListener.h"
#include "core/Text.h"
#include "web/AuthEndpoints.h"
#include "web/RequestBinder.h"
#include "web/StaticFiles.h"
#include "web/UserEndpoints.h"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Status = WebResponse::Status;

namespace {

constexpr std::string_view LoginPath = "/login.html";
constexpr std::string_view SetupPath = "/setup.html";
constexpr std::string_view AccessDeniedPath = "/Account/AccessDenied";
constexpr std::string_view ReturnUrlParameter = "ReturnUrl";
constexpr std::string_view ContentSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";

// Uri.EscapeDataString: everything but unreserved characters as %XX.
std::string EscapeDataString(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string PercentDecodeQuery(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether the query has `name` (letter case ignored) with exactly `value`.
bool QueryHas(std::string_view target, std::string_view name, std::string_view value) {
    auto question = target.find('?');
    if (question == std::string_view::npos) return false;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto equals = pair.find('=');
        if (equals != std::string_view::npos && Text::EqualsIgnoreCase(PercentDecodeQuery(pair.substr(0, equals)), name) &&
            PercentDecodeQuery(pair.substr(equals + 1)) == value) {
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::optional<std::string_view> FindCookie(const HttpContext::Request& request, std::string_view name) {
    for (auto it = request.find(http::field::cookie); it != request.end() && it->name() == http::field::cookie; ++it) {
        std::string_view cookies = it->value();
        while (!cookies.empty()) {
            auto semicolon = cookies.find(';');
            std::string_view pair = Text::Trim(cookies.substr(0, semicolon));
            auto equals = pair.find('=');
            if (equals != std::string_view::npos && Text::Trim(pair.substr(0, equals)) == name) {
                return Text::Trim(pair.substr(equals + 1));
            }
            if (semicolon == std::string_view::npos) break;
            cookies.remove_prefix(semicolon + 1);
        }
    }
    return std::nullopt;
}

std::string HttpDate() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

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

bool IsHttpError(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

struct WebServer::Host {
    Host(const ProxyConfig& config, ShardRegistry& registry, AuthStore& accounts, WebRuntime runtime,
         WebServerOptions options, std::string sessionKey)
        : Options(std::move(options)), Runtime(std::move(runtime)), Binder(Options.DebugLog),
          Services{config, registry, accounts, Runtime.Pool, Runtime.PasswordPool, Binder},
          Sessions(std::move(sessionKey)),
          Pages(Options.WorkingDirectory / "Web" / "Pages"),
          ProtectedRoot((Options.WorkingDirectory / "Web" / "Protected").lexically_normal()) {}

    WebServerOptions Options;
    WebRuntime Runtime;
    RequestBinder Binder;
    WebServices Services;
    SessionProtector Sessions;
    StaticFiles Pages;
    std::filesystem::path ProtectedRoot;
    std::vector<ListenAddress> Addresses;
    std::unique_ptr<asio::ssl::context> Tls;
    RouteTable Routes;

    std::atomic<size_t> LiveConnections{0};
    std::atomic<bool> LimitReported{false};
    mutable std::mutex BoundMutex;
    std::vector<tcp::endpoint> Bound;

    asio::awaitable<WebResponse> DispatchAsync(const HttpContext::Request& request, bool https,
                                               const asio::ip::address& remote);
    WebResponse Refuse(const HttpContext::Request& request, const RouteTable::Route& route, bool https,
                       bool signedIn) const;
    void AddCommonHeaders(WebResponse& response, bool staticFile) const;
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

struct ConnectionState {
    bool WaitingForRequest = false;
};

// Sends a refusal that ends the connection.
template <typename Stream>
asio::awaitable<void> SendFinalAsync(Stream& stream, const WebServer::Host& host, Status status) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::connection, "close");
    response.set(http::field::date, HttpDate());
    response.keep_alive(false);
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(host.Options.WriteTimeout);
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
}

// Closes the sending side, then reads and drops what the client still sends
// for a moment, so that a client still sending its body reads our answer
// instead of a reset.
asio::awaitable<void> LingerAndClose(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink;
    size_t dropped = 0;
    while (dropped < 8 * 1024 * 1024) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        dropped += n;
    }
    stream.socket().close(ignored);
}

asio::awaitable<void> LingerAndClose(beast::ssl_stream<beast::tcp_stream>& stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

template <typename Stream>
asio::awaitable<void> ServeRequestsAsync(std::shared_ptr<WebServer::Host> host, Stream& stream, bool https,
                                         asio::ip::address remote, const Shutdown& shutdown, ConnectionState& state) {
    const auto& options = host->Options;
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    bool first = true;
    while (!shutdown.IsRequested()) {
        if (buffer.size() == 0) {
            // Between requests the client may think; a new connection must start at once.
            lowest.expires_after(first ? options.HeadTimeout : options.IdleTimeout);
            state.WaitingForRequest = true;
            auto [error, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            state.WaitingForRequest = false;
            if (error) co_return;
            buffer.commit(n);
        }
        first = false;

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.HeaderLimit));
        parser.body_limit(options.BodyLimit);
        lowest.expires_after(options.HeadTimeout);
        auto [headError, headBytes] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (headError == http::error::header_limit) {
            co_await SendFinalAsync(stream, *host, Status::request_header_fields_too_large);
            co_return co_await LingerAndClose(stream);
        }
        auto length = parser.content_length();
        if (headError == http::error::body_limit || (!headError && length && *length > options.BodyLimit)) {
            co_await SendFinalAsync(stream, *host, Status::payload_too_large);
            co_return co_await LingerAndClose(stream);
        }
        if (headError && IsHttpError(headError) && headError != http::error::end_of_stream) {
            co_await SendFinalAsync(stream, *host, Status::bad_request);
            co_return co_await LingerAndClose(stream);
        }
        if (headError) co_return;

        auto expect = parser.get().find(http::field::expect);
        if (expect != parser.get().end() && Text::EqualsIgnoreCase(expect->value(), "100-continue")) {
            http::response<http::empty_body> proceed(Status::continue_, 11);
            lowest.expires_after(options.WriteTimeout);
            co_await http::async_write(stream, proceed, asio::use_awaitable);
        }
        lowest.expires_after(options.BodyTimeout);
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (bodyError == http::error::body_limit) {
            co_await SendFinalAsync(stream, *host, Status::payload_too_large);
            co_return co_await LingerAndClose(stream);
        }
        if (bodyError && IsHttpError(bodyError) && bodyError != http::error::end_of_stream) {
            if (options.DebugLog) Console::WriteLine("[WebUX] Reading the request body failed with an IOException.");
            co_await SendFinalAsync(stream, *host, Status::bad_request);
            co_return co_await LingerAndClose(stream);
        }
        if (bodyError) co_return;

        lowest.expires_never();
        HttpContext::Request request = parser.release();
        WebResponse response = co_await host->DispatchAsync(request, https, remote);
        const bool keepAlive = request.keep_alive() && !shutdown.IsRequested();
        auto& message = response.Raw();
        message.version(request.version());
        message.keep_alive(keepAlive);
        if (request.method() == http::verb::head) {
            // The length of what GET would send, without the body.
            if (!message.has_content_length()) message.content_length(message.body().size());
            message.body().clear();
        } else {
            message.prepare_payload();
        }
        lowest.expires_after(options.WriteTimeout);
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> serializer(message);
            serializer.split(true);
            co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        } else {
            co_await http::async_write(stream, message, asio::use_awaitable);
        }
        if (!keepAlive) co_return co_await LingerAndClose(stream);
    }
}

template <typename Stream>
asio::awaitable<void> ServeConnectionAsync(std::shared_ptr<WebServer::Host> host, Stream stream, bool https,
                                           const Shutdown& shutdown, ConnectionCount /*held while the connection lives*/) {
    {
        ConnectionState state;
        auto& lowest = beast::get_lowest_layer(stream);
        // A connection waiting for its next request ends at shutdown; one in
        // the middle of a request finishes it first.
        ShutdownHook stopIdle(shutdown, lowest.get_executor(), [&lowest, &state] {
            if (state.WaitingForRequest) lowest.cancel();
        });
        boost::system::error_code ignored;
        lowest.socket().set_option(tcp::no_delay(true), ignored);
        auto remote = lowest.socket().remote_endpoint(ignored).address();
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            lowest.expires_after(host->Options.HeadTimeout);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
        co_await ServeRequestsAsync(host, stream, https, remote, shutdown, state);
    }
}

}  // namespace

void WebServer::Host::AddCommonHeaders(WebResponse& response, bool staticFile) const {
    auto& message = response.Raw();
    message.set(http::field::date, HttpDate());
    message.set("X-Content-Type-Options", "nosniff");
    message.set("X-Frame-Options", "DENY");
    message.set("Referrer-Policy", "same-origin");
    message.set("Content-Security-Policy", ContentSecurityPolicy);
    // Everything but a public page depends on the session or the stores.
    if (!staticFile && message.find(http::field::cache_control) == message.end()) {
        message.set(http::field::cache_control, "no-store");
    }
}

WebResponse WebServer::Host::Refuse(const HttpContext::Request& request, const RouteTable::Route& route, bool https,
                                    bool signedIn) const {
    const bool scripted =
        (route.Method == http::verb::get &&
         (Text::EqualsIgnoreCase(route.Pattern, "/api/shards") || Text::EqualsIgnoreCase(route.Pattern, "/api/users"))) ||
        [&] {
            auto header = request.find("X-Requested-With");
            return header != request.end() && header->value() == "XMLHttpRequest";
        }() ||
        QueryHas(request.target(), "X-Requested-With", "XMLHttpRequest");
    auto host = request.find(http::field::host);
    std::string location = std::string(https ? "https://" : "http://") +
                           (host != request.end() ? std::string(host->value()) : std::string()) +
                           std::string(signedIn ? AccessDeniedPath : LoginPath) + "?" + std::string(ReturnUrlParameter) +
                           "=" + EscapeDataString(request.target());
    if (!scripted) return WebResponse::Redirect(location);
    WebResponse response = WebResponse::Empty(signedIn ? Status::forbidden : Status::unauthorized);
    response.SetHeader("Location", location);
    return response;
}

asio::awaitable<WebResponse> WebServer::Host::DispatchAsync(const HttpContext::Request& request, bool https,
                                                            const asio::ip::address& remote) {
    std::string_view target = request.target();
    if (!target.starts_with('/')) {
        WebResponse response = WebResponse::Empty(Status::bad_request);
        AddCommonHeaders(response, false);
        co_return response;
    }
    const std::string_view path = target.substr(0, target.find('?'));

    RouteTable::Match match = Routes.Find(request.method(), path);

    std::optional<SessionTicket> session;
    const UtcTime now = UtcClock::Now();
    if (auto cookie = FindCookie(request, HttpContext::CookieName)) session = Sessions.Open(*cookie, now);

    std::optional<WebResponse> answer;
    std::optional<std::string> sessionCookie;
    bool staticFile = false;
    if (match.Found) {
        const auto& route = *match.Found;
        const bool signedIn = session.has_value();
        const bool allowed = route.Access == AccessRule::Public || (route.Access == AccessRule::SignedIn && signedIn) ||
                             (route.Access == AccessRule::SuperAdmin && signedIn && session->Identity.Role &&
                              *session->Identity.Role == Roles::SuperAdmin);
        if (!allowed) {
            answer = Refuse(request, route, https, signedIn);
        } else {
            HttpContext context(request, Services, Sessions, https, remote, std::move(match.Values), session);
            try {
                answer = co_await route.Handler(context);
            } catch (const std::exception& e) {
                Console::WriteLine("[WebUX] Request failed: " + std::string(request.method_string()) + " " +
                                   std::string(path) + ": " + e.what());
                answer = WebResponse::Empty(Status::internal_server_error);
            }
            sessionCookie = context.SessionCookie();
        }
    } else if (match.MethodNotAllowed) {
        answer = WebResponse::Empty(Status::method_not_allowed);
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
        if (auto file = Pages.Find(path)) {
            answer = WebResponse::Content(Status::ok, file->ContentType, std::move(file->Content));
            staticFile = true;
        }
    }
    if (!answer) answer = WebResponse::Empty(Status::not_found);

    if (!sessionCookie && session && SessionProtector::NeedsRenewal(*session, now)) {
        sessionCookie = HttpContext::CookieHeader(Sessions.Seal(Sessions.Issue(session->Identity)), https);
    }
    if (sessionCookie) {
        answer->AddHeader("Set-Cookie", *sessionCookie);
        // A session cookie must never be cached with a page.
        staticFile = false;
    }
    AddCommonHeaders(*answer, staticFile);
    co_return std::move(*answer);
}

WebServer::WebServer(std::shared_ptr<Host> host) : host_(std::move(host)) {}
WebServer::~WebServer() = default;

void WebServer::Map(http::verb method, std::string_view pattern, AccessRule access, RouteHandler handler) {
    host_->Routes.Add(method, pattern, access, std::move(handler));
}
void WebServer::MapGet(std::string_view pattern, AccessRule access, RouteHandler handler) {
    Map(http::verb::get, pattern, access, std::move(handler));
}
void WebServer::MapPost(std::string_view pattern, AccessRule access, RouteHandler handler) {
    Map(http::verb::post, pattern, access, std::move(handler));
}
void WebServer::MapDelete(std::string_view pattern, AccessRule access, RouteHandler handler) {
    Map(http::verb::delete_, pattern, access, std::move(handler));
}

const WebServices& WebServer::Services() const { return host_->Services; }
const WebServerOptions& WebServer::Options() const { return host_->Options; }

std::vector<tcp::endpoint> WebServer::BoundEndpoints() const {
    std::lock_guard lock(host_->BoundMutex);
    return host_->Bound;
}

namespace {

void MapPageRoutes(WebServer& server, std::shared_ptr<const std::filesystem::path> protectedRoot) {
    server.MapGet("/", AccessRule::Public, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto hasUsers = [&accounts = context.Services().Accounts] { return accounts.HasUsers(); };
        if (!co_await context.Pool().RunAsync(hasUsers)) co_return WebResponse::Redirect(SetupPath);
        co_return WebResponse::Redirect(context.User() ? "/dashboard" : LoginPath);
    });
    server.MapGet("/dashboard", AccessRule::Public, [protectedRoot](HttpContext& context) -> asio::awaitable<WebResponse> {
        if (!context.User()) co_return WebResponse::Redirect(LoginPath);
        const std::string file = (*protectedRoot / "dashboard.html").string();
        auto read = [&file] { return AtomicFile::Read(file); };
        auto page = co_await context.Pool().RunAsync(read);
        if (!page) throw std::runtime_error("Could not find file '" + file + "'.");
        co_return WebResponse::Content(Status::ok, "text/html", std::move(*page));
    });
}

}  // namespace

std::unique_ptr<WebServer> WebServer::Create(const std::vector<std::string>& /*arguments: settings only*/,
                                             const ProxyConfig& config, ShardRegistry& registry, AuthStore& accounts,
                                             WebRuntime runtime, WebServerOptions options) {
    bool fellBack = false;
    auto addresses = ListenAddresses::Parse(options.Urls, fellBack);

    const auto pagesRoot = (std::filesystem::absolute(options.WorkingDirectory) / "Web" / "Pages").lexically_normal();
    if (!std::filesystem::is_directory(pagesRoot)) {
        throw std::runtime_error("Could not find a part of the path '" + pagesRoot.string() + "'.");
    }

    std::unique_ptr<asio::ssl::context> tls;
    for (const auto& address : addresses) {
        if (!address.Https || tls) continue;
        if (!options.CertificateFile || !options.PrivateKeyFile) {
            throw std::runtime_error("The https address " + address.Url +
                                     " needs QUORVEL_WEB_CERTIFICATE and QUORVEL_WEB_CERTIFICATE_KEY (PEM files).");
        }
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        try {
            tls->use_certificate_chain_file(*options.CertificateFile);
            tls->use_private_key_file(*options.PrivateKeyFile, asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error("The web host's certificate or key cannot be used (" + *options.CertificateFile +
                                     ", " + *options.PrivateKeyFile + "): " + e.code().message());
        }
    }

    const std::string keyFile = (options.WorkingDirectory / options.SessionKeyFile).string();
    std::string key = SessionProtector::LoadOrCreateKey(keyFile);
    auto host = std::make_shared<Host>(config, registry, accounts, std::move(runtime), std::move(options), std::move(key));
    host->Addresses = std::move(addresses);
    host->Tls = std::move(tls);
    std::unique_ptr<WebServer> server(new WebServer(host));

    if (fellBack) {
        Console::WriteLine("No listening endpoints were configured. Binding to " +
                           std::string(ListenAddresses::EmptyFallback) + " by default.");
    }
    auto protectedRoot = std::make_shared<const std::filesystem::path>(
        std::filesystem::absolute(host->ProtectedRoot).lexically_normal());
    Console::WriteLine("Protected Root: " + protectedRoot->string());
    Console::WriteLine(std::string("Dashboard Exists: ") +
                       (std::filesystem::is_regular_file(*protectedRoot / "dashboard.html") ? "True" : "False"));

    MapPageRoutes(*server, protectedRoot);
    // Route groups, in this order:
    AuthEndpoints::MapAuthEndpoints(*server, host->Options.LoginBudget);
    UserEndpoints::MapUserEndpoints(*server);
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
            // A peer gone, a timeout or a broken request ends its connection
            // silently; anything else is reported by the task group.
            if (https) {
                beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *host->Tls);
                host->Runtime.Tasks.Spawn(connectionExecutor,
                                          ServeConnectionAsync(host, std::move(stream), true, shutdown, std::move(count)),
                                          "a web connection");
            } else {
                host->Runtime.Tasks.Spawn(connectionExecutor,
                                          ServeConnectionAsync(host, beast::tcp_stream(std::move(socket)), false,
                                                               shutdown, std::move(count)),
                                          "a web connection");
            }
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
