/*
 * Sends one POST per call over a fresh TLS connection and returns the status and body of the
 * answer. The URL is first broken into the separate forms that name lookup, certificate check,
 * Host header and request line need. Lookup, connect, handshake, write and read then follow in
 * that order under a single deadline, with a shutdown hook able to abort them. Each step yields an
 * error code, which one helper turns into an exception with a readable message. The TLS context is
 * set up once in the constructor and shared by the calls.
 */
#include "directory/HttpsClient.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <string_view>

#include "core/Text.h"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes each asynchronous step return its error code as a value, so the failure can name the step
// it happened in.
constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
    std::string Host;  // decoded, without brackets: what the certificate must name
    bool HostIsAddress = false;
    std::string Port;
    std::string HostHeader;
    std::string Path;
};

// Tab passes because header values may contain it; ParseTarget rejects it separately for hosts.
// The cast to unsigned keeps bytes from 0x80 up from comparing as negative and being taken for
// control characters.
bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

Target ParseTarget(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) throw HttpsRequestError("The endpoint is not a valid absolute URL.");
    const boost::urls::url_view& view = *parsed;
    // The API key travels in a header; plain HTTP would hand it to anyone on the path.
    if (view.scheme_id() != boost::urls::scheme::https) throw HttpsRequestError("The endpoint must be an https URL.");

    Target target;
    switch (view.host_type()) {
        case boost::urls::host_type::name:
            break;
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            target.HostIsAddress = true;
            break;
        default:
            throw HttpsRequestError("The endpoint URL has no usable host.");
    }
    target.Host = view.host_address();
    // The host is percent-decoded at this point, so control characters written as escapes show up
    // here. An embedded NUL would also cut the name short in the c_str() calls made later.
    if (target.Host.empty() || HasControlCharacter(target.Host) || target.Host.find('\t') != std::string::npos) {
        throw HttpsRequestError("The endpoint URL has no usable host.");
    }
    // The encoded form keeps the brackets of an IPv6 address, which the Host header needs and the
    // certificate check must not see.
    target.HostHeader = view.encoded_host();
    if (view.has_port() && !view.port().empty()) {
        // port_number() wraps numbers beyond 65535 instead of refusing them.
        auto port = Text::TryParseInteger(view.port(), 1, 65535);
        if (!port) throw HttpsRequestError("The endpoint URL has an invalid port.");
        target.Port = std::to_string(*port);
        target.HostHeader += ":" + target.Port;
    } else {
        target.Port = "443";
    }
    target.Path = view.encoded_target();
    if (target.Path.empty() || target.Path.front() != '/') target.Path.insert(0, "/");
    return target;
}

std::string DescribeLimit(std::chrono::milliseconds limit) {
    // Whole seconds are shown as such: 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

HttpsClient::HttpsClient(std::chrono::milliseconds requestLimit)
    : tls_(ssl::context::tls_client), requestLimit_(requestLimit) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION) != 1) {
        throw std::runtime_error("Cannot require TLS 1.2 for the HTTPS client.");
    }
}

asio::awaitable<HttpsAnswer> HttpsClient::PostAsync(std::string url, Headers headers, std::string contentType,
                                                    std::string body, const Shutdown& shutdown) {
    // One absolute point in time for the whole request, so slow early steps shorten what later
    // ones may use.
    const auto deadline = std::chrono::steady_clock::now() + requestLimit_;
    const Target target = ParseTarget(url);
    for (const auto& [name, value] : headers) {
        // A line break inside a name or value would end the header early and start another one.
        if (HasControlCharacter(name) || HasControlCharacter(value)) {
            throw HttpsRequestError("The header " + name + " holds characters a header cannot carry.");
        }
    }
    auto fail = [&](const std::string& step, const boost::system::error_code& error) {
        // Shutdown is tested first because closing the connection makes the pending step fail with
        // an error of its own, which would hide the real cause.
        if (shutdown.IsRequested()) return HttpsRequestError(step + " was cancelled: the appliance is shutting down.");
        if (error == beast::error::timeout) return HttpsRequestError("No answer within " + DescribeLimit(requestLimit_) + ".");
        return HttpsRequestError(step + " failed: " + error.message());
    };

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls_);
    auto& connection = beast::get_lowest_layer(stream);
    // Declared after what it closes, so it is gone before they are.
    ShutdownHook cancelOnShutdown(shutdown, executor, [&resolver, &connection] {
        resolver.cancel();
        connection.close();
    });
    // Covers a shutdown requested before the hook existed.
    if (shutdown.IsRequested()) throw fail("The request", asio::error::operation_aborted);

    // The system resolver cannot be interrupted; the rest of the request shares what it leaves of the limit.
    auto [resolveError, endpoints] = co_await resolver.async_resolve(target.Host, target.Port, AsTuple);
    if (resolveError) throw fail("Looking up " + target.Host, resolveError);
    if (std::chrono::steady_clock::now() >= deadline) throw fail("Looking up " + target.Host, beast::error::timeout);
    // An absolute expiry on the TCP stream covers the connect, handshake, write and read below
    // without being renewed for each.
    connection.expires_at(deadline);

    SSL* tls = stream.native_handle();
    // The expected peer must be set before the handshake, since verification happens during it. An
    // address is matched against the certificate's IP entries and sent without SNI, which carries
    // host names only.
    if (target.HostIsAddress) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), target.Host.c_str()) != 1) {
            throw HttpsRequestError("The endpoint URL has no usable host.");
        }
    } else if (SSL_set_tlsext_host_name(tls, target.Host.c_str()) != 1 || SSL_set1_host(tls, target.Host.c_str()) != 1) {
        throw HttpsRequestError("The endpoint URL has no usable host.");
    }

    auto [connectError, endpoint] = co_await connection.async_connect(endpoints, AsTuple);
    if (connectError) throw fail("Connecting to " + target.HostHeader, connectError);
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::client, AsTuple);
    if (handshakeError) {
        const long verdict = SSL_get_verify_result(tls);
        // A certificate verdict says more than the general handshake error, but shutdown and
        // timeout take precedence over it.
        if (verdict != X509_V_OK && !shutdown.IsRequested() && handshakeError != beast::error::timeout) {
            throw HttpsRequestError("The certificate of " + target.Host +
                                    " was refused: " + X509_verify_cert_error_string(verdict) + ".");
        }
        throw fail("The TLS handshake with " + target.Host, handshakeError);
    }

    http::request<http::string_body> request(http::verb::post, target.Path, 11);
    request.set(http::field::host, target.HostHeader);
    request.set(http::field::user_agent, "Quorvel-Appliance");
    // Replaces a field of the same name, so a caller's header can override the Host and User-Agent
    // above, while the Content-Type set afterwards overrides the caller's.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.set(http::field::content_type, contentType);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    request.prepare_payload();
    auto [writeError, written] = co_await http::async_write(stream, request, AsTuple);
    if (writeError) throw fail("Sending the request", writeError);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A longer body makes the read end with an error, which is reported as a failed answer.
    parser.body_limit(BodyLimit);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, AsTuple);
    if (readError) throw fail("Reading the answer", readError);
    http::response<http::string_body> response = parser.release();
    // Statuses such as 404 or 500 are returned like any other; judging them is left to the caller.
    co_return HttpsAnswer{response.result_int(), std::move(response.body())};
}

}  // namespace quorvel
