/*
 * Serves one client connection from its first byte to its close, over plain TCP or TLS with the
 * same templated code. Each turn of the loop reads a head, checks it, reads the body, has the
 * dispatcher answer, and writes that answer; one buffer lives across turns, so bytes of a
 * following request read too early are not lost. Every stage sets its own deadline on the lowest
 * layer before it waits. Read errors come back as values and choose between a refusal and a silent
 * end, while a failed handshake, interim response or answer write throws to the caller.
 */
#include "web/HttpConnection.h"

#include <boost/asio/as_tuple.hpp>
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
#include <array>
#include <iterator>
#include <optional>
#include <type_traits>

#include "core/Console.h"
#include "core/Text.h"
#include "web/Dispatcher.h"
#include "web/RequestFraming.h"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Status = WebResponse::Status;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Beast's HTTP errors share one category, so any member of it identifies them all. This separates
// bytes that break the protocol, which deserve an answer, from transport failures, which leave
// nobody to answer.
bool IsHttpError(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Shared by the serving loop, which sets the flag, and the shutdown hook in ServeStreamAsync,
// which reads it to decide whether the pending read may be cancelled.
struct ConnectionState {
    bool WaitingForRequest = false;
};

using RequestParser = http::request_parser<http::string_body>;

// How reading a request head ended.
struct HeadOutcome {
    // False without a Refusal means the connection ends with no answer.
    bool Complete = false;
    // Set when the head is refused: the answer that ends the connection.
    std::optional<Status> Refusal;

    static HeadOutcome Read() { return {true, std::nullopt}; }
    static HeadOutcome Refused(Status status) { return {false, status}; }
    // The peer went away, timed out or failed in transport.
    static HeadOutcome Ended() { return {false, std::nullopt}; }
};

// Sends a refusal that ends the connection.
template <typename Stream>
asio::awaitable<void> SendFinalAsync(Stream& stream, const Dispatcher& dispatcher, const WebServerOptions& options,
                                     const RequestOrigin& origin, Status status) {
    WebResponse answer = dispatcher.RefuseUnreadable(status, origin, UtcClock::Now());
    auto& response = answer.Raw();
    response.set(http::field::connection, "close");
    response.keep_alive(false);
    response.prepare_payload();
    // The deadline of the read that failed may be nearly used up, so the refusal gets its own.
    beast::get_lowest_layer(stream).expires_after(options.WriteTimeout);
    // The result is dropped on purpose: the connection ends whether or not the refusal arrives,
    // and callers go on to LingerAndClose.
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
}

// Walks the fields parsed so far, so it also works on a head that is still incomplete.
std::size_t FieldCount(const RequestParser& parser) {
    const auto& fields = parser.get();
    return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

// Reads one request head, parsing step by step so that neither its bytes
// nor its fields ever exceed the limits, however the client splits or
// joins its writes.
template <typename Stream>
asio::awaitable<HeadOutcome> ReadHeadAsync(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                           const WebServerOptions& options) {
    // Bytes the parser has consumed for this head, over all reads.
    std::size_t used = 0;
    while (!parser.is_header_done()) {
        // Each step may use only what is left: with a limit of 8192 and 3000 used, the next gets
        // 5192. The check below returns once `used` passes the limit, so the subtraction cannot
        // wrap.
        parser.header_limit(static_cast<std::uint32_t>(options.HeaderLimit - used));
        auto [error, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        used += n;
        if (error == http::error::header_limit || used > options.HeaderLimit ||
            FieldCount(parser) > options.MaxHeaderFields) {
            co_return HeadOutcome::Refused(Status::request_header_fields_too_large);
        }
        // The parser compares a declared length with its body limit as the head ends, so this can
        // come before any body is read.
        if (error == http::error::body_limit) co_return HeadOutcome::Refused(Status::payload_too_large);
        if (error && IsHttpError(error) && error != http::error::end_of_stream) {
            co_return HeadOutcome::Refused(Status::bad_request);
        }
        if (error) co_return HeadOutcome::Ended();
    }
    if (auto refusal = RequestFraming::Refusal(parser.get())) co_return HeadOutcome::Refused(*refusal);
    // Empty for a chunked body, whose size is unknown here; the parser's body limit then stops it
    // during the body read.
    auto length = parser.content_length();
    if (length && *length > options.BodyLimit) co_return HeadOutcome::Refused(Status::payload_too_large);
    co_return HeadOutcome::Read();
}

// Closes the sending side, then reads and drops what the client still sends
// for a moment, so that a client still sending its body reads our answer
// instead of a reset.
asio::awaitable<void> LingerAndClose(PlainStream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once, not per read, so a client that keeps trickling bytes cannot stretch the two
    // seconds.
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink;
    size_t dropped = 0;
    // A fast sender is bounded by volume as well: reading stops once 8 MiB have been dropped.
    while (dropped < 8 * 1024 * 1024) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        dropped += n;
    }
    stream.socket().close(ignored);
}

// Chosen by overload for TLS: the closing alert is exchanged within two seconds, and the socket is
// closed whatever the result.
asio::awaitable<void> LingerAndClose(TlsStream& stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

// Sends `response` as the answer to `request`: HEAD gets the head of what GET would send.
template <typename Stream>
asio::awaitable<void> WriteAnswerAsync(Stream& stream, const HttpContext::Request& request, WebResponse& response,
                                       bool keepAlive, const WebServerOptions& options) {
    auto& message = response.Raw();
    // The version goes first, because keep_alive writes the Connection header according to it: 1.1
    // persists by default, 1.0 does not.
    message.version(request.version());
    message.keep_alive(keepAlive);
    const bool head = request.method() == http::verb::head;
    if (head) {
        // The length must be taken before the body is cleared: a 512-byte page answers HEAD with
        // Content-Length 512 and no body. A length already set is kept.
        if (!message.has_content_length()) message.content_length(message.body().size());
        message.body().clear();
    } else {
        message.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(options.WriteTimeout);
    if (head) {
        http::response_serializer<http::string_body> serializer(message);
        // Splitting makes the serializer stop after the header, so it can be written alone.
        serializer.split(true);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    } else {
        co_await http::async_write(stream, message, asio::use_awaitable);
    }
}

template <typename Stream>
asio::awaitable<void> ServeRequestsAsync(Stream& stream, const Dispatcher& dispatcher, const WebServerOptions& options,
                                         RequestOrigin origin, const Shutdown& shutdown, ConnectionState& state) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    // The first head's deadline was set when the connection began.
    bool first = true;
    while (!shutdown.IsRequested()) {
        // Only an empty buffer means idling; with a pipelined request already buffered, the loop
        // goes straight to parsing.
        if (buffer.size() == 0 && !first) {
            lowest.expires_after(options.IdleTimeout);
            state.WaitingForRequest = true;
            auto [error, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            state.WaitingForRequest = false;
            if (error) co_return;
            buffer.commit(n);
        }
        if (!first) lowest.expires_after(options.HeadTimeout);
        state.WaitingForRequest = first && buffer.size() == 0;
        first = false;

        // A parser handles one message, so each request gets a new one. The body limit must be set
        // before the head is read, since it is checked there too.
        RequestParser parser;
        parser.body_limit(options.BodyLimit);
        HeadOutcome head = co_await ReadHeadAsync(stream, buffer, parser, options);
        state.WaitingForRequest = false;
        if (head.Refusal) {
            co_await SendFinalAsync(stream, dispatcher, options, origin, *head.Refusal);
            co_return co_await LingerAndClose(stream);
        }
        if (!head.Complete) co_return;

        // Such a client holds its body back until told to proceed, which happens only after the
        // head has passed its checks.
        auto expect = parser.get().find(http::field::expect);
        if (expect != parser.get().end() && Text::EqualsIgnoreCase(expect->value(), "100-continue")) {
            http::response<http::empty_body> proceed(Status::continue_, 11);
            lowest.expires_after(options.WriteTimeout);
            co_await http::async_write(stream, proceed, asio::use_awaitable);
        }
        lowest.expires_after(options.BodyTimeout);
        // Continues with the parser that read the head; bytes beyond this body stay in `buffer`
        // for the next turn.
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (bodyError == http::error::body_limit) {
            co_await SendFinalAsync(stream, dispatcher, options, origin, Status::payload_too_large);
            co_return co_await LingerAndClose(stream);
        }
        if (bodyError && IsHttpError(bodyError) && bodyError != http::error::end_of_stream) {
            if (options.DebugLog) Console::WriteLine("[WebUX] Reading the request body failed with an IOException.");
            co_await SendFinalAsync(stream, dispatcher, options, origin, Status::bad_request);
            co_return co_await LingerAndClose(stream);
        }
        if (bodyError) co_return;

        // No stream deadline runs while the handler works; WriteAnswerAsync sets the next one.
        lowest.expires_never();
        HttpContext::Request request = parser.release();
        WebResponse response = co_await dispatcher.DispatchAsync(request, origin, UtcClock::Now());
        // Read after the handler has finished, so a shutdown requested meanwhile makes this answer
        // the last and tells the client so.
        const bool keepAlive = request.keep_alive() && !shutdown.IsRequested();
        co_await WriteAnswerAsync(stream, request, response, keepAlive, options);
        if (!keepAlive) co_return co_await LingerAndClose(stream);
    }
}

// Takes the stream by value, so the coroutine owns it until the connection ends.
template <typename Stream>
asio::awaitable<void> ServeStreamAsync(Stream stream, const Dispatcher& dispatcher, const WebServerOptions& options,
                                       const Shutdown& shutdown) {
    ConnectionState state;
    auto& lowest = beast::get_lowest_layer(stream);
    // A connection waiting for its next request ends at shutdown; one in
    // the middle of a request finishes it first.
    ShutdownHook stopIdle(shutdown, lowest.get_executor(), [&lowest, &state] {
        // The cancelled read returns an error, which ends the serving loop without an answer.
        if (state.WaitingForRequest) lowest.cancel();
    });
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
    // With an error code passed, a peer already gone yields an unspecified address instead of an
    // exception.
    RequestOrigin origin{lowest.socket().remote_endpoint(ignored).address(), std::is_same_v<Stream, TlsStream>,
                         lowest.socket().local_endpoint(ignored).address()};
    // A client has this long from its connect to the end of its first head,
    // however slowly it starts.
    lowest.expires_after(options.HeadTimeout);
    // The deadline is not renewed after the handshake: if that takes 4 of 10 seconds, 6 remain for
    // the first head.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    co_await ServeRequestsAsync(stream, dispatcher, options, std::move(origin), shutdown, state);
}

}  // namespace

// Not a coroutine itself: the socket moves into the returned one, but the dispatcher, options and
// shutdown are held by reference and must outlive it.
asio::awaitable<void> HttpConnection::ServeAsync(tcp::socket socket, const Dispatcher& dispatcher,
                                                 const WebServerOptions& options, const Shutdown& shutdown) {
    return ServeStreamAsync(PlainStream(std::move(socket)), dispatcher, options, shutdown);
}

asio::awaitable<void> HttpConnection::ServeTlsAsync(tcp::socket socket, asio::ssl::context& tls,
                                                    const Dispatcher& dispatcher, const WebServerOptions& options,
                                                    const Shutdown& shutdown) {
    return ServeStreamAsync(TlsStream(PlainStream(std::move(socket)), tls), dispatcher, options, shutdown);
}

}  // namespace quorvel
