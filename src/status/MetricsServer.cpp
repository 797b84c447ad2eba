#include "status/MetricsServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "core/Console.h"
#include "core/PrometheusText.h"
#include "status/HealthPage.h"
#include "status/MetricsPage.h"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An IPv6 address is bracketed so its colons can't be mistaken for the one before the port: ::1
// with port 9100 gives [::1]:9100.
std::string EndpointText(const tcp::endpoint& endpoint) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

// Runs in the constructor's initialiser list, so a bad setting throws before a server object
// exists. A fallback address from the parser counts as an error here.
std::vector<ListenAddress> ParseAddresses(const std::string& urls) {
    bool fellBack = false;
    auto addresses = ListenAddresses::Parse(urls, fellBack);
    if (fellBack) throw std::invalid_argument("QUORVEL_METRICS_URLS holds no address.");
    for (const auto& address : addresses) {
        if (address.Https) {
            throw std::invalid_argument("The metrics address " + address.Url + " must be http.");
        }
    }
    return addresses;
}

}  // namespace

MetricsServer::MetricsServer(const std::string& urls, const std::vector<std::string>& hosts,
                             const ApplianceStatus& status, BlockingPool& pool,
                             TcpListener::ExecutorSource connectionExecutors, TaskGroup& connections)
    : addresses_(ParseAddresses(urls)),
      status_(status),
      pool_(pool),
      connectionExecutors_(std::move(connectionExecutors)),
      connections_(connections),
      hosts_(hosts) {}

std::string MetricsServer::BoundText() const {
    std::lock_guard lock(boundMutex_);
    std::string text;
    for (const auto& endpoint : bound_) {
        if (!text.empty()) text += ", ";
        text += EndpointText(endpoint);
    }
    return text;
}

// The path is checked before the method, so POST /other gets 404 and POST /metrics gets 405. The
// status is read only after both checks pass. HEAD gets the full answer here, and ServeAsync drops
// the body.
MetricsServer::Answer MetricsServer::AnswerFor(std::string_view method, std::string_view target) const {
    if (target != "/metrics" && target != "/healthz") return {404, "text/plain; charset=utf-8", "Not found\n"};
    if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "Only GET\n"};
    const ApplianceStatus::Snapshot status = status_.Read();
    if (target == "/metrics") return {200, std::string(PrometheusText::ContentType), MetricsPage::Render(status)};
    HealthPage::Answer health = HealthPage::Check(status);
    return {health.Healthy ? 200u : 503u, "application/json; charset=utf-8", std::move(health.Json)};
}

asio::awaitable<void> MetricsServer::RunAsync(const Shutdown& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::acceptor> acceptors;
    for (const auto& address : addresses_) {
        std::size_t boundHere = 0;
        std::string firstError;
        for (const auto& endpoint : address.Endpoints) {
            try {
                acceptors.push_back(
                    TcpListener::Listen(executor, endpoint.address(), endpoint.port(), TcpListener::V6Only::Yes));
                ++boundHere;
            } catch (const TcpListener::ListenError& e) {
                if (firstError.empty()) firstError = e.Reason();
                if (!address.AtLeastOne) break;
            }
        }
        if (boundHere == 0 || (!address.AtLeastOne && boundHere < address.Endpoints.size())) {
            throw std::runtime_error("Cannot listen on " + address.Url + ": " + firstError);
        }
    }
    {
        std::lock_guard lock(boundMutex_);
        for (const auto& acceptor : acceptors) bound_.push_back(acceptor.local_endpoint());
    }
    for (const auto& acceptor : acceptors) {
        Console::WriteLine("[Metrics] Listening on http://" + EndpointText(acceptor.local_endpoint()));
    }
    auto serve = [this, &shutdown](tcp::socket socket) { Admit(std::move(socket), shutdown); };
    TaskGroup loops;
    for (auto& acceptor : acceptors) {
        loops.Spawn(executor,
                    TcpListener::AcceptLoopAsync(acceptor, connectionExecutors_, shutdown, "[Metrics] Accept error: ",
                                                 serve, TcpListener::ConnectionStrand::None),
                    "the metrics listener");
    }
    co_await loops.WaitAsync();
    std::lock_guard lock(boundMutex_);
    bound_.clear();
}

void MetricsServer::Admit(tcp::socket socket, const Shutdown& shutdown) {
    boost::system::error_code unknown;
    const auto client = socket.remote_endpoint(unknown).address();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    const auto executor = stream->get_executor();
    // The stream is touched only on its own executor, and not once its connection has ended.
    auto close = [executor, weak = std::weak_ptr(stream)] {
        asio::post(executor, [weak] {
            if (auto evicted = weak.lock()) evicted->close();
        });
    };
    IdleConnectionQueue::Admission admission = places_.Admit(client, std::move(close));
    if (admission.Evicted) admission.Evicted();
    if (!admission.Admitted) {
        stream->close();
        return;
    }
    connections_.Spawn(executor, ServeAsync(std::move(stream), std::move(*admission.Admitted), shutdown),
                       "a metrics connection");
}

asio::awaitable<void> MetricsServer::ServeAsync(std::shared_ptr<beast::tcp_stream> connection,
                                                IdleConnectionQueue::Place place, const Shutdown& shutdown) {
    beast::tcp_stream& stream = *connection;
    ShutdownHook closeOnShutdown(shutdown, stream.get_executor(), [&stream] { stream.close(); });
    stream.expires_after(RequestLimit);
    beast::flat_buffer buffer(8 * 1024);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    auto [readError, ignoredSize] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    place.Busy();
    const auto& request = parser.get();
    boost::system::error_code unknown;
    Answer answer;
    if (!hosts_.Admits(request, stream.socket().local_endpoint(unknown).address())) {
        answer = {421, "text/plain; charset=utf-8", std::string(HostCheck::RefusalText)};
    } else {
        std::string method(request.method_string());
        std::string target(request.target());
        if (const auto query = target.find('?'); query != std::string::npos) target.resize(query);
        auto job = [this, method, target] { return AnswerFor(method, target); };
        answer = co_await pool_.RunAsync(std::move(job));
    }

    http::response<http::string_body> response{static_cast<http::status>(answer.Status), request.version()};
    response.set(http::field::content_type, answer.ContentType);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = request.method() == http::verb::head ? std::string() : std::move(answer.Body);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.content_length(answer.Body.size());
    stream.expires_after(RequestLimit);
    auto [writeError, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    (void)ignoredSize;
    if (!writeError) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

}  // namespace quorvel
